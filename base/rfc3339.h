#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// An instant as RFC 3339 writes it: seconds since 1970-01-01T00:00:00Z, the nanoseconds within that
// second, and the zone offset it is written in (seconds east of UTC). A plain value.
struct Rfc3339Time {
  int64_t unix = 0;
  int32_t nanos = 0;  // 0 .. 999,999,999
  int32_t offset = 0;
};

// How `AppendRfc3339` writes the fraction of the second and the zone.
struct Rfc3339Style {
  enum class Fraction {
    kNone,          // "15:04:05"
    kMillis,        // "15:04:05.000", always three digits
    kTrimmedNanos,  // "15:04:05.1", up to nine digits without trailing zeros; none when zero
  };
  Fraction fraction = Fraction::kTrimmedNanos;
  // "+07:00"; without, the basic form "+0700". UTC is "Z" either way.
  bool zone_colon = true;
};

// Appends `t` as "2006-01-02T15:04:05.999999999+07:00", in the wall-clock time of its offset.
void AppendRfc3339(std::string& out, const Rfc3339Time& t, Rfc3339Style style = {});
std::string FormatRfc3339(const Rfc3339Time& t, Rfc3339Style style = {});

// Reads "2006-01-02T15:04:05[.fraction](Z|+07:00)" ("t" and "z" in lower case too; fractions beyond nine
// digits are cut). Fails with "parsing time \"<text>\" as RFC 3339: malformed time".
Result<Rfc3339Time> ParseRfc3339(std::string_view text);

// The offset of the process's local time zone at `unix`, in seconds east of UTC.
int32_t LocalOffset(int64_t unix);

}  // namespace base
