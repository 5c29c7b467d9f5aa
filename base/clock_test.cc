/*
 * Checks the real clock's ordering and identity, then moves a fake clock both ways.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, RealClockMovesForward) {
  const SteadyTime a = Clock::Real().Now();
  const SteadyTime b = Clock::Real().Now();
  // Two reads within one tick may be equal.
  EXPECT_LE(a, b);
  EXPECT_EQ(&Clock::Real(), &Clock::Real());
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock clock;
  const SteadyTime start = clock.Now();
  EXPECT_GT(start - SteadyTime(), 24h) << "times before now exist";
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now() - start, 1500ms);
  // Set accepts an earlier time: this undoes the 1500ms advance.
  clock.Set(start);
  EXPECT_EQ(clock.Now(), start);
}

}  // namespace
}  // namespace base
