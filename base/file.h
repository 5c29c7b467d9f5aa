#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace base {

// The system's text for an errno value, starting lower-case as error texts do: "no such file or directory".
std::string ErrnoText(int err);

// The whole content of `path`, byte for byte. Fails with "open <path>: no such file or directory" (the
// system's reason, lower-case) or "read <path>: is a directory".
Result<std::string> ReadFile(const std::string& path);

// `ReadFile` for a file an operator names, which may be anything: a FIFO nobody writes to, a device that
// never ends. More than `max_size` bytes fail with "read <path>: more than <max_size> bytes", and a wait for
// data ends with `ctx` (failing with "read <path>: " and the context's error).
Result<std::string> ReadFileBounded(const Context& ctx, const std::string& path, size_t max_size);

}  // namespace base
