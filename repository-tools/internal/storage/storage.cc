#include "repository-tools/internal/storage/storage.h"

#include <sys/stat.h>

#include "base/path.h"

namespace repository_tools::storage {

const base::Error kErrRelativePathEscapesRoot("relative path escapes root directory");

base::Result<std::string> ValidateRelativePath(std::string_view root, std::string_view rel) {
  std::string joined(root);
  joined += '/';
  joined += rel;
  joined = base::CleanPath(joined);
  std::string prefix(root);
  // A root of "/" is its own prefix.
  if (root != "/") prefix += '/';
  if (joined != root && joined.rfind(prefix, 0) != 0) return base::Fail(kErrRelativePathEscapesRoot);
  if (joined == root) return std::string(".");
  return joined.substr(prefix.size());
}

bool IsGitDirectory(std::string_view dir) {
  if (dir.empty()) return false;
  for (const char* entry : {"objects", "refs", "HEAD"}) {
    std::string path = std::string(dir) + "/" + entry;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
  }
  // Looked at but not required: a repository may have no packed references yet.
  std::string packed = std::string(dir) + "/packed-refs";
  struct stat st {};
  (void)::stat(packed.c_str(), &st);
  return true;
}

}  // namespace repository_tools::storage
