#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/threads_for_test.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(SleepTest, SleepsForTheDuration) {
  auto start = std::chrono::steady_clock::now();
  auto done = Sleep(Context::Background(), 20ms);
  EXPECT_TRUE(done.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(Sleep(ctx, 0s).has_value());
  EXPECT_TRUE(Sleep(ctx, -1s).has_value());
  EXPECT_TRUE(SleepUntil(ctx, std::chrono::steady_clock::now() - 1s).has_value());
  cancel();
}

TEST(SleepTest, EndedContextFailsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  for (auto d : {0ns, std::chrono::nanoseconds(1), std::chrono::nanoseconds(1h)}) {
    auto done = Sleep(ctx, d);
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(Is(done.error(), kCanceled));
  }
}

TEST(SleepTest, WakesWhenTheContextEnds) {
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    auto sleeper = AsyncForTest([ctx = ctx] { return Sleep(ctx, 1h); });
    ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
    auto done = sleeper.get();
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(Is(done.error(), kDeadlineExceeded));
    cancel();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::latch started(1);
    auto sleeper = AsyncForTest([&, ctx = ctx] {
      started.count_down();
      return Sleep(ctx, 1h);
    });
    started.wait();
    cancel();
    ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
    auto done = sleeper.get();
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(Is(done.error(), kCanceled));
  }
}

TEST(SleepTest, DurationsNearTheMaximumSleepUntilTheContextEnds) {
  for (auto d : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() - 1ns}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    auto r = Sleep(ctx, d);
    ASSERT_FALSE(r.has_value()) << d.count();
    EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));
    cancel();
  }
}

TEST(TaskGroupTest, EveryConcurrentWaiterReturnsAfterTheTasks) {
  TaskGroup group(Context::Background());
  std::atomic<bool> released{false};
  std::atomic<bool> task_done{false};
  Mutex mu;
  CondVar cv;
  group.Go([&]() -> Result<void> {
    MutexLock lock(&mu);
    cv.Wait(lock, [&] { return released.load(); });
    task_done = true;
    return Ok();
  });
  std::atomic<int> entering{0};
  std::atomic<int> early{0};
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(AsyncForTest([&] {
      ++entering;
      EXPECT_TRUE(group.Wait().has_value());
      if (!task_done.load()) ++early;
    }));
  }
  while (entering.load() < 3) std::this_thread::yield();
  // Not synchronisation: only gives the waiters time to be inside `Wait`, which is what is checked.
  std::this_thread::sleep_for(50ms);
  {
    MutexLock lock(&mu);
    released = true;
  }
  cv.SignalAll();
  for (auto& w : waiters) ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(early.load(), 0);
}

TEST(TaskGroupTest, WaitReturnsOkWhenEveryTaskSucceeds) {
  std::atomic<int> ran{0};
  TaskGroup group(Context::Background());
  for (int i = 0; i < 8; ++i) {
    group.Go([&](const Context&) -> Result<void> {
      ++ran;
      return Ok();
    });
  }
  group.Go([&]() -> Result<void> {  // a task may ignore the context
    ++ran;
    return Ok();
  });
  EXPECT_TRUE(group.Wait().has_value());
  EXPECT_EQ(ran.load(), 9);
  // Waiting ends the group's context.
  EXPECT_TRUE(group.Ctx().Done());
}

TEST(TaskGroupTest, FirstFailureCancelsTheOthersAndIsReturned) {
  const Error boom("boom");
  std::atomic<bool> sibling_saw_cancel{false};
  TaskGroup group(Context::Background());
  group.Go([&](const Context& ctx) -> Result<void> {
    auto slept = Sleep(ctx, 1h);
    sibling_saw_cancel = !slept.has_value() && Is(slept.error(), kCanceled);
    return slept;
  });
  group.Go([&](const Context&) -> Result<void> { return Fail(boom); });
  auto waited = AsyncForTest([&] { return group.Wait(); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  auto result = waited.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().SameAs(boom));
  EXPECT_TRUE(sibling_saw_cancel.load());
  ASSERT_TRUE(group.Ctx().Cause().has_value());
  EXPECT_TRUE(group.Ctx().Cause()->SameAs(boom));
}

TEST(TaskGroupTest, ConcurrentFailuresReportExactlyOne) {
  constexpr int kTasks = 16;
  std::vector<Error> errors;
  for (int i = 0; i < kTasks; ++i) errors.emplace_back("task " + std::to_string(i));
  std::latch go(kTasks);
  TaskGroup group(Context::Background());
  for (int i = 0; i < kTasks; ++i) {
    group.Go([&, i]() -> Result<void> {
      go.arrive_and_wait();
      return Fail(errors[i]);
    });
  }
  auto result = group.Wait();
  ASSERT_FALSE(result.has_value());
  int matches = 0;
  for (const Error& e : errors) matches += result.error().SameAs(e) ? 1 : 0;
  EXPECT_EQ(matches, 1);
  EXPECT_TRUE(group.Ctx().Cause()->SameAs(result.error()));
}

TEST(TaskGroupTest, TasksStartedByTasksAreWaitedFor) {
  std::atomic<int> leaves{0};
  TaskGroup group(Context::Background());
  for (int i = 0; i < 4; ++i) {
    group.Go([&]() -> Result<void> {
      for (int j = 0; j < 4; ++j) {
        group.Go([&](const Context& ctx) -> Result<void> {
          // Finishes only after its parent task is gone, so `Wait` must pick it up late.
          auto slept = Sleep(ctx, 5ms);
          ++leaves;
          return slept;
        });
      }
      return Ok();
    });
  }
  EXPECT_TRUE(group.Wait().has_value());
  EXPECT_EQ(leaves.load(), 16);
}

TEST(TaskGroupTest, ParentEndEndsTheTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent);
  group.Go([](const Context& ctx) { return Sleep(ctx, 1h); });
  cancel();
  auto waited = AsyncForTest([&] { return group.Wait(); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  auto result = waited.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), kCanceled));
}

TEST(TaskGroupTest, DestructorCancelsAndJoins) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto destroyed = AsyncForTest([finished] {
    TaskGroup group(Context::Background());
    group.Go([finished](const Context& ctx) -> Result<void> {
      auto slept = Sleep(ctx, 1h);
      *finished = true;
      return slept;
    });
  });
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  // The task had returned by the time the destructor did.
  EXPECT_TRUE(finished->load());
}

TEST(TaskGroupTest, LeavesNoThreads) {
  // The shared timer thread starts with the first deadline; start it before counting.
  auto warm = WithTimeout(Context::Background(), 1ms);
  warm.first.Wait();
  const int before = CountThreadsForTest();
  {
    TaskGroup group(Context::Background());
    std::latch all_running(8);
    for (int i = 0; i < 8; ++i) {
      group.Go([&](const Context& ctx) -> Result<void> {
        all_running.count_down();
        return Sleep(ctx, 1h);
      });
    }
    all_running.wait();
    EXPECT_EQ(CountThreadsForTest(), before + 8);
    group.Cancel();
    auto result = group.Wait();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(Is(result.error(), kCanceled));
  }
  EXPECT_EQ(WaitForThreadCountForTest(before), before);
}

TEST(TaskGroupTest, TasksStartedAfterWaitSeeAnEndedContext) {
  TaskGroup group(Context::Background());
  ASSERT_TRUE(group.Wait().has_value());
  std::promise<bool> saw_end;
  group.Go([&](const Context& ctx) -> Result<void> {
    saw_end.set_value(ctx.Done());
    return Ok();
  });
  auto f = saw_end.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(group.Wait().has_value());
}

}  // namespace
}  // namespace base
