/*
 * Each pattern is compiled on first use and never freed, so the returned reference stays valid
 * until the process ends.
 */
#include "repository-tools/internal/git/packfile/packfile.h"

namespace repository_tools::git::packfile {

const std::regex& IdxFileRegex() {
  static const auto& re = *new std::regex(R"(^(.*/pack-)([0-9a-f]{40})\.idx$)");
  return re;
}

const std::regex& PackFileRegex() {
  static const auto& re = *new std::regex(R"(^(.*/pack-)([0-9a-f]{40})\.pack$)");
  return re;
}

}  // namespace repository_tools::git::packfile
