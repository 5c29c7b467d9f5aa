#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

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

// The voluntary context switches of the process's thread named `name` so far; -1 when there is none.
long VoluntarySwitches(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (!std::getline(comm, got) || got != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    }
  }
  return -1;
}

TEST(TimerTest, TimersCancelledBeforeTheyAreDueWakeNoThreadAndASoonerOneStillRunsOnTime) {
  // As every request with a time-out does: a timer set, and cancelled long before it is due.
  (void)ScheduleAt(std::chrono::steady_clock::now() + 1h, [] {});
  // The thread names itself once it runs.
  long before = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       (before = VoluntarySwitches("timer")) < 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(before, 0);
  // Settled: asleep until the hour is out.
  std::this_thread::sleep_for(10ms);
  before = VoluntarySwitches("timer");
  constexpr int kTimers = 200;
  for (int i = 0; i < kTimers; ++i) {
    TimerHandle t = ScheduleAt(std::chrono::steady_clock::now() + 1h, [] {});
    // The request's own time, in which a thread woken for the timer would run.
    std::this_thread::sleep_for(200us);
    EXPECT_TRUE(t.Cancel());
  }
  EXPECT_LT(VoluntarySwitches("timer") - before, kTimers / 10);

  // The thread sleeps until a time an hour away: one due sooner wakes it.
  TimerHandle later = ScheduleAt(std::chrono::steady_clock::now() + 1h, [] {});
  std::promise<void> ran;
  const auto start = std::chrono::steady_clock::now();
  TimerHandle sooner = ScheduleAt(start + 20ms, [&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace base
