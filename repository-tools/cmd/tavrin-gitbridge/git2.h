#pragma once

#include <git2.h>
#include <git2/sys/commit.h>
#include <git2/sys/config.h>
#include <git2/sys/repository.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cptr.h"
#include "base/error.h"

// Owners of the libgit2 objects the subcommands open, and libgit2 failures as error values.
namespace repository_tools::gitbridge::cmd {

using Repository = base::CPtr<git_repository, git_repository_free>;
using Index = base::CPtr<git_index, git_index_free>;
using Object = base::CPtr<git_object, git_object_free>;
using Commit = base::CPtr<git_commit, git_commit_free>;
using Tree = base::CPtr<git_tree, git_tree_free>;
using Odb = base::CPtr<git_odb, git_odb_free>;
using OdbObject = base::CPtr<git_odb_object, git_odb_object_free>;
using Signature = base::CPtr<git_signature, git_signature_free>;
using ConflictIterator = base::CPtr<git_index_conflict_iterator, git_index_conflict_iterator_free>;

// What a libgit2 failure carries besides its message.
class Git2Error : public base::ErrorPayload {
 public:
  Git2Error(int klass, int code) : klass_(klass), code_(code) {}
  int klass() const { return klass_; }
  int code() const { return code_; }

 private:
  int klass_;
  int code_;
};

// The failure libgit2 reported for the call that just returned `code`. Must be called right after that
// call: the last error is per thread and the next call replaces it.
base::Error LastError(int code);

// The libgit2 class of `err` itself (not of what it wraps), if it is a libgit2 failure.
std::optional<int> Git2Class(const base::Error& err);

// Initialises libgit2 once for the process.
void InitLibgit2();

// The object ID that `text` spells: exactly forty hexadecimal characters.
base::Result<git_oid> ParseOID(std::string_view text);
std::string OIDString(const git_oid& id);

base::Result<Repository> OpenRepository(const std::string& path);

// The commit a revision names; an annotated tag yields its commit.
base::Result<Commit> LookupCommit(git_repository* repo, const std::string& revision);

// One conflict of an index, copied out: the index's own entries go stale when the index changes.
struct ConflictSide {
  std::string path;
  uint32_t mode = 0;
  git_oid id{};
};
struct IndexConflict {
  std::optional<ConflictSide> ancestor;
  std::optional<ConflictSide> our;
  std::optional<ConflictSide> their;
};

// Every conflict of the index, in index order.
base::Result<std::vector<IndexConflict>> GetConflicts(git_index* index);

// An index entry with only a path, a mode and an object ID.
git_index_entry MakeEntry(const std::string& path, uint32_t mode, const git_oid& id);

// Makes libgit2 refuse, in the indexes `repo` owns, the names that other file systems take for ".git" (its HFS
// and NTFS path checks) besides those it always refuses. Changes nothing on disk.
base::Result<void> ProtectPaths(git_repository* repo);

// An empty in-memory index owned by `repo`, so that the path checks `ProtectPaths` turned on apply to it.
base::Result<Index> NewRepositoryIndex(git_repository* repo);

// Refuses, as an `IndexError`, a path the index would store differently from how it reads: one with a
// leading slash, an empty segment (also at its end) or a NUL byte.
base::Result<void> ValidatePathSyntax(std::string_view path);

// Refuses adding a file at `path` where the index would silently replace what it holds: a file at one of the
// path's parent directories (`FileExistsError` of that file) or a directory at the path itself
// (`DirectoryExistsError`).
base::Result<void> ValidateNoClash(git_index* index, const std::string& path);

// A libgit2 signature of the name, e-mail and time.
struct SignatureInput {
  std::string name;
  std::string email;
  int64_t unix = 0;
  int32_t offset = 0;  // seconds
};
base::Result<Signature> NewGitSignature(const SignatureInput& s);

}  // namespace repository_tools::gitbridge::cmd
