/*
 * Converts between Unix seconds and RFC 3339 text using integer calendar arithmetic. Formatting
 * adds the offset to get wall-clock time, splits it into days and seconds of the day, and turns
 * the days into a date; parsing checks the text from left to right and goes the opposite way,
 * subtracting the offset. Only the local offset lookup depends on the process's time zone.
 */
#include "base/rfc3339.h"

#include <time.h>

#include <cstdio>

namespace base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  // The calendar repeats every 400 years, or 146097 days. Subtracting 399 makes negative years
  // round down: -1 gives era -1 and year 399 within it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The 153/5 term gives the days before a month counted from March: 0 for March, 31 for April, 61
  // for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01, so that the latter gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days, so that a leap year's last day stays in its year: day 1460
  // gives 1459 / 365 = 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Plain division rounds toward zero. For -1 / 86400 this gives -1, so the second before 1970
// becomes day -1 at 86399 seconds, or 23:59:59.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

void AppendRfc3339(std::string& out, const Rfc3339Time& t, Rfc3339Style style) {
  const int64_t local = t.unix + t.offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), mo, d,
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                        static_cast<int>(secs % 60));
  out.append(buf, static_cast<size_t>(n));
  if (style.fraction == Rfc3339Style::Fraction::kMillis) {
    std::snprintf(buf, sizeof buf, ".%03d", t.nanos / 1000000);
    out += buf;
  } else if (style.fraction == Rfc3339Style::Fraction::kTrimmedNanos && t.nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    while (n > 1 && buf[n - 1] == '0') --n;
    // For 100000000 nanoseconds the nine digits are cut back to ".1".
    out.append(buf, static_cast<size_t>(n));
  }
  if (t.offset == 0) {
    out += 'Z';
    return;
  }
  const int off = t.offset < 0 ? -t.offset : t.offset;
  std::snprintf(buf, sizeof buf, style.zone_colon ? "%c%02d:%02d" : "%c%02d%02d", t.offset < 0 ? '-' : '+',
                off / 3600, off / 60 % 60);
  out += buf;
}

std::string FormatRfc3339(const Rfc3339Time& t, Rfc3339Style style) {
  std::string out;
  AppendRfc3339(out, t, style);
  return out;
}

Result<Rfc3339Time> ParseRfc3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(s) + "\" as RFC 3339: malformed time"); };
  auto digits = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The shortest valid text is 19 characters plus "Z". Testing the length first keeps the indexing
  // after it in bounds.
  if (s.size() < 20 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction to nanoseconds: ".1" is read as 1 and becomes 100000000.
    for (size_t k = pos - start; k < 9; ++k) frac *= 10;
    nanos = static_cast<int32_t>(frac);
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    int64_t oh, om;
    if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !digits(pos + 1, 2, oh) ||
        s[pos + 3] != ':' || !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1));
    pos += 6;
  }
  if (pos != s.size()) return bad();
  Rfc3339Time t;
  // The fields are wall-clock time, so the offset is taken off: 15:04:05-07:00 is 22:04:05 UTC.
  t.unix = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 +
           se - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

int32_t LocalOffset(int64_t unix) {
  const time_t tt = static_cast<time_t>(unix);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace base
