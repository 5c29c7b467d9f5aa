/*
 * Checks formatting against a table of known texts, reads back those in a form the parser accepts,
 * and then tries lenient and malformed input on the parser alone.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using Fraction = Rfc3339Style::Fraction;

TEST(Rfc3339Test, FormsAndReadsBack) {
  struct Case {
    Rfc3339Time t;
    Rfc3339Style style;
    std::string_view text;
  };
  // The rows with 1136239445 write one instant in three zones. The negative times test rounding
  // down before 1970, and 951782400 is a leap day in a year divisible by 400.
  const Case kCases[] = {
      {{0, 0, 0}, {}, "1970-01-01T00:00:00Z"},
      {{1136239445, 0, -7 * 3600}, {}, "2006-01-02T15:04:05-07:00"},
      {{1136239445, 999999999, 3600}, {}, "2006-01-02T23:04:05.999999999+01:00"},
      {{1136239445, 100000000, 0}, {}, "2006-01-02T22:04:05.1Z"},
      {{-1, 0, 0}, {}, "1969-12-31T23:59:59Z"},
      {{951782400, 0, 0}, {}, "2000-02-29T00:00:00Z"},
      {{-62135596800, 0, 0}, {}, "0001-01-01T00:00:00Z"},
      {{1136214245, 5000000, 19800}, {.fraction = Fraction::kMillis}, "2006-01-02T20:34:05.005+05:30"},
      {{1136214245, 0, 19800}, {.fraction = Fraction::kMillis, .zone_colon = false}, "2006-01-02T20:34:05.000+0530"},
      {{1136214245, 123456789, -3600}, {.fraction = Fraction::kNone, .zone_colon = false},
       "2006-01-02T14:04:05-0100"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatRfc3339(c.t, c.style), c.text);
    // Other styles cannot make the round trip: the parser requires the colon in an offset, and the
    // shorter fractions may lose digits.
    if (c.style.zone_colon && c.style.fraction == Fraction::kTrimmedNanos) {
      auto back = ParseRfc3339(c.text);
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_EQ(back->unix, c.t.unix);
      EXPECT_EQ(back->nanos, c.t.nanos);
      EXPECT_EQ(back->offset, c.t.offset);
    }
  }
}

TEST(Rfc3339Test, ReadsLowerCaseAndLongFractions) {
  // The tenth fraction digit must be read past without changing the nanoseconds.
  auto t = ParseRfc3339("2006-01-02t15:04:05.1234567891z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->unix, 1136214245);
  EXPECT_EQ(t->nanos, 123456789);
  EXPECT_EQ(t->offset, 0);
}

TEST(Rfc3339Test, RejectsMalformedTimes) {
  // "2006-01-02T15:04:05" fails for want of a zone, and "+24:00" because offset hours end at 23.
  for (std::string_view bad : {"", "2006-01-02", "2006-01-02T15:04:05", "2006-13-02T15:04:05Z",
                               "2006-01-02T24:00:00Z", "2006-01-02T15:04:05.Z", "2006-01-02T15:04:05+0700",
                               "2006-01-02T15:04:05+24:00", "2006-01-02T15:04:05Zjunk", "2006/01/02T15:04:05Z"}) {
    SCOPED_TRACE(bad);
    auto t = ParseRfc3339(bad);
    ASSERT_FALSE(t.has_value());
    // The message quotes the whole input, even when it is empty.
    EXPECT_EQ(t.error().Text(), "parsing time \"" + std::string(bad) + "\" as RFC 3339: malformed time");
  }
}

}  // namespace
}  // namespace base
