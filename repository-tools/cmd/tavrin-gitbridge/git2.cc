#include "repository-tools/cmd/tavrin-gitbridge/git2.h"

#include <cstring>
#include <limits>
#include <mutex>

#include "base/strings.h"
#include "repository-tools/internal/gitbridge/records.h"

namespace repository_tools::gitbridge::cmd {

base::Error LastError(int code) {
  const git_error* e = git_error_last();
  std::string message = e != nullptr && e->message != nullptr ? e->message : "libgit2 call failed";
  const int klass = e != nullptr ? e->klass : GIT_ERROR_NONE;
  return base::Error(std::move(message)).WithPayload(std::make_shared<Git2Error>(klass, code));
}

std::optional<int> Git2Class(const base::Error& err) {
  if (auto* p = dynamic_cast<const Git2Error*>(err.OwnPayload())) return p->klass();
  return std::nullopt;
}

void InitLibgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

base::Result<git_oid> ParseOID(std::string_view text) {
  // Exactly forty characters: a longer text must not be cut down to its first forty.
  if (text.size() != GIT_OID_HEXSZ) return base::Fail("invalid oid " + base::Quote(text));
  auto bytes = ObjectIDBytes(text);
  if (!bytes) return base::Fail(bytes.error());
  git_oid id;
  std::memcpy(id.id, bytes->data(), GIT_OID_RAWSZ);
  return id;
}

std::string OIDString(const git_oid& id) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return buf;
}

base::Result<Repository> OpenRepository(const std::string& path) {
  git_repository* repo = nullptr;
  if (int rc = git_repository_open(&repo, path.c_str()); rc < 0) return base::Fail(LastError(rc));
  return Repository(repo);
}

base::Result<Commit> LookupCommit(git_repository* repo, const std::string& revision) {
  const std::string prefix = "lookup commit " + base::Quote(revision);
  git_object* raw = nullptr;
  if (int rc = git_revparse_single(&raw, repo, revision.c_str()); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), prefix));
  }
  Object obj(raw);
  git_object* peeled = nullptr;
  if (int rc = git_object_peel(&peeled, obj.get(), GIT_OBJECT_COMMIT); rc < 0) {
    return base::Fail(base::Wrap(LastError(rc), prefix + ": peel"));
  }
  Object owner(peeled);
  if (git_object_type(peeled) != GIT_OBJECT_COMMIT) {
    return base::Fail(base::Wrap(base::Error("object is not a commit"), prefix + ": as commit"));
  }
  return Commit(reinterpret_cast<git_commit*>(owner.release()));
}

base::Result<std::vector<IndexConflict>> GetConflicts(git_index* index) {
  git_index_conflict_iterator* raw = nullptr;
  if (int rc = git_index_conflict_iterator_new(&raw, index); rc < 0) return base::Fail(LastError(rc));
  ConflictIterator it(raw);
  std::vector<IndexConflict> out;
  auto copy = [](const git_index_entry* e) -> std::optional<ConflictSide> {
    if (e == nullptr) return std::nullopt;
    return ConflictSide{e->path != nullptr ? e->path : "", e->mode, e->id};
  };
  for (;;) {
    const git_index_entry *ancestor = nullptr, *our = nullptr, *their = nullptr;
    const int rc = git_index_conflict_next(&ancestor, &our, &their, it.get());
    if (rc == GIT_ITEROVER) return out;
    if (rc < 0) return base::Fail(LastError(rc));
    out.push_back(IndexConflict{copy(ancestor), copy(our), copy(their)});
  }
}

git_index_entry MakeEntry(const std::string& path, uint32_t mode, const git_oid& id) {
  git_index_entry e;
  std::memset(&e, 0, sizeof e);
  e.path = path.c_str();
  e.mode = mode;
  e.id = id;
  return e;
}

base::Result<Signature> NewGitSignature(const SignatureInput& s) {
  // libgit2 writes the time as an unsigned 32-bit number and would wrap any other silently into a wrong date;
  // git itself cannot store a time before 1970 at all.
  if (s.unix < 0 || s.unix > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return base::Fail(InvalidArgumentError("signature time " + std::to_string(s.unix) +
                                           " is outside the range a commit can hold (1970-01-01T00:00:00Z to "
                                           "2106-02-07T06:28:15Z)"));
  }
  git_signature* sig = nullptr;
  if (int rc = git_signature_new(&sig, s.name.c_str(), s.email.c_str(), s.unix, s.offset / 60); rc < 0) {
    return base::Fail(LastError(rc));
  }
  return Signature(sig);
}

}  // namespace repository_tools::gitbridge::cmd
