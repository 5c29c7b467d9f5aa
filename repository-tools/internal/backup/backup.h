#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "pillar/log/logger.h"
#include "repository-tools/client/pool.h"

namespace tavrin {
class Repository;
}  // namespace tavrin

// Backups of storage-service repositories in a directory tree: per repository a git bundle and a tar archive
// of its custom hooks, both made and read by the storage service and stored byte for byte.
namespace repository_tools::backup {

// Where and how to reach a storage server.
struct ServerInfo {
  std::string address;
  std::string token;
};

// "repository skipped": nothing to back up, or nothing to restore from. Test for it with `base::Is`.
const base::Error& ErrSkipped();

// The files of a repository's backup under `root`: for relative path "group/project.git" (or
// "group/project"), "<root>/group/project.bundle" and "<root>/group/project/custom_hooks.tar". Fails when the
// relative path leaves the tree (absolute, "..", or empty).
struct BackupPaths {
  std::string base;
  std::string bundle;
  std::string custom_hooks;
};
base::Result<BackupPaths> PathsFor(const std::string& root, const std::string& relative_path);

// Backs up and restores one repository at a time through the storage service. `root` is the backup tree's
// directory (empty: the current directory). The pool must outlive the object. Thread-compatible: one call
// at a time; each blocks until its remote calls ended or `ctx` ended.
class Filesystem {
 public:
  Filesystem(std::string root, client::Pool& conns);

  // Writes the bundle and the custom-hooks archive of `repo`. Returns `ErrSkipped` itself, making nothing,
  // when the repository has no local branches or does not exist. Each file is written to a temporary file
  // beside it and renamed into place only when its stream ended cleanly, so a failed backup leaves the
  // previous one intact; a stream without bytes removes the file. Temporary files of this repository that a
  // killed run left behind are removed first, and their count is logged on `log`.
  base::Result<void> BackupRepository(const base::Context& ctx, const ServerInfo& server,
                                      const tavrin::Repository& repo,
                                      const pillar::log::Logger& log = pillar::log::Logger::Nop());
  // Replaces `repo` with the one in its bundle, then restores its custom hooks when an archive exists. Without
  // a readable bundle the repository is left alone and the result wraps `ErrSkipped` — unless
  // `always_create`, which replaces it with an empty repository. A bundle that is not a whole git bundle
  // (`CheckBundle`) fails the restore before the repository is touched.
  base::Result<void> RestoreRepository(const base::Context& ctx, const ServerInfo& server,
                                       const tavrin::Repository& repo, bool always_create);

 private:
  const std::string root_;
  client::Pool& conns_;
};

}  // namespace repository_tools::backup
