/*
 * Resolves a repository's storage name and relative path to a checked path on disk, in steps that
 * build on each other: storage name to storage root, root to repository path, and from there to
 * the object directory or the alternates file. A failure of an earlier step is passed on
 * unchanged, so its status code and text still tell which check refused the request. Nothing is
 * cached: every call consults the file system again, and a path may vanish after it has been
 * returned.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "base/strings.h"
#include "repository-tools/internal/storage/storage.h"
#include "repository-tools/internal/tavrin/config/config.h"
#include "shared.pb.h"

namespace repository_tools::tavrin::config {

namespace {

using base::StatusCode;

// Used for error text only. Alternates are separated by spaces inside brackets: "a" and "b" give
// "[a b]", none gives "[]".
std::string FormatRepository(const ::tavrin::Repository& r) {
  std::string alternates = "[";
  for (int i = 0; i < r.git_alternate_object_directories_size(); ++i) {
    if (i > 0) alternates += ' ';
    alternates += r.git_alternate_object_directories(i);
  }
  alternates += "]";
  return "{StorageName:" + r.storage_name() + " RelativePath:" + r.relative_path() +
         " GitObjectDirectory:" + r.git_object_directory() + " GitAlternateObjectDirectories:" + alternates +
         " VnRepository:" + r.vn_repository() + " VnProjectPath:" + r.vn_project_path() + "}";
}

}  // namespace

// An unknown name counts as the caller's mistake, hence an invalid argument and not "not found".
base::Result<std::string> Locator::GetStorageByName(std::string_view name) const {
  std::optional<std::string> path = cfg_.StoragePath(name);
  if (!path) {
    return base::Fail(
        base::StatusError(StatusCode::kInvalidArgument, "GetStorageByName: no such storage: " + base::Quote(name)));
  }
  return *path;
}

// The storage root is checked before the relative path, so a missing root is reported even when
// the relative path is empty too. Whether anything exists at the resulting path is not checked
// here; `GetRepoPath` does that.
base::Result<std::string> Locator::GetPath(const ::tavrin::Repository& repo) const {
  base::Result<std::string> storage = GetStorageByName(repo.storage_name());
  if (!storage) return storage;
  struct stat st {};
  if (::stat(storage->c_str(), &st) != 0) {
    // Saved at once, because building the message may change `errno` before it is tested.
    int e = errno;
    std::string msg = "stat " + *storage + ": " + std::strerror(e);
    // Only a missing root is "not found"; other causes, such as denied permission, become internal
    // errors.
    if (e == ENOENT) return base::Fail(base::StatusError(StatusCode::kNotFound, "GetPath: does not exist: " + msg));
    return base::Fail(base::StatusError(StatusCode::kInternal, "GetPath: storage path: " + msg));
  }
  if (repo.relative_path().empty()) {
    return base::Fail(base::StatusError(StatusCode::kInvalidArgument,
                                        "GetPath: relative path missing from " + FormatRepository(repo)));
  }
  // Refuses paths that leave the storage, such as "../x". Only the verdict is used; the returned
  // path is joined from the request's own text.
  if (base::Result<std::string> r = storage::ValidateRelativePath(*storage, repo.relative_path()); !r) {
    return base::Fail(base::StatusError(StatusCode::kInvalidArgument, "GetRepoPath: " + r.error().Text()));
  }
  return base::JoinPath({*storage, repo.relative_path()});
}

base::Result<std::string> Locator::GetRepoPath(const ::tavrin::Repository& repo) const {
  base::Result<std::string> path = GetPath(repo);
  if (!path) return path;
  if (path->empty()) return base::Fail(base::StatusError(StatusCode::kInvalidArgument, "GetRepoPath: empty repo path"));
  // Existence alone is not enough: a directory with "objects" and "refs" but no HEAD is refused.
  if (!storage::IsGitDirectory(*path)) {
    return base::Fail(
        base::StatusError(StatusCode::kNotFound, "GetRepoPath: not a git repository: " + base::Quote(*path)));
  }
  return path;
}

base::Result<std::string> Locator::GetObjectDirectoryPath(const ::tavrin::Repository& repo) const {
  base::Result<std::string> repo_path = GetRepoPath(repo);
  if (!repo_path) return repo_path;
  const std::string& dir = repo.git_object_directory();
  if (dir.empty()) {
    return base::Fail(base::StatusError(StatusCode::kInvalidArgument, "GetObjectDirectoryPath: empty directory"));
  }
  // The limit is the repository, not the storage: "../x" is refused even if it would still lie
  // inside the storage root.
  if (base::Result<std::string> r = storage::ValidateRelativePath(*repo_path, dir); !r) {
    return base::Fail(base::StatusError(StatusCode::kInvalidArgument, "GetObjectDirectoryPath: " + r.error().Text()));
  }
  std::string full = base::JoinPath({*repo_path, dir});
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0 && errno == ENOENT) {
    return base::Fail(
        base::StatusError(StatusCode::kNotFound, "GetObjectDirectoryPath: does not exist: " + base::Quote(full)));
  }
  return full;
}

// The repository must be valid, but the alternates file itself need not exist.
base::Result<std::string> Locator::InfoAlternatesPath(const ::tavrin::Repository& repo) const {
  base::Result<std::string> repo_path = GetRepoPath(repo);
  if (!repo_path) return repo_path;
  return base::JoinPath({*repo_path, "objects", "info", "alternates"});
}

}  // namespace repository_tools::tavrin::config
