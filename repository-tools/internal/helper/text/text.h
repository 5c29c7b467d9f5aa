#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace repository_tools::helper::text {

// 2n lower-case hexadecimal characters made from n bytes of the system's cryptographic random source, or the
// source's failure.
base::Result<std::string> RandomHex(size_t n);

}  // namespace repository_tools::helper::text
