#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// The shortest path naming the same file as `path`, by lexical processing only (no file system access):
// repeated "/" become one, "." elements are dropped, ".." removes the element before it (a ".." at the
// start of a rooted path is dropped, one at the start of a relative path is kept), a trailing "/" is
// removed, and the empty result is ".". A leading "/" is kept.
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Whether `path` begins with "/".
inline bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace base
