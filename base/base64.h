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

// Either alphabet (one per text), padding optional but complete when present, blanks anywhere skipped: the
// forms that readers of protocol messages in JSON accept for bytes.
std::optional<std::string> Base64DecodeAnyForm(std::string_view text);

}  // namespace base
