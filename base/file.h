#pragma once

#include <string>

#include "base/error.h"

namespace base {

// The system's text for an errno value, starting lower-case as error texts do: "no such file or directory".
std::string ErrnoText(int err);

// The whole content of `path`, byte for byte. Fails with "open <path>: no such file or directory" (the
// system's reason, lower-case) or "read <path>: input/output error".
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
