#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "repository-tools/internal/gitbridge/value.h"

// The records that travel between the storage service and tavrin-gitbridge, in their two forms: base64 JSON
// for the requests given on the command line (and their results), and the binary form on standard input
// and output (BINARY_FORM.md).
namespace repository_tools::gitbridge {

struct Signature {
  std::string name;
  std::string email;
  Time when;
};

// A signature whose name and e-mail lose every line feed, "<" and ">", and whose time loses the fraction of
// the second.
Signature NewSignature(std::string_view name, std::string_view email, Time when);

// ---- base64 JSON records ----

struct MergeCommand {
  std::string repository;
  std::string author_name;
  std::string author_mail;
  Time author_date;
  std::string message;
  std::string ours;
  std::string theirs;
  bool allow_conflicts = false;
};

struct MergeResult {
  std::string commit_id;
};

struct ConflictsCommand {
  std::string repository;
  std::string ours;
  std::string theirs;
};

struct ConflictEntry {
  std::string path;
  int32_t mode = 0;
};

struct Conflict {
  ConflictEntry ancestor;
  ConflictEntry our;
  ConflictEntry their;
  std::optional<std::string> content;
};

struct ConflictError {
  uint32_t code = 0;
  std::string message;
};

struct ConflictsResult {
  std::vector<Conflict> conflicts;
  ConflictError error;
};

struct SubmoduleCommand {
  std::string repository;
  std::string author_name;
  std::string author_mail;
  Time author_date;
  std::string message;
  std::string commit_sha;
  std::string submodule;
  std::string branch;
};

struct SubmoduleResult {
  std::string commit_id;
};

// ---- binary records ----

struct ChangeFileMode {
  std::string path;
  bool executable_mode = false;
};
struct CreateDirectory {
  std::string path;
};
struct CreateFile {
  std::string path;
  bool executable_mode = false;
  std::string oid;
};
struct DeleteFile {
  std::string path;
};
struct MoveFile {
  std::string path;
  std::string new_path;
  std::string oid;
};
struct UpdateFile {
  std::string path;
  std::string oid;
};

using Action = std::variant<ChangeFileMode, CreateDirectory, CreateFile, DeleteFile, MoveFile, UpdateFile>;

// "gitbridge.CreateFile" and so on: the action's registered type name.
std::string_view ActionTypeName(const Action& a);

struct CommitParams {
  std::string repository;
  Signature author;
  Signature committer;
  std::string message;
  std::string parent;
  std::vector<Action> actions;
};

struct CherryPickCommand {
  std::string repository;
  std::string committer_name;
  std::string committer_mail;
  Time committer_date;
  std::string message;
  std::string ours;
  std::string commit;
  uint64_t mainline = 0;
};

struct RebaseCommand {
  std::string repository;
  Signature committer;
  std::string branch_name;
  std::string upstream_revision;
};

struct RevertCommand {
  std::string repository;
  std::string author_name;
  std::string author_mail;
  Time author_date;
  std::string message;
  std::string ours;
  std::string revert;
  uint64_t mainline = 0;
};

struct ApplyParams {
  std::string repository;
  Signature committer;
  std::string parent_commit;
};

struct Patch {
  Signature author;
  std::string message;
  std::string diff;
};

struct Resolution {
  std::string old_path;
  std::string new_path;
  std::map<std::string, std::string> sections;
  std::string content;
};

struct ResolveCommand {
  MergeCommand merge_command;
  std::vector<Resolution> resolutions;
};

struct ResolveResult {
  MergeResult merge_result;
};

struct Result {
  std::string commit_id;
  std::optional<base::Error> error;
};

// ---- errors that cross the process boundary ----

// The payload that marks an error as a value of one of the registered error types.
class RegisteredError : public base::ErrorPayload {
 public:
  enum class Kind {
    kIndex,
    kInvalidArgument,
    kFileNotFound,
    kFileExists,
    kDirectoryExists,
    kHasConflicts,
    kEmpty,
    kWrap,
  };
  RegisteredError(Kind kind, std::string value, std::optional<base::Error> cause = std::nullopt)
      : kind_(kind), value_(std::move(value)), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  // What the error holds: the text, the path, or for a wrap error its message.
  const std::string& value() const { return value_; }
  // The cause of a wrap error, if any.
  const std::optional<base::Error>& cause() const { return cause_; }
  std::string_view TypeName() const;

 private:
  Kind kind_;
  std::string value_;
  std::optional<base::Error> cause_;
};

base::Error IndexError(std::string message);
base::Error InvalidArgumentError(std::string message);
base::Error FileNotFoundError(std::string path);
base::Error FileExistsError(std::string path);
base::Error DirectoryExistsError(std::string path);
base::Error HasConflictsError();
base::Error EmptyError();
// A wrap error: its text is `message`; `cause`, when given, is reachable down the chain.
base::Error WrapError(std::string message, std::optional<base::Error> cause);

// The registered error kind of `err` itself (not of its causes), if any.
std::optional<RegisteredError::Kind> RegisteredKind(const base::Error& err);
// The first registered error of that kind down the chain, or null.
const RegisteredError* FindRegistered(const base::Error& err, RegisteredError::Kind kind);

// "invalid parameters".
extern const base::Error kErrInvalidArgument;
// The wrap error "merge conflict" without a cause.
extern const base::Error kErrMergeConflict;

// The error as it will arrive on the other side of the process boundary: the chain of causes becomes a
// chain of wrap errors, each keeping the full text of the link it stands for, down to a registered error.
base::Error SerializableError(const base::Error& err);

// ---- object IDs ----

// Nothing when `id` is exactly forty characters from 0-9 and a-f, else "invalid object ID: %q".
base::Result<void> ValidateObjectID(std::string_view id);
bool IsZeroOID(std::string_view id);
// The twenty bytes an ID's text stands for (upper-case digits decode too).
base::Result<std::string> ObjectIDBytes(std::string_view id);

// ---- base64 JSON form ----

Value ToValue(const MergeCommand& r);
Value ToValue(const MergeResult& r);
Value ToValue(const ConflictsCommand& r);
Value ToValue(const ConflictsResult& r);
Value ToValue(const SubmoduleCommand& r);
Value ToValue(const SubmoduleResult& r);

// The JSON text in standard base64 (for a "-request" argument).
template <class R>
base::Result<std::string> Serialize(const R& r);
// The JSON text and a line feed, base64 encoded, written to `out`.
template <class R>
base::Result<void> SerializeTo(std::ostream& out, const R& r);

base::Result<void> Deserialize(std::string_view text, MergeCommand& r);
base::Result<void> Deserialize(std::string_view text, MergeResult& r);
base::Result<void> Deserialize(std::string_view text, ConflictsCommand& r);
base::Result<void> Deserialize(std::string_view text, ConflictsResult& r);
base::Result<void> Deserialize(std::string_view text, SubmoduleCommand& r);
base::Result<void> Deserialize(std::string_view text, SubmoduleResult& r);

base::Result<void> Verify(const MergeCommand& r, std::string_view prefix = "merge");
base::Result<void> Verify(const ConflictsCommand& r);
base::Result<void> Verify(const SubmoduleCommand& r);

base::Result<MergeCommand> MergeCommandFromSerialized(std::string_view text);
base::Result<ConflictsCommand> ConflictsCommandFromSerialized(std::string_view text);
base::Result<SubmoduleCommand> SubmoduleCommandFromSerialized(std::string_view text);

// ---- binary form ----

Value ToBinaryValue(const CommitParams& r);
Value ToBinaryValue(const CherryPickCommand& r);
Value ToBinaryValue(const RebaseCommand& r);
Value ToBinaryValue(const RevertCommand& r);
Value ToBinaryValue(const ApplyParams& r);
Value ToBinaryValue(const Patch& r);
Value ToBinaryValue(const ResolveCommand& r);
Value ToBinaryValue(const ResolveResult& r);
Value ToBinaryValue(const Result& r);

base::Result<void> FromBinaryValue(const Value& v, CommitParams& r);
base::Result<void> FromBinaryValue(const Value& v, CherryPickCommand& r);
base::Result<void> FromBinaryValue(const Value& v, RebaseCommand& r);
base::Result<void> FromBinaryValue(const Value& v, RevertCommand& r);
base::Result<void> FromBinaryValue(const Value& v, ApplyParams& r);
base::Result<void> FromBinaryValue(const Value& v, Patch& r);
base::Result<void> FromBinaryValue(const Value& v, ResolveCommand& r);
base::Result<void> FromBinaryValue(const Value& v, ResolveResult& r);
base::Result<void> FromBinaryValue(const Value& v, Result& r);

// One record of type R from the decoder; the end of the stream is an error here.
template <class R>
base::Result<R> ReadRecord(Decoder& d) {
  Value v;
  auto more = d.Next(v);
  if (!more) return base::Fail(more.error());
  if (!*more) return base::Fail("read record: EOF");
  R r;
  if (auto ok = FromBinaryValue(v, r); !ok) return base::Fail(ok.error());
  return r;
}

template <class R>
base::Result<void> WriteRecord(Encoder& e, const R& r) {
  return e.Encode(ToBinaryValue(r));
}

}  // namespace repository_tools::gitbridge
