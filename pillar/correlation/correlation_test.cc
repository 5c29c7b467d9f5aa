/*
 * Checks the context values and the ID generator. Fixed or failing random readers and a given time
 * make the ULID and fallback texts predictable, so those are compared exactly. Where IDs come from
 * the system's random source, the tests look at properties instead: length, alphabet, order and
 * uniqueness.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pillar/correlation/context.h"
#include "pillar/correlation/generator.h"

namespace pillar::correlation {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, ValuesUnderTheirOwnKeys) {
  base::Context bg = base::Context::Background();
  EXPECT_EQ(ExtractFromContext(bg), "");
  EXPECT_EQ(ExtractClientNameFromContext(bg), "");
  base::Context ctx = ContextWithClientName(ContextWithCorrelation(bg, "abc"), "varnel-ostrel");
  EXPECT_EQ(ExtractFromContext(ctx), "abc");
  EXPECT_EQ(ExtractClientNameFromContext(ctx), "varnel-ostrel");
  // A second ID set on a child context hides the first.
  EXPECT_EQ(ExtractFromContext(ContextWithCorrelation(ctx, "def")), "def");
}

TEST(GeneratorTest, EncodeReverseBase62) {
  struct Case {
    int64_t n;
    std::string_view want;
  };
  // 62 is 0 + 1 * 62, so with the low digit first it reads "01"; 61, 10 and 36 pin the last digit
  // and the starts of the two letter ranges.
  const Case kCases[] = {
      {0, "0"}, {1, "1"}, {61, "Z"}, {62, "01"}, {63, "11"}, {62 * 62, "001"}, {-1, ""}, {10, "a"}, {36, "A"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(EncodeReverseBase62(c.n), c.want);
  }
}

// A random source that hands out fixed bytes, so the texts are known.
UlidEntropy::RandomReader FixedBytes(uint8_t fill) {
  return [fill](std::span<uint8_t> out) -> base::Result<void> {
    for (uint8_t& b : out) b = fill;
    return base::Ok();
  };
}

TEST(GeneratorTest, UlidText) {
  struct Case {
    std::string_view name;
    uint64_t ms;
    uint8_t fill;
    std::string_view want;
  };
  // 26 characters hold 130 bits for a 128-bit value, so the first character never exceeds 7. The
  // first 10 characters are the time, the last 16 the random part.
  const Case kCases[] = {
      {"zero", 0, 0x00, "00000000000000000000000000"},
      {"max", (uint64_t{1} << 48) - 1, 0xFF, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      // 1 ms in the time part; the random part is all ones.
      {"one_ms", 1, 0xFF, "0000000001ZZZZZZZZZZZZZZZZ"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UlidEntropy e(FixedBytes(c.fill));
    auto u = e.Make(c.ms);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->String(), c.want);
  }
}

TEST(GeneratorTest, SameMillisecondIsMonotonic) {
  UlidEntropy e;
  auto a = e.Make(1700000000000);
  auto b = e.Make(1700000000000);
  ASSERT_TRUE(a && b);
  std::string sa = a->String(), sb = b->String();
  EXPECT_EQ(sa.size(), 26u);
  EXPECT_EQ(sa.substr(0, 10), sb.substr(0, 10));
  // Comparing the texts compares the values, since they have equal length and the alphabet rises
  // in ASCII order.
  EXPECT_LT(sa, sb);
}

TEST(GeneratorTest, FallbackForms) {
  auto now = std::chrono::system_clock::time_point(1700000000123456789ns);
  const std::string fallback = "E:" + EncodeReverseBase62(1700000000123456789);
  EXPECT_EQ(GeneratePseudorandomCorrelationID(now), fallback);

  // A failing random source.
  UlidEntropy failing([](std::span<uint8_t>) -> base::Result<void> { return base::Fail("no entropy"); });
  EXPECT_EQ(GenerateRandomCorrelationIDWithFallback(failing, now), fallback);

  // The random part overflows within one millisecond.
  UlidEntropy full(FixedBytes(0xFF));
  ASSERT_TRUE(full.Make(5).has_value());
  // All 80 random bits are already set, so even an increment of 1 has nowhere to carry; the next
  // millisecond draws afresh and works again.
  EXPECT_FALSE(full.Make(5).has_value());
  EXPECT_TRUE(full.Make(6).has_value());

  // A time beyond 48 bits of milliseconds.
  UlidEntropy e;
  EXPECT_FALSE(e.Make(uint64_t{1} << 48).has_value());
}

TEST(GeneratorTest, SafeRandomIDsAreUniqueAcrossThreads) {
  constexpr int kThreads = 8, kPerThread = 500;
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    // The inner scope joins the threads before `ids` is read. Each thread appends only to its own
    // vector, so no lock is needed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&ids, t] {
        for (int i = 0; i < kPerThread; ++i) ids[static_cast<size_t>(t)].push_back(SafeRandomID());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : ids) {
    for (const std::string& id : v) {
      EXPECT_EQ(id.size(), 26u);
      // This also rejects a fallback ID, which contains a colon.
      EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace pillar::correlation
