#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// `s` in double quotes, as messages quote names, paths and user input: `"` and `\` are escaped with a
// backslash, \a \b \f \n \r \t \v by their letter, other non-printable code points as \x.. (below U+0080),
// \u.... or \U........, and bytes that are not valid UTF-8 as \x... Printable Unicode is kept as it is.
std::string Quote(std::string_view s);

// Whether `r` prints as itself in `Quote` (a letter, mark, number, punctuation, symbol or U+0020).
bool IsPrint(char32_t r);

// The duration's text form: "0s", "1.5s", "1m30s", "2h0m0s", "-1s"; below one second the largest of
// "ms", "µs" and "ns" that keeps the integer part non-zero ("1ms", "1.5µs", "12ns"). No trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses the form written by `FormatDuration` and more: an optional sign, then one or more decimal numbers
// with an optional fraction, each followed by a unit ("ns", "us", "µs", "ms", "s", "m", "h"): "1h30m",
// "-1.5s", ".5m". "0" alone needs no unit. Fails with `time: invalid duration "x"`,
// `time: missing unit in duration "x"` or `time: unknown unit "u" in duration "x"`; a value beyond the
// nanosecond range is an invalid duration.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Integer parsing with the base taken from the text: an optional sign, then "0x"/"0X" for hexadecimal,
// "0o"/"0O" or a bare leading "0" for octal, "0b"/"0B" for binary, else decimal; "_" may separate digits
// only after a prefix. Fail with the bare reasons `kErrSyntax` ("invalid syntax") or `kErrRange`
// ("value out of range"); callers add what was being parsed.
extern const Error kErrSyntax;
extern const Error kErrRange;
Result<int64_t> ParseInt(std::string_view s);
// As `ParseInt` without a sign ("+" and "-" are syntax errors).
Result<uint64_t> ParseUint(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False"; else `kErrSyntax`.
Result<bool> ParseBool(std::string_view s);
// A decimal floating-point number (also "inf", "nan" and hexadecimal forms); `kErrSyntax` or `kErrRange`.
Result<double> ParseFloat(std::string_view s);

}  // namespace base
