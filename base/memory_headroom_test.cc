#include "base/memory_headroom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace base {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Waits out the interval between two readings of the usage.
void NextReading() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

TEST(MemoryHeadroomTest, ShortOnlyWithinTheMarginOfTheLimit) {
  struct Case {
    size_t limit;
    size_t used;
    bool is_short;
  };
  const Case cases[] = {
      {0, 1000 * kMiB, false},           // no limit
      {1024 * kMiB, 100 * kMiB, false},  // an eighth of 1 GiB is the margin: 128 MiB
      {1024 * kMiB, 896 * kMiB, false},
      {1024 * kMiB, 897 * kMiB, true},
      {1024 * kMiB, 2048 * kMiB, true},
      {256 * kMiB, 208 * kMiB, false},  // at least 48 MiB
      {256 * kMiB, 209 * kMiB, true},
      {16 * 1024 * kMiB, 16 * 1024 * kMiB - 257 * kMiB, false},  // at most 256 MiB
      {16 * 1024 * kMiB, 16 * 1024 * kMiB - 255 * kMiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit / kMiB << " MiB, used " << c.used / kMiB << " MiB");
    MemoryHeadroom headroom(c.limit, [&c] { return c.used; });
    EXPECT_EQ(headroom.Short(), c.is_short);
  }
}

// The usage is read at most once a millisecond: between readings the last one holds. A failed allocation
// marks the process short at once, for a while whatever the readings say.
TEST(MemoryHeadroomTest, ReadsTheUsageAtMostOnceAMillisecond) {
  std::atomic<size_t> used{100 * kMiB};
  std::atomic<int> readings{0};
  MemoryHeadroom headroom(1024 * kMiB, [&] {
    readings.fetch_add(1);
    return used.load();
  });
  EXPECT_FALSE(headroom.Short());
  used = 1020 * kMiB;
  for (int i = 0; i < 1000; ++i) headroom.Short();
  EXPECT_LE(readings.load(), 3);
  NextReading();
  EXPECT_TRUE(headroom.Short());

  used = 100 * kMiB;
  NextReading();
  EXPECT_FALSE(headroom.Short());
  headroom.MarkShort();
  NextReading();
  EXPECT_TRUE(headroom.Short());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(headroom.Short());
}

TEST(MemoryHeadroomTest, TheProcessWithoutALimitIsNeverShort) {
  // The tests run without an address-space limit (the sanitizers need far more than any limit would give).
  if (MemoryHeadroom::Process().limit() != 0) GTEST_SKIP() << "this process has an address-space limit";
  EXPECT_FALSE(MemoryHeadroom::Process().Short());
  InstallMemoryReserve();
  EXPECT_FALSE(MemoryHeadroom::Process().Short());
}

}  // namespace
}  // namespace base
