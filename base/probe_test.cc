/*
 * Takes one recording past its capacity with marks from two threads, and places marks outside it
 * that must not appear.
 */
#include "base/probe.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace base::probe {
namespace {

TEST(ProbeTest, RecordsOnlyWhileStartedInTheOrderOfTimeAndUpToItsCapacity) {
  Here("before");
  Start(5);
  std::thread other([] { Here("other"); });
  // Joining before the next mark fixes which of the two times is earlier.
  other.join();
  Here("mine");
  // Two of the five slots are taken, so three of these marks fit and seven are dropped.
  for (int i = 0; i < 10; ++i) Here("beyond");
  std::vector<Mark> marks = Stop();
  Here("after");

  ASSERT_EQ(marks.size(), 5u);
  EXPECT_EQ(std::string_view(marks[0].point), "other");
  EXPECT_EQ(std::string_view(marks[1].point), "mine");
  EXPECT_NE(marks[0].thread, marks[1].thread);
  for (size_t i = 2; i < marks.size(); ++i) {
    EXPECT_EQ(std::string_view(marks[i].point), "beyond");
    EXPECT_EQ(marks[i].thread, marks[1].thread);
  }
  for (size_t i = 1; i < marks.size(); ++i) EXPECT_LE(marks[i - 1].ns, marks[i].ns);

  // A new recording starts empty.
  Start(5);
  EXPECT_TRUE(Stop().empty());
}

}  // namespace
}  // namespace base::probe
