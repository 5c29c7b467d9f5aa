#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/server.h"
#include "tests/support/grpc_server.h"

namespace testsupport {

// A stand-in for the storage service on our gRPC runtime, serving on TCP, TLS or a unix socket. It checks
// the v2 token of every call when given one (as the real service does: no "authorization" is Unauthenticated
// "authentication required"; a bad signature or a time stamp more than `token_skew` away from its clock is
// PermissionDenied "permission denied"), and records every call it receives.
//
// Services over real repositories under `storage_root` (a repository's `relative_path` is joined to it):
//   - HookService.PreReceiveHook: answers with standard output = the standard input it received, standard
//     error "received <n> bytes", exit status 0; it records the size of each stdin piece.
//   - SmartHTTPService.InfoRefsUploadPack: the reference advertisement of the repository, made by
//     `git upload-pack --advertise-refs`, in pieces of at most 64 KiB.
//   - RepositoryService (after `RegisterRepositoryService`): HasLocalBranches, CreateBundle (`git bundle
//     create`), BackupCustomHooks (a tar of the repository's "custom_hooks" directory), RemoveRepository
//     (succeeds for a missing repository too), CreateRepository (`git init --bare`),
//     CreateRepositoryFromBundle (`git clone --mirror`), RestoreCustomHooks (`tar -x` into the repository).
//     Byte streams go out in pieces of 128 KiB.
//   - CommitService.TreeEntry: the object at "<revision>:<path>" from `git cat-file`: a missing path is one
//     empty message; a tree or submodule commit is one message with its type; a blob larger than a positive
//     max_size is FailedPrecondition; otherwise the blob in pieces of at most 64 KiB, the first carrying its
//     type, object ID, size and mode.
//   - CommitService.GetTreeEntries: the directory's entries from `git ls-tree` (with -r -t when recursive), in
//     messages of at most 100 entries, each with its full path and the commit it was listed at.
// More handlers may be added on `server()` before a `Serve...` call.
//
// Thread-safe. The destructor stops the server.
class FakeStorageServer {
 public:
  struct Options {
    // Empty: calls need no token.
    std::string token;
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
    std::chrono::seconds token_skew{30};
    std::string storage_root;
  };

  struct Call {
    std::string method;
    std::string peer;
    pillar::rpc::Metadata metadata;
    // The sizes of the byte pieces a call streamed in: a hook's stdin, a bundle's or an archive's data.
    std::vector<size_t> data_pieces;
  };

  explicit FakeStorageServer(Options options);
  ~FakeStorageServer();

  pillar::rpc::Server& server() { return grpc_.server(); }

  // Each starts serving and waits until bound; call one of them once.
  void ServeTcp();
  void ServeTls(const std::string& cert_pem, const std::string& key_pem);
  void ServeUnix(const std::string& socket_path);
  // The address to dial: "tcp://127.0.0.1:<port>", "tls://127.0.0.1:<port>" or "unix:<path>".
  const std::string& address() const { return address_; }

  std::vector<Call> Calls() const;

  void RegisterRepositoryService();
  // Makes the next CreateBundle fail with Internal "stream broken by the test" once it sent `bytes` bytes (0:
  // before any); negative turns that off.
  void SetBundleFailAfter(long bytes) { bundle_fail_after_ = bytes; }
  // Stops the server: calls fail and new ones are refused.
  void Stop() { grpc_.Stop(); }

  // The server options the fake's server is made with: its middleware, and keepalive settings that
  // permit the clients' pings.
  static pillar::rpc::ServerOptions ServerOptionsFor(std::function<base::Result<void>(pillar::rpc::ServerStream&)> check);

 private:
  base::Result<void> Check(pillar::rpc::ServerStream& stream);
  void RecordPiece(const pillar::rpc::ServerStream& stream, size_t n);
  std::string RepoPath(const std::string& relative_path) const;

  const Options options_;
  std::string address_;
  mutable base::Mutex mu_;
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
  std::atomic<long> bundle_fail_after_ = -1;
  // Last: stopped first, while the state above still exists.
  GrpcTestServer grpc_;
};

// Whether `authorization` is a valid v2 value of `token` at `now`, checked the way the storage service does:
// empty when it is, otherwise the refusal's error.
base::Result<void> CheckV2Token(const std::string& authorization, const std::string& token,
                                std::chrono::system_clock::time_point now, std::chrono::seconds skew);

}  // namespace testsupport
