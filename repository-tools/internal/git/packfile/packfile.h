#pragma once

#include <regex>

namespace repository_tools::git::packfile {

// "<dir>/pack-<40 hex>.idx" and ".pack": the first group is the path up to the hash, the second the hash.
const std::regex& IdxFileRegex();
const std::regex& PackFileRegex();

}  // namespace repository_tools::git::packfile
