#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/context.h"
#include "base/mutex.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, ASlowCallbackDelaysNoOtherDeadline) {
  Mutex mu;
  CondVar cv;
  bool release = false;
  std::atomic<bool> slow_running{false};
  // Misbehaves: blocks until the test lets it go.
  TimerHandle slow = ScheduleAt(std::chrono::steady_clock::now(), [&] {
    slow_running = true;
    MutexLock lock(&mu);
    cv.WaitUntil(lock, std::chrono::steady_clock::now() + 60s, [&] { return release; });
  });
  while (!slow_running.load()) std::this_thread::yield();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.WaitUntil(std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
  {
    MutexLock lock(&mu);
    release = true;
  }
  cv.SignalAll();
  cancel();
}

TEST(TimerTest, CancelledTimersNeverRunAndCancelWaitsForARunningOne) {
  std::atomic<int> runs{0};
  TimerHandle never = ScheduleAt(std::chrono::steady_clock::now() + 1h, [&] { ++runs; });
  EXPECT_TRUE(never.Cancel());
  EXPECT_FALSE(never.Cancel());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  TimerHandle running = ScheduleAt(std::chrono::steady_clock::now(), [&] {
    started = true;
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  while (!started.load()) std::this_thread::yield();
  EXPECT_FALSE(running.Cancel());
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace base
