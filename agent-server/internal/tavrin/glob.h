#pragma once

#include <string_view>

#include "base/error.h"

namespace agent_server::tavrin {

// A malformed glob: an unclosed class or alternative, or a dangling escape. Compare with `base::Is`.
extern const base::Error ErrBadPattern;

// Whether the whole of `path` matches `pattern`, with "/" separating segments: "*" matches any run of
// characters within a segment, "?" one character, "[...]" one character of the class (ranges with "-", a
// leading "^" or "!" negates, "\" escapes), "{a,b}" any of its comma-separated alternatives (which may
// nest), "\" makes the next character literal, and a segment that is exactly "**" matches zero or more
// whole segments. Fails with `ErrBadPattern` for a malformed pattern, whatever the path.
base::Result<bool> GlobMatch(std::string_view pattern, std::string_view path);

}  // namespace agent_server::tavrin
