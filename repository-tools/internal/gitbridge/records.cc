/*
 * Converts git command, result and error records to and from a generic Value tree, in a JSON form
 * that is carried as Base64 text and in a binary form with typed values. A flat record has one
 * Schema function listing its fields, which runs against a Writer to build a value and against
 * Fields to read one; records holding lists, variants or other records are handled by hand. Fields
 * remembers its first error and turns later reads into no-ops, so a reader calls its getters in a
 * row and asks Done at the end. Errors and actions travel under type names, and the names written
 * must match those compared when reading.
 */
#include "repository-tools/internal/gitbridge/records.h"

#include <concepts>
#include <limits>
#include <type_traits>
#include <sstream>

#include "base/base64.h"
#include "base/strings.h"
#include "repository-tools/internal/git/git.h"

namespace repository_tools::gitbridge {
namespace {

constexpr std::string_view kTypePrefix = "gitbridge.";

// Reads the fields of one record value, by exact name in the binary form and without regard to letter case
// in the JSON form. Absent and null fields leave the target unchanged; the first mismatch is kept.
class Fields {
 public:
  // A null value passes like a record; another kind sets the error at once, so that the getters do
  // nothing and Done reports it. The value is held by reference and must outlive this object.
  Fields(const Value& v, std::string_view record, bool json) : v_(v), record_(record), json_(json) {
    if (v.kind != Value::Kind::kRecord && v.kind != Value::Kind::kNull) {
      err_ = base::Error("cannot read a value of another kind into " + std::string(record));
    }
  }

  // Returns null for three cases alike: an earlier error, an absent field and a null field. A
  // caller that must tell an error from an absent field has to ask Done.
  const Value* Get(std::string_view name) {
    if (err_) return nullptr;
    const Value* f = json_ ? v_.FieldFold(name) : v_.Field(name);
    if (f == nullptr || f->kind == Value::Kind::kNull) return nullptr;
    return f;
  }

  // Text has no kind of its own: strings and raw bytes both come as kBytes.
  void Text(std::string_view name, std::string& out) {
    if (const Value* f = Get(name)) {
      if (f->kind != Value::Kind::kBytes) return Mismatch(name, "text");
      out = f->bytes;
    }
  }
  void Bool(std::string_view name, bool& out) {
    if (const Value* f = Get(name)) {
      if (f->kind != Value::Kind::kBool) return Mismatch(name, "flag");
      out = f->b;
    }
  }
  // `max` narrows the range for callers that store the number in a smaller type; a larger value is
  // a mismatch and leaves `out` as it was.
  void Uint(std::string_view name, uint64_t& out, uint64_t max = std::numeric_limits<uint64_t>::max()) {
    if (const Value* f = Get(name)) {
      if (f->kind != Value::Kind::kUint || f->u > max) return Mismatch(name, "unsigned integer");
      out = f->u;
    }
  }
  void Int32(std::string_view name, int32_t& out) {
    if (const Value* f = Get(name)) {
      // EntryValue writes negative numbers as kInt and the rest as kUint, so both kinds are read
      // here. 2147483647 is the largest kUint that fits; 2147483648 is a mismatch.
      if (f->kind == Value::Kind::kUint && f->u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        out = static_cast<int32_t>(f->u);
      } else if (f->kind == Value::Kind::kInt && f->i >= std::numeric_limits<int32_t>::min()) {
        out = static_cast<int32_t>(f->i);
      } else {
        Mismatch(name, "32-bit integer");
      }
    }
  }
  // Each form has its own representation: RFC 3339 text in JSON, a kTime value in the binary form.
  // A time in the other form's representation is a mismatch.
  void TimeField(std::string_view name, Time& out) {
    if (const Value* f = Get(name)) {
      if (json_ && f->kind == Value::Kind::kBytes) {
        auto t = ParseRFC3339(f->bytes);
        if (!t) return Fail(name, t.error().Text());
        out = *t;
      } else if (!json_ && f->kind == Value::Kind::kTime) {
        out = f->time;
      } else {
        Mismatch(name, "point in time");
      }
    }
  }
  // Bytes: raw in the binary form, base64 text in JSON.
  void BytesField(std::string_view name, std::optional<std::string>& out) {
    if (const Value* f = Get(name)) {
      if (f->kind != Value::Kind::kBytes) return Mismatch(name, "bytes");
      if (!json_) {
        out = f->bytes;
        return;
      }
      auto b = base::Base64Decode(f->bytes);
      // `out` is assigned only after decoding succeeded, so text that is not valid Base64 leaves
      // it unchanged.
      if (!b) return Fail(name, b.error().Text());
      out = std::move(*b);
    }
  }
  // Bytes kept in a plain string: an absent or null field leaves `out` unchanged.
  void Blob(std::string_view name, std::string& out) {
    // The optional separates a field that was not read, where `out` must keep its value, from a
    // field holding zero bytes, which empties it.
    std::optional<std::string> b;
    BytesField(name, b);
    if (b) out = std::move(*b);
  }
  void SignatureField(std::string_view name, Signature& out) {
    if (const Value* f = Get(name)) {
      // The nested reader has an error slot of its own and names gitbridge.Signature in its
      // messages; Take then carries its error over to this reader.
      Fields s(*f, "gitbridge.Signature", json_);
      s.Text("Name", out.name);
      s.Text("Email", out.email);
      s.TimeField("When", out.when);
      Take(s);
    }
  }

  // To be called once a nested reader has read its fields. The inner error already names its own
  // record and field, so it is copied as it stands; an error held here from before wins.
  void Take(const Fields& inner) {
    if (!err_ && inner.err_) err_ = inner.err_;
  }
  // Builds texts such as "field Mainline of gitbridge.RevertCommand: want unsigned integer". Later
  // failures are dropped, since they may only follow from the first.
  void Fail(std::string_view name, std::string what) {
    if (!err_) err_ = base::Error("field " + std::string(name) + " of " + record_ + ": " + what);
  }
  void Mismatch(std::string_view name, std::string_view want) { Fail(name, "want " + std::string(want)); }

  bool json() const { return json_; }

  // The prefix for the form is added here, once, by the outermost reader. Nested readers hand over
  // their error through Take instead, or the prefix would appear once per level.
  base::Result<void> Done() const {
    if (err_) return base::Fail(base::Wrap(*err_, json_ ? "json" : "read record"));
    return base::Ok();
  }

 private:
  const Value& v_;
  std::string record_;
  bool json_;
  std::optional<base::Error> err_;
};

Value SignatureValue(const Signature& s) {
  Value v = Value::Record();
  v.Add("Name", Value::Bytes(s.name)).Add("Email", Value::Bytes(s.email)).Add("When", Value::TimeOf(s.when));
  return v;
}

// The JSON form writes times as RFC 3339 text.
Value JSONTime(const Time& t) { return Value::Bytes(FormatRFC3339(t)); }

// Builds one record value field by field: the counterpart of Fields, so that one field list per record
// serves both directions.
class Writer {
 public:
  explicit Writer(bool json) : json_(json) {}

  void Text(std::string_view name, const std::string& s) { v_.Add(std::string(name), Value::Bytes(s)); }
  void Bool(std::string_view name, bool b) { v_.Add(std::string(name), Value::Bool(b)); }
  void Uint(std::string_view name, uint64_t u) { v_.Add(std::string(name), Value::Uint(u)); }
  void TimeField(std::string_view name, const Time& t) {
    v_.Add(std::string(name), json_ ? JSONTime(t) : Value::TimeOf(t));
  }
  // Base64 carries arbitrary bytes intact through JSON text; the binary form needs no such step.
  void Blob(std::string_view name, const std::string& b) {
    v_.Add(std::string(name), Value::Bytes(json_ ? base::Base64Encode(b) : b));
  }
  // The signature goes out with a binary time whatever `json_` says. This fits because the records
  // with signatures are written only in the binary form.
  void SignatureField(std::string_view name, const Signature& s) { v_.Add(std::string(name), SignatureValue(s)); }

  bool json() const { return json_; }
  // Moves the record out, so a Writer builds one value and is then spent.
  Value Take() { return std::move(v_); }

 private:
  bool json_;
  Value v_ = Value::Record();
};

// Dropping const lets one Schema overload serve both directions: R is const MergeCommand when a
// Writer takes values from it, and plain MergeCommand when Fields fills it.
template <class R, class T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// The fields of each record in the order they are written, given to a Writer (R const) or to Fields. The JSON
// form names them in snake case, the binary form after the record's members.

template <class F, Is<MergeCommand> R>
void Schema(F& f, R& r) {
  // This record is used in both forms, as JSON on its own and in the binary form inside
  // ResolveCommand, hence the two sets of names.
  const bool j = f.json();
  f.Text(j ? "repository" : "Repository", r.repository);
  f.Text(j ? "author_name" : "AuthorName", r.author_name);
  f.Text(j ? "author_mail" : "AuthorMail", r.author_mail);
  f.TimeField(j ? "author_date" : "AuthorDate", r.author_date);
  f.Text(j ? "message" : "Message", r.message);
  f.Text(j ? "ours" : "Ours", r.ours);
  f.Text(j ? "theirs" : "Theirs", r.theirs);
  f.Bool(j ? "allow_conflicts" : "AllowConflicts", r.allow_conflicts);
}

template <class F, Is<MergeResult> R>
void Schema(F& f, R& r) {
  // Named in both ways because ResolveResult nests this record in the binary form.
  f.Text(f.json() ? "commit_id" : "CommitID", r.commit_id);
}

template <class F, Is<ConflictsCommand> R>
void Schema(F& f, R& r) {
  // This record is written and read only in the JSON form, so there is no second set of names.
  f.Text("repository", r.repository);
  f.Text("ours", r.ours);
  f.Text("theirs", r.theirs);
}

template <class F, Is<SubmoduleCommand> R>
void Schema(F& f, R& r) {
  f.Text("repository", r.repository);
  f.Text("author_name", r.author_name);
  f.Text("author_mail", r.author_mail);
  f.TimeField("author_date", r.author_date);
  f.Text("message", r.message);
  f.Text("commit_sha", r.commit_sha);
  f.Text("submodule", r.submodule);
  f.Text("branch", r.branch);
}

template <class F, Is<SubmoduleResult> R>
void Schema(F& f, R& r) {
  f.Text("commit_id", r.commit_id);
}

template <class F, Is<CherryPickCommand> R>
void Schema(F& f, R& r) {
  // Written and read only in the binary form, where names must match exactly, including the case
  // of their letters.
  f.Text("Repository", r.repository);
  f.Text("CommitterName", r.committer_name);
  f.Text("CommitterMail", r.committer_mail);
  f.TimeField("CommitterDate", r.committer_date);
  f.Text("Message", r.message);
  f.Text("Ours", r.ours);
  f.Text("Commit", r.commit);
  // When reading, Uint binds a uint64_t reference to the member, so the member must have exactly
  // that type.
  f.Uint("Mainline", r.mainline);
}

template <class F, Is<RebaseCommand> R>
void Schema(F& f, R& r) {
  f.Text("Repository", r.repository);
  f.SignatureField("Committer", r.committer);
  f.Text("BranchName", r.branch_name);
  f.Text("UpstreamRevision", r.upstream_revision);
}

template <class F, Is<RevertCommand> R>
void Schema(F& f, R& r) {
  f.Text("Repository", r.repository);
  f.Text("AuthorName", r.author_name);
  f.Text("AuthorMail", r.author_mail);
  f.TimeField("AuthorDate", r.author_date);
  f.Text("Message", r.message);
  f.Text("Ours", r.ours);
  f.Text("Revert", r.revert);
  f.Uint("Mainline", r.mainline);
}

template <class F, Is<ApplyParams> R>
void Schema(F& f, R& r) {
  f.Text("Repository", r.repository);
  f.SignatureField("Committer", r.committer);
  f.Text("ParentCommit", r.parent_commit);
}

template <class F, Is<Patch> R>
void Schema(F& f, R& r) {
  f.SignatureField("Author", r.author);
  f.Text("Message", r.message);
  // In the binary form Blob stores the same bytes as Text would; the difference shows only in
  // JSON, where the diff would become Base64.
  f.Blob("Diff", r.diff);
}

template <class R>
Value Write(const R& r, bool json) {
  Writer w(json);
  Schema(w, r);
  return w.Take();
}

// Fields are assigned as they are read, so after a failure `r` may mix new values from before the
// mismatch with old ones. Callers have to check the result before they use the record.
template <class R>
base::Result<void> Read(const Value& v, std::string_view record, bool json, R& r) {
  Fields f(v, record, json);
  Schema(f, r);
  return f.Done();
}

}  // namespace

// Removes the characters that delimit a signature in a Git object, "Name <email> time", so that a
// name cannot break that layout: "dev <ops>" becomes "dev ops". The nanoseconds are cleared
// because Git stores whole seconds.
Signature NewSignature(std::string_view name, std::string_view email, Time when) {
  auto sanitize = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c != '\n' && c != '<' && c != '>') out.push_back(c);
    }
    return out;
  };
  when.nanos = 0;
  return Signature{sanitize(name), sanitize(email), when};
}

std::string_view ActionTypeName(const Action& a) {
  // Indexed by the position of the variant's alternative, so the order and number of names must
  // match the alternatives of Action. ActionFromValue compares against the same strings.
  static constexpr std::string_view kNames[] = {"gitbridge.ChangeFileMode", "gitbridge.CreateDirectory",
                                                "gitbridge.CreateFile",     "gitbridge.DeleteFile",
                                                "gitbridge.MoveFile",       "gitbridge.UpdateFile"};
  return kNames[a.index()];
}

// ---- errors ----

std::string_view RegisteredError::TypeName() const {
  // These strings identify the error on the wire and are compared literally in ErrorFromValue, so
  // a new kind needs an entry in both places. Note the lower-case w in gitbridge.wrapError.
  switch (kind_) {
    case Kind::kIndex: return "gitbridge.IndexError";
    case Kind::kInvalidArgument: return "gitbridge.InvalidArgumentError";
    case Kind::kFileNotFound: return "gitbridge.FileNotFoundError";
    case Kind::kFileExists: return "gitbridge.FileExistsError";
    case Kind::kDirectoryExists: return "gitbridge.DirectoryExistsError";
    case Kind::kHasConflicts: return "gitbridge.HasConflictsError";
    case Kind::kEmpty: return "gitbridge.EmptyError";
    case Kind::kWrap: return "gitbridge.wrapError";
  }
  return "";
}

namespace {

// The text is for people; the payload carries the kind and the bare value, so that ErrorValue can
// write a path without parsing it out of the text.
base::Error Registered(RegisteredError::Kind kind, std::string value, std::string text) {
  return base::Error(std::move(text)).WithPayload(std::make_shared<RegisteredError>(kind, std::move(value)));
}

}  // namespace

base::Error IndexError(std::string message) {
  // For this kind the text equals the value. The copy is needed because both strings are moved
  // into the call below.
  std::string text = message;
  return Registered(RegisteredError::Kind::kIndex, std::move(message), std::move(text));
}
base::Error InvalidArgumentError(std::string message) {
  std::string text = message;
  return Registered(RegisteredError::Kind::kInvalidArgument, std::move(message), std::move(text));
}
base::Error FileNotFoundError(std::string path) {
  // Only the text gets the prefix and the quotes; the payload keeps the bare path. The text has to
  // be built first, since the path is moved away in the next statement.
  std::string text = "file not found: " + base::Quote(path);
  return Registered(RegisteredError::Kind::kFileNotFound, std::move(path), std::move(text));
}
base::Error FileExistsError(std::string path) {
  std::string text = "file exists: " + base::Quote(path);
  return Registered(RegisteredError::Kind::kFileExists, std::move(path), std::move(text));
}
base::Error DirectoryExistsError(std::string path) {
  std::string text = "directory exists: " + base::Quote(path);
  return Registered(RegisteredError::Kind::kDirectoryExists, std::move(path), std::move(text));
}
base::Error HasConflictsError() {
  // The kind says everything here, so the value stays empty, and ErrorValue writes a record
  // without fields for this kind and for kEmpty.
  return Registered(RegisteredError::Kind::kHasConflicts, "", "could not apply due to conflicts");
}
base::Error EmptyError() {
  return Registered(RegisteredError::Kind::kEmpty, "", "could not apply because the result was empty");
}

base::Error WrapError(std::string message, std::optional<base::Error> cause) {
  // The payload copies the message before it is moved below. The cause ends up in two places: in
  // the payload, where ErrorValue picks it up, and in the error chain, where Cause() leads to it.
  auto payload = std::make_shared<RegisteredError>(RegisteredError::Kind::kWrap, message, cause);
  if (cause) return base::WrapText(*cause, std::move(message)).WithPayload(std::move(payload));
  return base::Error(std::move(message)).WithPayload(std::move(payload));
}

// Looks at the outermost link only; use FindRegistered to search the whole chain.
std::optional<RegisteredError::Kind> RegisteredKind(const base::Error& err) {
  if (auto* p = dynamic_cast<const RegisteredError*>(err.OwnPayload())) return p->kind();
  return std::nullopt;
}

// Walks from the outermost link inwards and returns the first match, or null. The pointer refers
// to a payload held by the chain, so the error must be kept alive while it is used.
const RegisteredError* FindRegistered(const base::Error& err, RegisteredError::Kind kind) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    auto* p = dynamic_cast<const RegisteredError*>(e->OwnPayload());
    if (p == nullptr) continue;
    if (p->kind() == kind) return p;
    // A wrap error also keeps its cause in the payload, so that branch is searched before the walk
    // moves on to the next link.
    if (p->kind() == RegisteredError::Kind::kWrap && p->cause()) {
      if (auto* inner = FindRegistered(*p->cause(), kind)) return inner;
    }
  }
  return nullptr;
}

// A plain error with no registered payload: FindRegistered does not match it by kind, and
// ErrorValue writes it as a wrap error with a null Err.
const base::Error kErrInvalidArgument("invalid parameters");
// A registered wrap error without a cause, so its payload gives it a kind, kWrap, that
// RegisteredKind reports.
const base::Error kErrMergeConflict = WrapError("merge conflict", std::nullopt);

namespace {

// The wire value of an error, following the chain: a registered error travels as itself, every other
// link as a wrap error holding the link's full text and the value of its cause.
Value ErrorValue(const base::Error& err) {
  // A registered error ends the walk: links below it are not written, except for the cause of a
  // wrap error, which is taken from the payload.
  if (auto* p = dynamic_cast<const RegisteredError*>(err.OwnPayload())) {
    Value rec = Value::Record();
    if (p->kind() == RegisteredError::Kind::kWrap) {
      rec.Add("Message", Value::Bytes(p->value()));
      rec.Add("Err", p->cause() ? ErrorValue(*p->cause()) : Value());
    } else if (p->kind() != RegisteredError::Kind::kHasConflicts && p->kind() != RegisteredError::Kind::kEmpty) {
      // The two kinds with free text use Message, the three kinds about a file or directory use
      // Path. ErrorFromValue relies on this split when it picks the string for each type.
      rec.Add(p->kind() == RegisteredError::Kind::kIndex || p->kind() == RegisteredError::Kind::kInvalidArgument
                  ? "Message"
                  : "Path",
              Value::Bytes(p->value()));
    }
    return Value::Typed(p->TypeName(), std::move(rec));
  }
  // A link that only marks its cause (a code, a payload such as a libgit2 failure's class) adds no text: the
  // other side would see the same message twice.
  if (err.Own().empty() && err.Cause() != nullptr) return ErrorValue(*err.Cause());
  Value rec = Value::Record();
  // Wrapping "disk full" with "write" gives the Message "write: disk full", and under Err a second
  // wrap error with the Message "disk full".
  rec.Add("Message", Value::Bytes(err.Text()));
  rec.Add("Err", err.Cause() != nullptr ? ErrorValue(*err.Cause()) : Value());
  return Value::Typed("gitbridge.wrapError", std::move(rec));
}

// Rebuilds the error through the same factory functions that create it locally, so the text of a
// path error is made anew from the path and does not come from the wire.
base::Result<base::Error> ErrorFromValue(const Value& v, int depth) {
  // The depth starts at 0 and grows by one for each nested Err, so 65 links pass and the next one
  // fails. This bounds the recursion on deeply nested input.
  if (depth > 64) return base::Fail("error chain too long");
  // A typed value keeps its type name in `bytes` and its record as the single item.
  if (v.kind != Value::Kind::kTyped || v.items.size() != 1) return base::Fail("error: want a registered type");
  const std::string& name = v.bytes;
  Fields f(v.items.front(), name, false);
  std::string message, path;
  // Both fields are read whatever the type is; the one that a type does not have is absent and
  // leaves its string empty.
  f.Text("Message", message);
  f.Text("Path", path);
  if (auto ok = f.Done(); !ok) return base::Fail(ok.error());
  if (name == "gitbridge.wrapError") {
    std::optional<base::Error> cause;
    // Err is fetched directly and not through a getter, because it holds a whole error value. A
    // missing or null Err means a wrap error without a cause.
    if (const Value* e = v.items.front().Field("Err"); e != nullptr && e->kind != Value::Kind::kNull) {
      auto c = ErrorFromValue(*e, depth + 1);
      if (!c) return c;
      cause = std::move(*c);
    }
    return WrapError(std::move(message), std::move(cause));
  }
  if (name == "gitbridge.IndexError") return IndexError(std::move(message));
  if (name == "gitbridge.InvalidArgumentError") return InvalidArgumentError(std::move(message));
  if (name == "gitbridge.FileNotFoundError") return FileNotFoundError(std::move(path));
  if (name == "gitbridge.FileExistsError") return FileExistsError(std::move(path));
  if (name == "gitbridge.DirectoryExistsError") return DirectoryExistsError(std::move(path));
  if (name == "gitbridge.HasConflictsError") return HasConflictsError();
  if (name == "gitbridge.EmptyError") return EmptyError();
  return base::Fail("error: unregistered type " + base::Quote(name));
}

}  // namespace

base::Error SerializableError(const base::Error& err) {
  // The round trip gives the error the shape it would have after crossing the wire: unregistered
  // links with text of their own become wrap errors, and links that only mark their cause
  // disappear.
  auto back = ErrorFromValue(ErrorValue(err), 0);
  // The value was just built from registered names, so reading it back cannot fail.
  return back ? *back : err;
}

// ---- object IDs ----

base::Result<void> ValidateObjectID(std::string_view id) {
  if (git::IsObjectID(id)) return base::Ok();
  // The general error stays in the chain as the cause, so callers can still recognise it, while
  // the text adds the quoted input.
  return base::Fail(base::WrapText(git::kErrInvalidObjectID, git::kErrInvalidObjectID.Text() + ": " + base::Quote(id)));
}

bool IsZeroOID(std::string_view id) { return id == git::kZeroOID; }

// Decodes two digits into one byte: "4b" gives 4 * 16 + 11 = 75. Both letter cases are accepted,
// and empty input gives an empty string. The length is not compared with that of an object ID.
base::Result<std::string> ObjectIDBytes(std::string_view id) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  // Testing i + 1 leaves a lone last digit to the check after the loop, and avoids a subtraction
  // that would wrap around on empty input.
  for (size_t i = 0; i + 1 < id.size(); i += 2) {
    const int hi = hex(id[i]), lo = hex(id[i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits of a pair are bad, the first is the one reported.
      const size_t at = hi < 0 ? i : i + 1;
      return base::Fail("encoding/hex: invalid byte: " + base::Quote(id.substr(at, 1)));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (id.size() % 2 != 0) {
    // A bad last digit takes precedence over the odd length: "abz" fails on "z", while "abc" fails
    // on its length.
    if (hex(id.back()) < 0) return base::Fail("encoding/hex: invalid byte: " + base::Quote(id.substr(id.size() - 1)));
    return base::Fail("encoding/hex: odd length hex string");
  }
  return out;
}

// ---- JSON form ----

Value ToValue(const MergeCommand& r) { return Write(r, true); }

Value ToValue(const MergeResult& r) { return Write(r, true); }

Value ToValue(const ConflictsCommand& r) { return Write(r, true); }

namespace {
Value EntryValue(const ConflictEntry& e) {
  Value v = Value::Record();
  v.Add("path", Value::Bytes(e.path)).Add("mode", e.mode < 0 ? Value::Int(e.mode) : Value::Uint(static_cast<uint64_t>(e.mode)));
  return v;
}
}  // namespace

Value ToValue(const ConflictsResult& r) {
  // Without conflicts this stays a default Value, which stands for null, and Deserialize treats
  // null like an absent list.
  Value list;
  if (!r.conflicts.empty()) {
    list = Value::List();
    for (const auto& c : r.conflicts) {
      Value cv = Value::Record();
      // Missing content is written as null, and content that is present but empty as empty text.
      // BytesField keeps the two apart on reading because it fills an optional.
      cv.Add("ancestor", EntryValue(c.ancestor))
          .Add("our", EntryValue(c.our))
          .Add("their", EntryValue(c.their))
          .Add("content", c.content ? Value::Bytes(base::Base64Encode(*c.content)) : Value());
      list.items.push_back(std::move(cv));
    }
  }
  Value err = Value::Record();
  // The keys of this nested record are capitalised, unlike the lower-case keys around it.
  err.Add("Code", Value::Uint(r.error.code)).Add("Message", Value::Bytes(r.error.message));
  Value v = Value::Record();
  v.Add("conflicts", std::move(list)).Add("error", std::move(err));
  return v;
}

Value ToValue(const SubmoduleCommand& r) { return Write(r, true); }

Value ToValue(const SubmoduleResult& r) { return Write(r, true); }

// The result has no line end, neither inside the encoded JSON nor after it; SerializeTo differs in
// this.
template <class R>
base::Result<std::string> Serialize(const R& r) {
  return base::Base64Encode(ToJSON(ToValue(r)));
}

template <class R>
base::Result<void> SerializeTo(std::ostream& out, const R& r) {
  // The line end is encoded together with the JSON and not added after the Base64 text: "{}"
  // followed by a newline becomes e30K.
  const std::string text = base::Base64Encode(ToJSON(ToValue(r)) + "\n");
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing first lets a failure to write out buffered data show in the stream state before it is
  // tested.
  out.flush();
  if (!out) return base::Fail("write result: output failed");
  return base::Ok();
}

// The templates are defined in this source file, so other source files can link only against the
// types listed here. A new record needs a ToValue overload and a line in both groups.
template base::Result<std::string> Serialize(const MergeCommand&);
template base::Result<std::string> Serialize(const MergeResult&);
template base::Result<std::string> Serialize(const ConflictsCommand&);
template base::Result<std::string> Serialize(const ConflictsResult&);
template base::Result<std::string> Serialize(const SubmoduleCommand&);
template base::Result<std::string> Serialize(const SubmoduleResult&);
template base::Result<void> SerializeTo(std::ostream&, const MergeCommand&);
template base::Result<void> SerializeTo(std::ostream&, const MergeResult&);
template base::Result<void> SerializeTo(std::ostream&, const ConflictsCommand&);
template base::Result<void> SerializeTo(std::ostream&, const ConflictsResult&);
template base::Result<void> SerializeTo(std::ostream&, const SubmoduleCommand&);
template base::Result<void> SerializeTo(std::ostream&, const SubmoduleResult&);

namespace {

// Undoes Serialize in reverse order, Base64 first and JSON second. The newline that SerializeTo
// encodes is plain whitespace in JSON terms.
base::Result<Value> DecodeJSON(std::string_view text) {
  auto raw = base::Base64Decode(text);
  if (!raw) return base::Fail(raw.error());
  return FromJSON(*raw);
}

template <class R>
base::Result<void> ReadJSON(std::string_view text, std::string_view record, R& r) {
  auto v = DecodeJSON(text);
  if (!v) return base::Fail(v.error());
  return Read(*v, record, true, r);
}

// An absent or null key leaves `e` as it was. Errors inside the entry go to the parent, so callers
// need no check after each entry.
void ReadEntry(Fields& parent, std::string_view key, ConflictEntry& e) {
  if (const Value* f = parent.Get(key)) {
    Fields ef(*f, "gitbridge.ConflictEntry", true);
    ef.Text("path", e.path);
    ef.Int32("mode", e.mode);
    parent.Take(ef);
  }
}

}  // namespace

base::Result<void> Deserialize(std::string_view text, MergeCommand& r) {
  return ReadJSON(text, "gitbridge.MergeCommand", r);
}

base::Result<void> Deserialize(std::string_view text, MergeResult& r) {
  return ReadJSON(text, "gitbridge.MergeResult", r);
}

base::Result<void> Deserialize(std::string_view text, ConflictsCommand& r) {
  return ReadJSON(text, "gitbridge.ConflictsCommand", r);
}

base::Result<void> Deserialize(std::string_view text, ConflictsResult& r) {
  auto v = DecodeJSON(text);
  if (!v) return base::Fail(v.error());
  Fields f(*v, "gitbridge.ConflictsResult", true);
  // Schema has no call for lists, so this record is read by hand. Conflicts are appended to those
  // already in `r`, and callers that reuse a record must clear it first.
  if (const Value* list = f.Get("conflicts")) {
    if (list->kind != Value::Kind::kList) {
      f.Mismatch("conflicts", "list");
    } else {
      for (const Value& item : list->items) {
        Conflict c;
        Fields cf(item, "gitbridge.Conflict", true);
        ReadEntry(cf, "ancestor", c.ancestor);
        ReadEntry(cf, "our", c.our);
        ReadEntry(cf, "their", c.their);
        cf.BytesField("content", c.content);
        // An error in one conflict does not stop the loop. The conflict is still added, perhaps
        // partly filled, and Done makes the whole call fail.
        f.Take(cf);
        r.conflicts.push_back(std::move(c));
      }
    }
  }
  if (const Value* e = f.Get("error")) {
    Fields ef(*e, "gitbridge.ConflictError", true);
    // Uint fills a 64-bit variable, so the 32-bit code passes through one. The limit turns
    // 4294967296 and above into a mismatch, so the cast back loses nothing, and an absent field
    // keeps the old code.
    uint64_t code = r.error.code;
    ef.Uint("Code", code, std::numeric_limits<uint32_t>::max());
    r.error.code = static_cast<uint32_t>(code);
    ef.Text("Message", r.error.message);
    f.Take(ef);
  }
  return f.Done();
}

base::Result<void> Deserialize(std::string_view text, SubmoduleCommand& r) {
  return ReadJSON(text, "gitbridge.SubmoduleCommand", r);
}

base::Result<void> Deserialize(std::string_view text, SubmoduleResult& r) {
  return ReadJSON(text, "gitbridge.SubmoduleResult", r);
}

namespace {

// "prefix: invalid parameters: text", with the invalid-argument error reachable down the chain.
base::Error InvalidParameters(std::string_view prefix, std::string_view text) {
  // WrapText keeps kErrInvalidArgument as the cause under the longer text, then Wrap puts the
  // prefix in front, as in "conflicts: invalid parameters: missing ours".
  return base::Wrap(base::WrapText(kErrInvalidArgument, kErrInvalidArgument.Text() + ": " + std::string(text)),
                    std::string(prefix));
}

}  // namespace

base::Result<void> Verify(const MergeCommand& r, std::string_view prefix) {
  // The order of the table decides which message is given when several fields are empty: the first
  // match wins. The author date is not checked.
  const std::pair<std::string_view, std::string_view> checks[] = {
      {r.repository, "missing repository"}, {r.author_name, "missing author name"},
      {r.author_mail, "missing author mail"}, {r.message, "missing message"},
      {r.ours, "missing ours"},             {r.theirs, "missing theirs"}};
  for (const auto& [value, text] : checks) {
    if (value.empty()) return base::Fail(InvalidParameters(prefix, text));
  }
  return base::Ok();
}

base::Result<void> Verify(const ConflictsCommand& r) {
  const std::pair<std::string_view, std::string_view> checks[] = {
      {r.repository, "missing repository"}, {r.ours, "missing ours"}, {r.theirs, "missing theirs"}};
  for (const auto& [value, text] : checks) {
    if (value.empty()) return base::Fail(InvalidParameters("conflicts", text));
  }
  return base::Ok();
}

base::Result<void> Verify(const SubmoduleCommand& r) {
  // An empty commit message is accepted here, while a merge requires one.
  const std::pair<std::string_view, std::string_view> checks[] = {
      {r.repository, "missing repository"}, {r.author_name, "missing author name"},
      {r.author_mail, "missing author mail"}, {r.commit_sha, "missing commit SHA"},
      {r.branch, "missing branch name"},    {r.submodule, "missing submodule"}};
  for (const auto& [value, text] : checks) {
    // Uses the registered InvalidArgumentError, unlike the other two checks, so FindRegistered can
    // find it by its kind.
    if (value.empty()) return base::Fail(base::Wrap(InvalidArgumentError(std::string(text)), "submodule"));
  }
  return base::Ok();
}

namespace {

// Hands out a command only once it has been both decoded and verified. R selects the overloads;
// Verify is called without a prefix, so a MergeCommand gets the default one from its declaration.
template <class R>
base::Result<R> FromSerialized(std::string_view text) {
  R r;
  if (auto ok = Deserialize(text, r); !ok) return base::Fail(ok.error());
  if (auto ok = Verify(r); !ok) return base::Fail(ok.error());
  return r;
}

}  // namespace

base::Result<MergeCommand> MergeCommandFromSerialized(std::string_view text) {
  return FromSerialized<MergeCommand>(text);
}

base::Result<ConflictsCommand> ConflictsCommandFromSerialized(std::string_view text) {
  return FromSerialized<ConflictsCommand>(text);
}

base::Result<SubmoduleCommand> SubmoduleCommandFromSerialized(std::string_view text) {
  return FromSerialized<SubmoduleCommand>(text);
}

// ---- binary form ----

namespace {

Value ActionValue(const Action& a) {
  Value rec = Value::Record();
  // Each field is written for the action types that have it: a MoveFile gets Path, NewPath and
  // OID, a DeleteFile only Path. ActionFromValue must read the same set for each type.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        rec.Add("Path", Value::Bytes(x.path));
        // The test has to be if constexpr, because the visitor is compiled for each action type
        // and most of them have no new_path member.
        if constexpr (std::is_same_v<T, MoveFile>) rec.Add("NewPath", Value::Bytes(x.new_path));
        if constexpr (std::is_same_v<T, ChangeFileMode> || std::is_same_v<T, CreateFile>) {
          rec.Add("ExecutableMode", Value::Bool(x.executable_mode));
        }
        if constexpr (std::is_same_v<T, CreateFile> || std::is_same_v<T, MoveFile> || std::is_same_v<T, UpdateFile>) {
          rec.Add("OID", Value::Bytes(x.oid));
        }
      },
      a);
  return Value::Typed(ActionTypeName(a), std::move(rec));
}

base::Result<Action> ActionFromValue(const Value& v) {
  if (v.kind != Value::Kind::kTyped || v.items.size() != 1) return base::Fail("action: want a registered type");
  Fields f(v.items.front(), v.bytes, false);
  // Starts out as the variant's first alternative. Each known name replaces it, and an unknown
  // name returns before it could be handed out.
  Action a;
  const std::string& n = v.bytes;
  if (n == "gitbridge.ChangeFileMode") {
    ChangeFileMode x;
    f.Text("Path", x.path);
    f.Bool("ExecutableMode", x.executable_mode);
    a = x;
  } else if (n == "gitbridge.CreateDirectory") {
    CreateDirectory x;
    f.Text("Path", x.path);
    a = x;
  } else if (n == "gitbridge.CreateFile") {
    CreateFile x;
    f.Text("Path", x.path);
    f.Bool("ExecutableMode", x.executable_mode);
    f.Text("OID", x.oid);
    a = x;
  } else if (n == "gitbridge.DeleteFile") {
    DeleteFile x;
    f.Text("Path", x.path);
    a = x;
  } else if (n == "gitbridge.MoveFile") {
    MoveFile x;
    f.Text("Path", x.path);
    f.Text("NewPath", x.new_path);
    f.Text("OID", x.oid);
    a = x;
  } else if (n == "gitbridge.UpdateFile") {
    UpdateFile x;
    f.Text("Path", x.path);
    f.Text("OID", x.oid);
    a = x;
  } else {
    return base::Fail("action: type " + base::Quote(n) + " is not an action");
  }
  // One check after the branches is enough, since Fields keeps the first error from whichever
  // branch ran.
  if (auto ok = f.Done(); !ok) return base::Fail(ok.error());
  return a;
}


}  // namespace

Value ToBinaryValue(const CommitParams& r) {
  // An empty list is still written as a list here, whereas empty conflicts in the JSON form become
  // null.
  Value actions = Value::List();
  for (const auto& a : r.actions) actions.items.push_back(ActionValue(a));
  Value v = Value::Record();
  v.Add("Repository", Value::Bytes(r.repository))
      .Add("Author", SignatureValue(r.author))
      .Add("Committer", SignatureValue(r.committer))
      .Add("Message", Value::Bytes(r.message))
      .Add("Parent", Value::Bytes(r.parent))
      .Add("Actions", std::move(actions));
  return v;
}

Value ToBinaryValue(const CherryPickCommand& r) { return Write(r, false); }

Value ToBinaryValue(const RebaseCommand& r) { return Write(r, false); }

Value ToBinaryValue(const RevertCommand& r) { return Write(r, false); }

Value ToBinaryValue(const ApplyParams& r) { return Write(r, false); }

Value ToBinaryValue(const Patch& r) { return Write(r, false); }

Value ToBinaryValue(const ResolveCommand& r) {
  Value list = Value::List();
  for (const auto& res : r.resolutions) {
    // A map value is a flat list in which keys and values alternate: the sections a = x and b = y
    // become the items a, x, b, y.
    Value sections = Value::Map();
    for (const auto& [k, s] : res.sections) {
      sections.items.push_back(Value::Bytes(k));
      sections.items.push_back(Value::Bytes(s));
    }
    Value rv = Value::Record();
    rv.Add("OldPath", Value::Bytes(res.old_path))
        .Add("NewPath", Value::Bytes(res.new_path))
        .Add("Sections", std::move(sections))
        .Add("Content", Value::Bytes(res.content));
    list.items.push_back(std::move(rv));
  }
  Value v = Value::Record();
  // Passing false gives the nested command its binary names, such as AuthorName, and a typed time.
  v.Add("MergeCommand", Write(r.merge_command, false)).Add("Resolutions", std::move(list));
  return v;
}

Value ToBinaryValue(const ResolveResult& r) {
  Value v = Value::Record();
  v.Add("MergeResult", Write(r.merge_result, false));
  return v;
}

Value ToBinaryValue(const Result& r) {
  Value v = Value::Record();
  // A result without an error carries an explicit null, which the reader treats like an absent
  // field.
  v.Add("CommitID", Value::Bytes(r.commit_id)).Add("Error", r.error ? ErrorValue(*r.error) : Value());
  return v;
}

base::Result<void> FromBinaryValue(const Value& v, CommitParams& r) {
  Fields f(v, "gitbridge.CommitParams", false);
  f.Text("Repository", r.repository);
  f.SignatureField("Author", r.author);
  f.SignatureField("Committer", r.committer);
  f.Text("Message", r.message);
  f.Text("Parent", r.parent);
  // Must come before the actions: after an error Get returns null, so the list would be skipped
  // and the final Ok would hide the failure.
  if (auto ok = f.Done(); !ok) return ok;
  if (const Value* list = f.Get("Actions")) {
    // Spells out the text that Fields would build, because Done has already been asked and the
    // function returns directly from here on.
    if (list->kind != Value::Kind::kList) return base::Fail("read record: field Actions of gitbridge.CommitParams: want list");
    for (const Value& item : list->items) {
      auto a = ActionFromValue(item);
      // The first bad action stops the reading; those before it have already been added to `r`.
      if (!a) return base::Fail(base::Wrap(a.error(), "read record"));
      r.actions.push_back(std::move(*a));
    }
  }
  return base::Ok();
}

base::Result<void> FromBinaryValue(const Value& v, CherryPickCommand& r) {
  return Read(v, "gitbridge.CherryPickCommand", false, r);
}

base::Result<void> FromBinaryValue(const Value& v, RebaseCommand& r) {
  return Read(v, "gitbridge.RebaseCommand", false, r);
}

base::Result<void> FromBinaryValue(const Value& v, RevertCommand& r) {
  return Read(v, "gitbridge.RevertCommand", false, r);
}

base::Result<void> FromBinaryValue(const Value& v, ApplyParams& r) {
  return Read(v, "gitbridge.ApplyParams", false, r);
}

base::Result<void> FromBinaryValue(const Value& v, Patch& r) {
  return Read(v, "gitbridge.Patch", false, r);
}

base::Result<void> FromBinaryValue(const Value& v, ResolveCommand& r) {
  Fields f(v, "gitbridge.ResolveCommand", false);
  if (const Value* m = f.Get("MergeCommand")) {
    // Schema runs directly on a nested reader here, because Read would add the "read record"
    // prefix once more before the outer Done adds it.
    Fields mf(*m, "gitbridge.MergeCommand", false);
    Schema(mf, r.merge_command);
    f.Take(mf);
  }
  if (const Value* list = f.Get("Resolutions")) {
    if (list->kind != Value::Kind::kList) {
      f.Mismatch("Resolutions", "list");
    } else {
      for (const Value& item : list->items) {
        Resolution res;
        Fields rf(item, "gitbridge.Resolution", false);
        rf.Text("OldPath", res.old_path);
        rf.Text("NewPath", res.new_path);
        rf.Text("Content", res.content);
        if (const Value* s = rf.Get("Sections")) {
          if (s->kind != Value::Kind::kMap) {
            rf.Mismatch("Sections", "table");
          } else {
            // Steps through the items in pairs, key first; testing i + 1 keeps both halves in
            // range.
            for (size_t i = 0; i + 1 < s->items.size(); i += 2) {
              if (s->items[i].kind != Value::Kind::kBytes || s->items[i + 1].kind != Value::Kind::kBytes) {
                rf.Mismatch("Sections", "table of text");
                // Leaves only the loop over the pairs. The mismatch reaches the outer reader
                // through Take below and makes the call fail.
                break;
              }
              // Assignment through the key means that a repeated key keeps its last value.
              res.sections[s->items[i].bytes] = s->items[i + 1].bytes;
            }
          }
        }
        f.Take(rf);
        r.resolutions.push_back(std::move(res));
      }
    }
  }
  return f.Done();
}

base::Result<void> FromBinaryValue(const Value& v, ResolveResult& r) {
  Fields f(v, "gitbridge.ResolveResult", false);
  if (const Value* m = f.Get("MergeResult")) {
    Fields mf(*m, "gitbridge.MergeResult", false);
    Schema(mf, r.merge_result);
    f.Take(mf);
  }
  return f.Done();
}

base::Result<void> FromBinaryValue(const Value& v, Result& r) {
  Fields f(v, "gitbridge.Result", false);
  f.Text("CommitID", r.commit_id);
  // Needed because the function ends in a plain Ok: a mismatch in CommitID would make the next Get
  // return null and would pass unnoticed.
  if (auto ok = f.Done(); !ok) return ok;
  if (const Value* e = f.Get("Error")) {
    auto err = ErrorFromValue(*e, 0);
    // ErrorFromValue reports failures without going through Fields, so the prefix that Done would
    // add is put on here.
    if (!err) return base::Fail(base::Wrap(err.error(), "read record"));
    r.error = std::move(*err);
  }
  return base::Ok();
}

}  // namespace repository_tools::gitbridge
