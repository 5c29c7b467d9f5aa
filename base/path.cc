/*
 * Cleans and joins paths as text. Cleaning keeps elements on a stack that ".." pops; joining
 * leaves doubled slashes and dots to the cleaning.
 */
#include "base/path.h"

#include <vector>

namespace base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  // How many leading ".." of a relative path are kept: they cannot be resolved and nothing may remove them.
  size_t kept_up = 0;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // In "../../a/../b" two ".." are kept, so the third removes only "a" and the result is
      // "../../b".
      if (parts.size() > kept_up) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++kept_up;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // Returned here because cleaning would turn the empty path into ".".
  if (joined.empty()) return "";
  return CleanPath(joined);
}

}  // namespace base
