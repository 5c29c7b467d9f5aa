#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
// The inverse of `Base64Encode`; line ends ("\r", "\n") are skipped. Fails with
// "illegal base64 data at input byte N" at the first byte that does not fit.
Result<std::string> Base64Decode(std::string_view text);

// URL-safe base64 ("-" and "_" for "+" and "/") without padding, as in compact tokens.
std::string Base64UrlEncode(std::string_view bytes);
// The inverse of `Base64UrlEncode`; trailing padding is tolerated, anything else outside the alphabet is not.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace base
