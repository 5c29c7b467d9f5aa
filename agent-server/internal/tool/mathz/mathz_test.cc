#include "agent-server/internal/tool/mathz/mathz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace agent_server::tool::mathz {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(DurationWithJitterTest, StaysInRange) {
  Rand r(1);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const nanoseconds d = r.DurationWithJitter(60s, 5);
    ASSERT_GE(d, 57s);
    ASSERT_LT(d, 63s);
    seen.insert(d.count());
  }
  EXPECT_GT(seen.size(), 1000u) << "the values spread over the range";
}

TEST(DurationWithJitterTest, EmptyRangesReturnTheDurationUnchanged) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string_view name;
    int64_t d;
    int64_t percent;
  };
  const Case kCases[] = {
      {"one_ns", 1, 5}, {"nineteen_ns", 19, 5}, {"zero", 0, 5}, {"negative", -60'000'000'000, 5},
      {"zero_percent", 60'000'000'000, 0},     {"negative_percent", 60'000'000'000, -5}, {"min", kMin, 5},
  };
  Rand r(2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.DurationWithJitter(nanoseconds(c.d), c.percent).count(), c.d);
  }
  // 20 ns is the smallest duration that gets jitter at 5 %: j = 1, so 19 or 20.
  for (int i = 0; i < 100; ++i) {
    const int64_t v = r.DurationWithJitter(20ns, 5).count();
    ASSERT_TRUE(v == 19 || v == 20) << v;
  }
  // Huge values saturate instead of overflowing.
  for (int i = 0; i < 100; ++i) {
    const int64_t v = r.DurationWithJitter(nanoseconds(kMax), 5).count();
    ASSERT_LE(v, kMax);
    ASSERT_GE(v, kMax - kMax / 20 - 1);
    ASSERT_GE(r.DurationWithJitter(nanoseconds(kMax / 2), 400).count(), 0);
  }
}

TEST(RandTest, Int63nBounds) {
  Rand r(3);
  EXPECT_EQ(r.Int63n(0), 0);
  EXPECT_EQ(r.Int63n(-7), 0);
  EXPECT_EQ(r.Int63n(1), 0);
  for (int i = 0; i < 1000; ++i) {
    const int64_t v = r.Int63n(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    ASSERT_GE(r.Int63(), 0);
    const double f = r.Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
}

TEST(ShuffleTest, PermutesEveryPositionAndReachesEveryOrder) {
  Rand r(4);
  std::set<std::vector<int>> orders;
  for (int round = 0; round < 600; ++round) {
    std::vector<int> items{0, 1, 2};
    r.Shuffle(static_cast<int64_t>(items.size()), [&](int64_t i, int64_t j) {
      ASSERT_LT(i, 3);
      ASSERT_LT(j, 3);
      std::swap(items[i], items[j]);
    });
    std::vector<int> sorted = items;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<int>{0, 1, 2}));
    orders.insert(items);
  }
  EXPECT_EQ(orders.size(), 6u);
  int calls = 0;
  r.Shuffle(0, [&](int64_t, int64_t) { ++calls; });
  r.Shuffle(1, [&](int64_t, int64_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(DefaultTest, ConcurrentUse) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        const auto d = DurationWithJitter(10s, 5);
        ASSERT_GE(d, 9500ms);
        ASSERT_LT(d, 10500ms);
        ASSERT_GE(Int63(), 0);
      }
    });
  }
}

}  // namespace
}  // namespace agent_server::tool::mathz
