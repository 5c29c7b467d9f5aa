/*
 * Wraps libgit2 for the subcommands: failing return codes become base::Error values, and raw
 * handles are put into owning types as soon as a call succeeds. An error keeps libgit2's class and
 * code as a payload, which Git2Class reads back so that callers can reclassify it. To build a
 * commit, a repository is opened, ProtectPaths forces the path protection settings on, and
 * NewRepositoryIndex attaches an empty index to it, so that those settings apply to paths added
 * later. The remaining helpers check paths, convert ids and signatures, and copy conflicts out of
 * an index.
 */
#include "repository-tools/cmd/tavrin-gitbridge/git2.h"

#include <cstring>
#include <limits>
#include <mutex>

#include "base/strings.h"
#include "repository-tools/internal/gitbridge/records.h"

namespace repository_tools::gitbridge::cmd {

// Call it straight after the failing call: libgit2 keeps one last error per thread, and a later
// call may replace it. The message is copied, so the returned error does not depend on that
// storage.
base::Error LastError(int code) {
  const git_error* e = git_error_last();
  std::string message = e != nullptr && e->message != nullptr ? e->message : "libgit2 call failed";
  const int klass = e != nullptr ? e->klass : GIT_ERROR_NONE;
  return base::Error(std::move(message)).WithPayload(std::make_shared<Git2Error>(klass, code));
}

// Gives nothing for an error whose own payload is not a Git2Error, so callers can compare the
// result directly with a class.
std::optional<int> Git2Class(const base::Error& err) {
  if (auto* p = dynamic_cast<const Git2Error*>(err.OwnPayload())) return p->klass();
  return std::nullopt;
}

void InitLibgit2() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // Objects that point at objects the repository lacks, or that are malformed, are refused when written.
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 1);
  });
}

namespace {

// A read-only configuration level that holds only core.protectHFS and core.protectNTFS, both true. libgit2
// looks them up in the configuration of the repository that owns an index whenever a path is added to it.
class ProtectionConfig {
 public:
  // Returns a heap object that is released through its free callback: by the configuration once it
  // has been added, or by ProtectPaths when adding fails.
  static git_config_backend* New(bool readonly) {
    auto* self = new ProtectionConfig();
    git_config_init_backend(&self->backend_, GIT_CONFIG_BACKEND_VERSION);
    self->backend_.readonly = readonly ? 1 : 0;
    self->backend_.open = [](git_config_backend*, git_config_level_t, const git_repository*) { return 0; };
    self->backend_.get = Get;
    self->backend_.set = [](git_config_backend*, const char*, const char*) { return ReadOnly(); };
    self->backend_.set_multivar = [](git_config_backend*, const char*, const char*, const char*) {
      return ReadOnly();
    };
    self->backend_.del = [](git_config_backend*, const char*) { return ReadOnly(); };
    self->backend_.del_multivar = [](git_config_backend*, const char*, const char*) { return ReadOnly(); };
    self->backend_.iterator = NewIterator;
    // The settings never change, so a fresh instance serves as a snapshot and nothing needs
    // copying.
    self->backend_.snapshot = [](git_config_backend** out, git_config_backend*) {
      *out = New(true);
      return 0;
    };
    self->backend_.lock = [](git_config_backend*) { return 0; };
    self->backend_.unlock = [](git_config_backend*, int) { return 0; };
    self->backend_.free = [](git_config_backend* b) { delete reinterpret_cast<ProtectionConfig*>(b); };
    return &self->backend_;
  }

 private:
  // Lower case because libgit2 normalizes section and variable names before it asks a backend, and
  // Get compares them exactly.
  static constexpr const char* kNames[] = {"core.protecthfs", "core.protectntfs"};

  // Sets a message along with the failing code, so that LastError has something to report.
  static int ReadOnly() {
    git_error_set_str(GIT_ERROR_CONFIG, "the path protection settings are read-only");
    return -1;
  }

  // Name and value point at string literals, so freeing an entry means freeing only the struct.
  static git_config_entry Entry(const char* name) {
    git_config_entry e{};
    e.name = name;
    e.value = "true";
    e.level = GIT_CONFIG_LEVEL_APP;
    return e;
  }

  static int Get(git_config_backend*, const char* key, git_config_entry** out) {
    for (const char* name : kNames) {
      if (std::strcmp(key, name) != 0) continue;
      auto* e = new git_config_entry(Entry(name));
      // The caller releases the entry through this callback, which must match the new above.
      e->free = [](git_config_entry* entry) { delete entry; };
      *out = e;
      return 0;
    }
    // Not an error for the lookup as a whole: libgit2 goes on to the next configuration level, so
    // other settings keep their usual values.
    return GIT_ENOTFOUND;
  }

  // The entries live inside the iterator, so the pointers it hands out last until it is freed. The
  // libgit2 struct has to stay the first member, because the callbacks cast its address back to
  // Iterator.
  struct Iterator {
    git_config_iterator it{};
    git_config_entry entries[2] = {Entry(kNames[0]), Entry(kNames[1])};
    size_t next = 0;
  };

  static int NewIterator(git_config_iterator** out, git_config_backend* backend) {
    auto* iter = new Iterator();
    iter->it.backend = backend;
    iter->it.next = [](git_config_entry** entry, git_config_iterator* it) {
      auto* self = reinterpret_cast<Iterator*>(it);
      if (self->next == std::size(self->entries)) return static_cast<int>(GIT_ITEROVER);
      *entry = &self->entries[self->next++];
      return 0;
    };
    iter->it.free = [](git_config_iterator* it) { delete reinterpret_cast<Iterator*>(it); };
    *out = &iter->it;
    return 0;
  }

  // First member: libgit2 hands this pointer back to the callbacks.
  git_config_backend backend_{};
};

using Config = base::CPtr<git_config, git_config_free>;

}  // namespace

base::Result<void> ProtectPaths(git_repository* repo) {
  git_config* raw = nullptr;
  if (int rc = git_repository_config(&raw, repo); rc < 0) return base::Fail(LastError(rc));
  Config config(raw);
  git_config_backend* backend = ProtectionConfig::New(false);
  // The application level outranks the repository's own file, so a core.protectNTFS=false stored
  // there has no effect. The final 0 forbids replacing a backend already at this level, so a
  // second call on the same configuration fails.
  if (int rc = git_config_add_backend(config.get(), backend, GIT_CONFIG_LEVEL_APP, repo, 0); rc < 0) {
    base::Error err = LastError(rc);
    // The configuration takes ownership only on success. The error is read first, so that cleaning
    // up cannot disturb it.
    backend->free(backend);
    return base::Fail(err);
  }
  return base::Ok();
}

base::Result<Index> NewRepositoryIndex(git_repository* repo) {
  git_index* raw = nullptr;
  if (int rc = git_index_new(&raw); rc < 0) return base::Fail(LastError(rc));
  Index index(raw);
  // Links the two: the index finds its configuration through the repository, and without this link
  // the settings from ProtectPaths would not reach it. The repository holds its own reference, so
  // the returned Index can be released independently.
  if (int rc = git_repository_set_index(repo, index.get()); rc < 0) return base::Fail(LastError(rc));
  return index;
}

// Refuses empty paths and empty components, such as "/a", "a/" and "a//b". A NUL is refused
// because the path later travels as a C string, where "a", NUL, "b" would silently become "a".
base::Result<void> ValidatePathSyntax(std::string_view path) {
  const bool bad = path.empty() || path.front() == '/' || path.back() == '/' ||
                   path.find("//") != std::string_view::npos || path.find('\0') != std::string_view::npos;
  if (!bad) return base::Ok();
  std::string shown;
  for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return base::Fail(IndexError("invalid path: '" + shown + "'"));
}

base::Result<void> ValidateNoClash(git_index* index, const std::string& path) {
  // Tests each proper parent as a file: for "a/b/c" that is "a", then "a/b". A file there would
  // have to be a directory too.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    const int rc = git_index_find(nullptr, index, parent.c_str());
    if (rc == 0) return base::Fail(FileExistsError(parent));
    if (rc != GIT_ENOTFOUND) return base::Fail(LastError(rc));
  }
  // The opposite clash: entries below the path mean that it is already a directory. The path
  // itself as a file is not tested, so callers that create files check that separately.
  const int rc = git_index_find_prefix(nullptr, index, (path + "/").c_str());
  if (rc == 0) return base::Fail(DirectoryExistsError(path));
  if (rc != GIT_ENOTFOUND) return base::Fail(LastError(rc));
  return base::Ok();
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

// Opens exactly the given path; git_repository_open does not search parent directories.
base::Result<Repository> OpenRepository(const std::string& path) {
  git_repository* repo = nullptr;
  if (int rc = git_repository_open(&repo, path.c_str()); rc < 0) return base::Fail(LastError(rc));
  return Repository(repo);
}

// Accepts any revision expression, such as a branch, a tag or a short id, unlike ParseOID. Peeling
// follows an annotated tag to the commit it points at.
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
  // Ownership passes from the generic handle to the commit handle without a gap, so the object is
  // freed once.
  return Commit(reinterpret_cast<git_commit*>(owner.release()));
}

base::Result<std::vector<IndexConflict>> GetConflicts(git_index* index) {
  git_index_conflict_iterator* raw = nullptr;
  if (int rc = git_index_conflict_iterator_new(&raw, index); rc < 0) return base::Fail(LastError(rc));
  ConflictIterator it(raw);
  std::vector<IndexConflict> out;
  // The iterator's entries belong to the index, so path, mode and id are copied and the result can
  // outlive it. A null entry means that side has no such file: one changed by ours and deleted by
  // theirs has no "their" side.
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

// The entry borrows the path's characters, so the string must stay alive and unchanged while the
// entry is in use. Zeroed flags also mean stage 0, an ordinary entry without a conflict.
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
  // The offset arrives in seconds and libgit2 wants minutes: 7200 becomes 120, and -19800 becomes
  // -330.
  if (int rc = git_signature_new(&sig, s.name.c_str(), s.email.c_str(), s.unix, s.offset / 60); rc < 0) {
    return base::Fail(LastError(rc));
  }
  return Signature(sig);
}

}  // namespace repository_tools::gitbridge::cmd
