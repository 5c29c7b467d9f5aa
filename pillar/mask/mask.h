#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace pillar::mask {

// The text that replaces a secret.
inline constexpr std::string_view kFiltered = "[FILTERED]";
// What stands for a text that does not parse as a URL: it may hold a secret that cannot be told apart.
inline constexpr std::string_view kInvalidURL = "<invalid URL>";

// `text` as a URL with the values of sensitive query parameters replaced by "[FILTERED]", or
// "<invalid URL>" when it does not parse. A parameter is sensitive when its name, as written or
// percent-decoded, matches one of the built-in patterns (tokens, passwords, secrets, keys, signatures and
// the like). Thread-safe.
std::string URL(std::string_view text);
// `URL`, and the user part replaced as well: by the user name "[FILTERED]" (rendered "%5BFILTERED%5D")
// without password.
std::string URLAndUser(std::string_view text);

// One case-insensitive expression that matches where any of `patterns` matches ("(?i)" and the patterns
// joined with "|"). Fails (returns null) when they do not compile.
std::unique_ptr<re2::RE2> CompileRegexpFromStrings(std::span<const std::string_view> patterns);

}  // namespace pillar::mask
