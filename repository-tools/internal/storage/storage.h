#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// Path checks of the storage locator.
namespace repository_tools::storage {

// "relative path escapes root directory".
extern const base::Error kErrRelativePathEscapesRoot;

// `rel` taken below `root` (a leading "/" of `rel` too), cleaned lexically and given back relative to `root`
// ("." for the root itself). Fails with `kErrRelativePathEscapesRoot` when the result leaves `root`. `root`
// must be in clean form.
base::Result<std::string> ValidateRelativePath(std::string_view root, std::string_view rel);

// Whether `dir` holds "objects", "refs" and "HEAD" (entries of any kind). Every failure is false.
bool IsGitDirectory(std::string_view dir);

}  // namespace repository_tools::storage
