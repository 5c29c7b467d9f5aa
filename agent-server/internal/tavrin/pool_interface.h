#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent-server/internal/api/agent_info.h"
#include "base/context.h"
#include "base/error.h"
#include "commit.pb.h"
#include "shared.pb.h"

// The agent server's road to repository contents: reference polling through the storage service's
// smart-HTTP advertisement, and reading files and walking trees through its commit service.
namespace agent_server::tavrin {

// What kind of failure a repository access error is. Missing and oversized files and paths that are not
// files are the user's to fix; the rest are outages.
enum class ErrorCode : int {
  UnknownError = 0,
  NotFound = 1,
  FileTooBig = 2,
  RpcError = 3,
  ProtocolError = 4,
  UnexpectedTreeEntryType = 5,
};

// "UnknownErr", "FileNotFound", "FileTooBig", "RpcError", "ProtocolError", "UnexpectedTreeEntryType", or
// "invalid ErrorCode: <n>".
std::string ErrorCodeString(ErrorCode code);

// The details of a repository access error, found on it (and on whatever wraps it) with `As<Error>()`.
// The error's text is the code's text, the RPC name, the message, the path and the cause's text, those
// present joined by ": ".
struct Error : base::ErrorPayload {
  ErrorCode Code = ErrorCode::UnknownError;
  std::string Message;
  std::string RpcName;
  std::string Path;
};

base::Error NewError(ErrorCode code, std::optional<base::Error> cause, std::string message, std::string rpc_name,
                     std::string path);
base::Error NewRpcError(base::Error cause, std::string rpc_name, std::string path);
base::Error NewNotFoundError(std::string rpc_name, std::string path);
base::Error NewFileTooBigError(base::Error cause, std::string rpc_name, std::string path);
base::Error NewProtocolError(std::optional<base::Error> cause, std::string message, std::string rpc_name,
                             std::string path);
base::Error NewUnexpectedTreeEntryTypeError(std::string rpc_name, std::string path);

// The code of the first repository access error in `err`'s chain; `UnknownError` when there is none.
ErrorCode ErrorCodeFromError(const base::Error& err);

// Where a branch points, and whether that differs from the commit processed last.
struct PollInfo {
  bool UpdateAvailable = false;
  std::string CommitId;
};

// Takes a file's content piece by piece. True stops reading with success.
class FileVisitor {
 public:
  virtual ~FileVisitor() = default;
  virtual base::Result<bool> Chunk(std::string_view data) = 0;
};

// Gathers a whole file.
class AccumulatingFileVisitor final : public FileVisitor {
 public:
  base::Result<bool> Chunk(std::string_view data) override {
    Data.append(data);
    return false;
  }
  std::string Data;
};

// Takes the entries of a tree listing one by one. True ends the walk with success.
class PathEntryVisitor {
 public:
  virtual ~PathEntryVisitor() = default;
  virtual base::Result<bool> Entry(const ::tavrin::TreeEntry& entry) = 0;
};

// Whether to read a listed file, and with which size limit.
struct FetchDecision {
  bool Fetch = false;
  int64_t MaxSize = 0;
};

// Decides which listed files are read, and takes their contents. Used by one walk at a time.
class FetchVisitor {
 public:
  virtual ~FetchVisitor() = default;
  virtual base::Result<FetchDecision> Entry(const ::tavrin::TreeEntry& entry) = 0;
  // After a file was read, with the reading's error (none on success).
  virtual void EntryDone(const ::tavrin::TreeEntry& entry, const std::optional<base::Error>& err) = 0;
  // One piece of a file's content. True stops reading that file with success.
  virtual base::Result<bool> StreamChunk(std::string_view path, std::string_view data) = 0;
};

// A `PathFetcherInterface::Visit` taken one storage message at a time, so that whoever takes what the visitor
// makes can pause between steps without holding a thread. The walk keeps its storage calls open meanwhile.
class FetchWalkInterface {
 public:
  virtual ~FetchWalkInterface() = default;
  // Reads the next message of the listing, or of the file being read, and hands what it holds to the
  // visitor. True once the walk is over with success; an error ends it.
  virtual base::Result<bool> Step() = 0;
};

class PollerInterface {
 public:
  virtual ~PollerInterface() = default;
  // Where `ref_name` points in `repo` ("refs/tags/<name>" or "refs/heads/<name>", whichever is advertised
  // first; an empty name is the default branch: HEAD, else refs/heads/master), and whether that differs from
  // `last_processed_commit_id`.
  virtual base::Result<PollInfo> Poll(const base::Context& ctx, const ::tavrin::Repository& repo,
                                      std::string_view last_processed_commit_id, std::string_view ref_name) = 0;
};

class PathFetcherInterface {
 public:
  virtual ~PathFetcherInterface() = default;
  // The whole file at `path` and `revision`; a file over `size_limit` bytes fails with `FileTooBig`.
  virtual base::Result<std::string> FetchFile(const base::Context& ctx, const ::tavrin::Repository& repo,
                                              std::string_view revision, std::string_view path,
                                              int64_t size_limit) = 0;
  // The file at `path` and `revision`, piece by piece as the storage service sends it.
  virtual base::Result<void> StreamFile(const base::Context& ctx, const ::tavrin::Repository& repo,
                                        std::string_view revision, std::string_view path, int64_t size_limit,
                                        FileVisitor& visitor) = 0;
  // Lists the directory `path` at `revision` (its whole subtree with `recursive`) and offers every file to
  // `visitor`, reading those it asks for.
  virtual base::Result<void> Visit(const base::Context& ctx, const ::tavrin::Repository& repo,
                                   std::string_view revision, std::string_view path, bool recursive,
                                   FetchVisitor& visitor) = 0;
  // `Visit` taken step by step; `visitor` must outlive the walk.
  virtual base::Result<std::unique_ptr<FetchWalkInterface>> StartVisit(const base::Context& ctx,
                                                                       const ::tavrin::Repository& repo,
                                                                       std::string_view revision,
                                                                       std::string_view path, bool recursive,
                                                                       FetchVisitor& visitor) = 0;
};

// Repository access, shared by the modules that read repositories. Implementations are thread-safe.
class PoolInterface {
 public:
  virtual ~PoolInterface() = default;
  virtual base::Result<std::unique_ptr<PathFetcherInterface>> PathFetcher(const base::Context& ctx,
                                                                          const api::TavrinInfo& info) = 0;
  virtual base::Result<std::unique_ptr<PollerInterface>> Poller(const base::Context& ctx,
                                                                const api::TavrinInfo& info) = 0;
};

}  // namespace agent_server::tavrin
