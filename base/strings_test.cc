/*
 * Checks quoting, duration formatting and parsing, and number parsing, mostly through tables that
 * pair an input with its exact expected result. The table loops open a trace for the current row,
 * so a failure names its input. Two tests go beyond hand-picked rows: one quotes each of the 256
 * single bytes, the other feeds 20,000 generated texts to the duration parser. Because some tests
 * format a value and parse it back, a change to either `FormatDuration` or `ParseDuration` can
 * make them fail. The tests share only constants and may run in any order.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace base {
namespace {

using std::chrono::nanoseconds;

TEST(QuoteTest, EscapesLikeTheMessagesExpect) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello", R"("hello")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"single quote stays", "it's", R"("it's")"},
      {"letter escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"printable unicode", "h\u00e9llo \u263a \u4e16\u754c", "\"h\u00e9llo \u263a \u4e16\u754c\""},
      {"emoji", "\U0001F600", "\"\U0001F600\""},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"soft hyphen", "\u00ad", R"("\u00ad")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"byte order mark", "\ufeff", R"("\ufeff")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"tag character", "\U000E0001", R"("\U000e0001")"},
      {"last code point", "\U0010FFFF", R"("\U0010ffff")"},
      {"replacement character is printable", "\ufffd", "\"\ufffd\""},
      {"invalid byte", "\xff", R"("\xff")"},
      {"truncated sequence", "a\xc3", R"("a\xc3")"},
      {"overlong form", "\xc0\x80", R"("\xc0\x80")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"invalid then valid", "\xe2\x98x\u263a", "\"\\xe2\\x98x\u263a\""},
      {"mixed", "\"Fran & Freddie's Diner\t\u263a\"", "\"\\\"Fran & Freddie's Diner\\t\u263a\\\"\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(QuoteTest, IsPrintBoundaries) {
  struct Case {
    char32_t r;
    bool want;
  };
  // Pairs neighbours on both sides of a boundary, such as U+00A0 and U+00A1. U+0020 is the only
  // space expected to print; U+00A0 and U+3000 are not. The surrogate 0xD800 and the value
  // 0x110000 can only be tested by calling `IsPrint` directly, as `Quote` rejects their encodings
  // before asking.
  const Case kCases[] = {
      {U' ', true},       {U'~', true},      {0x7F, false},    {0xA0, false},    {0xA1, true},
      {0xAD, false},      {0x0378, false},   {0x3000, false},  {0xD800, false},  {0xFFFD, true},
      {0xFFFE, false},    {0x1F600, true},   {0x10FFFF, false}, {0x110000, false}, {0x20000, true},
  };
  for (const Case& c : kCases) {
    // The cast makes the trace show the code point as a number.
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsPrint(c.r), c.want);
  }
}

// `kMin` is one minute, while `kMinValue` is the smallest duration; `kMax` is the largest.
constexpr nanoseconds kNs(1);
constexpr nanoseconds kUs = std::chrono::microseconds(1);
constexpr nanoseconds kMs = std::chrono::milliseconds(1);
constexpr nanoseconds kS = std::chrono::seconds(1);
constexpr nanoseconds kMin = std::chrono::minutes(1);
constexpr nanoseconds kH = std::chrono::hours(1);
constexpr nanoseconds kMax = nanoseconds::max();
constexpr nanoseconds kMinValue = nanoseconds::min();

TEST(FormatDurationTest, Forms) {
  struct Case {
    std::string_view want;
    nanoseconds d;
  };
  // The rows sit on the unit boundaries: 999 ns against 1 µs, and one nanosecond below a second
  // against 1 s. The last two are the int64_t limits: 9223372036 whole seconds are 2562047 h, 47
  // min and 16 s, and the smallest value ends in 808 instead of 807.
  const Case kCases[] = {
      {"0s", nanoseconds(0)},
      {"1ns", kNs},
      {"999ns", 999 * kNs},
      {"1\u00b5s", kUs},
      {"1.1\u00b5s", 1100 * kNs},
      {"1.5\u00b5s", 1500 * kNs},
      {"1ms", kMs},
      {"2.2ms", 2200 * kUs},
      {"999.999999ms", kS - kNs},
      {"1s", kS},
      {"3.3s", 3300 * kMs},
      {"1.5s", 1500 * kMs},
      {"1m0s", kMin},
      {"1m30s", kMin + 30 * kS},
      {"4m5.001s", 4 * kMin + 5001 * kMs},
      {"2h0m0s", 2 * kH},
      {"5h6m7.001s", 5 * kH + 6 * kMin + 7001 * kMs},
      {"8m0.000000001s", 8 * kMin + kNs},
      {"24h0m1s", 24 * kH + kS},
      {"-1s", -kS},
      {"-1.5\u00b5s", -1500 * kNs},
      {"-2h3m4s", -(2 * kH + 3 * kMin + 4 * kS)},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMinValue},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(ParseDurationTest, Accepts) {
  struct Case {
    std::string_view in;
    nanoseconds want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row fails if integer parts
  // ever go through floating point. The fractions with about twenty digits reach the point where
  // `LeadingFraction` drops digits. The rows near 9223372036854775807 reach the limits in one
  // number, through a fraction, and as a sum of units.
  const Case kCases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"5s", 5 * kS},
      {"1478s", 1478 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"5.0s", 5 * kS},
      {"5.6s", 5 * kS + 600 * kMs},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"1.004s", kS + 4 * kMs},
      {"1.0040s", kS + 4 * kMs},
      {"100.00100s", 100 * kS + kMs},
      {"10ns", 10 * kNs},
      {"11us", 11 * kUs},
      {"12\u00b5s", 12 * kUs},
      {"12\u03bcs", 12 * kUs},
      {"13ms", 13 * kMs},
      {"15m", 15 * kMin},
      {"16h", 16 * kH},
      {"3h30m", 3 * kH + 30 * kMin},
      {"1m30s", kMin + 30 * kS},
      {"10.5s4m", 4 * kMin + 10 * kS + 500 * kMs},
      {"-2m3.4s", -(2 * kMin + 3 * kS + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kH + 2 * kMin + 3 * kS + 4 * kMs + 5 * kUs + 6 * kNs},
      {"39h9m14.425s", 39 * kH + 9 * kMin + 14 * kS + 425 * kMs},
      {"52763797000ns", 52763797000 * kNs},
      {"0.3333333333333333333h", 20 * kMin},
      {"9007199254740993ns", ((int64_t{1} << 53) + 1) * kNs},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMinValue},
      {"-9223372036854775.808us", kMinValue},
      {"-9223372036s854ms775us808ns", kMinValue},
      {"0.100000000000000000000h", 6 * kMin},
      {"0.830103483285477580700h", 49 * kMin + 48 * kS + 372539827 * kNs},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    // A failed ASSERT leaves the whole test, so the value is not read from a failed result, but
    // the rows after it are not run either.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Compares plain counts, so a mismatch is reported in nanoseconds.
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDurationTest, Rejects) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The messages are compared in full, so these rows also fix which of the three errors applies:
  // "." has no digits and is invalid, "3" lacks a unit, "1d" has an unknown one. "3000000h"
  // exceeds the 2562047 whole hours that fit. The literal "\xff" "ff" is split because a
  // hexadecimal escape would otherwise swallow the letters after it.
  const Case kCases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\ufffd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"\ufffd hello \ufffd world", R"(time: invalid duration "\xef\xbf\xbd hello \xef\xbf\xbd world")"},
      {"a\"b", R"(time: invalid duration "a\"b")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    // The streamed message is evaluated only when the assertion fails, which is when `got` does
    // hold a value to print.
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ParseDurationTest, ReadsWhatFormatWrites) {
  // Includes both limits, and values whose only fraction digit is the last one, such as 3 h plus 1
  // ns, where losing a single nanosecond shows.
  const nanoseconds kCases[] = {nanoseconds(0), kNs,       1500 * kNs,  kMs + kNs,
                                kMin + 30 * kS, 2 * kH,    -kS,         24 * kH + kS,
                                kMax,           kMinValue, 3 * kH + kNs, -(999 * kMs)};
  for (nanoseconds d : kCases) {
    SCOPED_TRACE(d.count());
    auto text = FormatDuration(d);
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Text();
    EXPECT_EQ(back->count(), d.count()) << text;
  }
}

TEST(QuoteTest, EverySingleByte) {
  // What each byte alone becomes, spelled out independently of the code under test.
  constexpr char kHex[] = "0123456789abcdef";
  // The counter is an int because a `char` could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    std::string want;
    switch (b) {
      case '\a': want = "\\a"; break;
      case '\b': want = "\\b"; break;
      case '\f': want = "\\f"; break;
      case '\n': want = "\\n"; break;
      case '\r': want = "\\r"; break;
      case '\t': want = "\\t"; break;
      case '\v': want = "\\v"; break;
      case '"': want = "\\\""; break;
      case '\\': want = "\\\\"; break;
      default:
        // The quote and the backslash are printable as well, but the cases above have already
        // taken them. Bytes from 0x80 up are not valid UTF-8 on their own, so they are expected in
        // \x form like the controls.
        if (b >= 0x20 && b < 0x7F) {
          want = std::string(1, static_cast<char>(b));
        } else {
          // The high four bits pick the first digit and the low four the second: 0x85 gives "85".
          want = std::string("\\x") + kHex[b >> 4] + kHex[b & 15];
        }
    }
    EXPECT_EQ(Quote(std::string(1, static_cast<char>(b))), "\"" + want + "\"");
  }
}

TEST(ParseDurationTest, ArbitraryInputNeverCrashesAndRoundTrips) {
  // Texts over the alphabet durations are written in, plus a few strangers.
  const std::string kAlphabet = "0123456789.+-nsu\u00b5mh x\xff";
  // A fixed seed repeats the same texts on each run, so a failure can be reproduced. The standard
  // fixes the output of mt19937, and taking remainders avoids the library's distributions, whose
  // results may differ between implementations.
  std::mt19937 rng(20240611);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    size_t len = rng() % 12;
    for (size_t j = 0; j < len; ++j) text.push_back(kAlphabet[rng() % kAlphabet.size()]);
    auto d = ParseDuration(text);
    if (!d) {
      // A refused text is still checked: its error must carry the prefix shared by the parser's
      // messages.
      EXPECT_TRUE(d.error().Text().starts_with("time: ")) << d.error().Text();
      continue;
    }
    ++parsed;
    // Compares values and not texts, since several spellings mean the same duration: "60s" is
    // written back as "1m0s".
    auto back = ParseDuration(FormatDuration(*d));
    ASSERT_TRUE(back.has_value()) << text << " -> " << FormatDuration(*d);
    EXPECT_EQ(back->count(), d->count()) << text;
  }
  // Keeps the test from passing emptily: if nearly every text were refused, the round trip would
  // hardly be exercised.
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// A null `err` marks a row that must succeed; otherwise `want` is ignored and `err` points to the
// expected reason. The table separates a misplaced separator ("1_000" without a prefix) from an
// allowed one ("0x_1_0"), and the largest magnitudes from those one beyond them, where
// 9223372036854775808 is valid only with a minus sign.
TEST(ParseNumberTest, IntegersWithBasePrefixes) {
  struct Case {
    std::string_view in;
    int64_t want;
    const Error* err;
  };
  const Case kCases[] = {
      {"0", 0, nullptr},           {"42", 42, nullptr},        {"-42", -42, nullptr},
      {"+7", 7, nullptr},          {"0x1F", 31, nullptr},      {"0X1f", 31, nullptr},
      {"010", 8, nullptr},         {"0o17", 15, nullptr},      {"0b101", 5, nullptr},
      {"0x_1_0", 16, nullptr},     {"1_000", 0, &kErrSyntax},  {"", 0, &kErrSyntax},
      {"08", 0, &kErrSyntax},      {"12a", 0, &kErrSyntax},    {" 1", 0, &kErrSyntax},
      {"0x", 0, &kErrSyntax},      {"-", 0, &kErrSyntax},      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},            {"9223372036854775808", 0, &kErrRange},
      {"99999999999999999999999", 0, &kErrRange},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<int64_t> r = ParseInt(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), *c.err)) << r.error().Text();
    }
  }
  // The largest unsigned value has no int64_t counterpart, so it shows that `ParseUint` does not
  // apply the signed limit.
  EXPECT_EQ(ParseUint("18446744073709551615").value(), UINT64_MAX);
  EXPECT_FALSE(ParseUint("-1").has_value());
}

TEST(ParseNumberTest, BoolsAndFloats) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t).value(), true) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f).value(), false) << f;
  // "tRUE" shows that only the listed spellings count and case is not folded; " true" shows that
  // spaces are not trimmed.
  for (std::string_view bad : {"", "yes", "tRUE", " true"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
  EXPECT_DOUBLE_EQ(ParseFloat("0.1").value(), 0.1);
  EXPECT_DOUBLE_EQ(ParseFloat("10").value(), 10);
  // `strtod` alone would skip the space and accept this text.
  EXPECT_FALSE(ParseFloat(" 1").has_value());
  EXPECT_FALSE(ParseFloat("1x").has_value());
  // Too large for a double, so this must be a range error and not infinity. The text itself is
  // well formed, which rules out the syntax error.
  EXPECT_TRUE(Is(ParseFloat("1e999").error(), kErrRange));
}

}  // namespace
}  // namespace base
