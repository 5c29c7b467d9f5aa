#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include <memory>

namespace repository_tools::git::stats {

// `data` compressed as one gzip member at zlib's default level.
base::Result<std::string> Gzip(std::string_view data);

// A reader of the gzip stream in `src`, decompressed; input that is no gzip fails with zlib's error.
std::unique_ptr<base::Reader> NewGunzipReader(base::Reader& src);

}  // namespace repository_tools::git::stats
