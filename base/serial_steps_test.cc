#include "base/serial_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace base {
namespace {

// A chain of 100,000 steps whose operations all complete at once on the starting thread runs without
// nesting: the stack does not grow with the chain.
TEST(SerialStepsTest, StepsAskedForFromInsideAStepRunAfterItReturns) {
  SerialSteps steps;
  int depth = 0;
  int deepest = 0;
  int ran = 0;
  std::function<void()> step = [&] {
    deepest = std::max(deepest, ++depth);
    if (++ran < 100000) steps.Run(step);
    --depth;
  };
  steps.Run(step);
  EXPECT_EQ(ran, 100000);
  EXPECT_EQ(deepest, 1);
}

// A step asked for from another thread while one runs is run by the running loop, after the running step,
// never beside it.
TEST(SerialStepsTest, AStepAskedForFromAnotherThreadNeverRunsBesideTheRunningOne) {
  SerialSteps steps;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> ran{0};
  std::function<void()> step;
  step = [&] {
    if (running.fetch_add(1) != 0) overlapped = true;
    const int n = ++ran;
    if (n < 300) {
      // The next step is asked for from a thread of its own, as an operation completing elsewhere would.
      std::thread([&] { steps.Run(step); }).detach();
    }
    std::this_thread::yield();
    running.fetch_sub(1);
  };
  steps.Run(step);
  while (ran.load() < 300) std::this_thread::yield();
  // The last asking threads may still be leaving `Run`.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace base
