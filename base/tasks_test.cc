#include "base/tasks.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/scope_guard.h"
#include "base/threads_for_test.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using tasks_internal::IdleThreadsForTest;
using tasks_internal::SetIdleTimeoutForTest;

// Waits until `want` task threads are idle; a thread that finished its task lists itself a moment after
// the group saw it return, and nothing signals that.
void WaitForIdleThreads(int want) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (IdleThreadsForTest() != want && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(IdleThreadsForTest(), want);
}

// How many of the threads with these kernel ids the process still has.
int ListedForTest(const std::set<pid_t>& tids) {
  int n = 0;
  for (pid_t tid : tids) n += std::filesystem::exists("/proc/self/task/" + std::to_string(tid)) ? 1 : 0;
  return n;
}

// Waits until `want` of these threads are left or a generous deadline passes; returns the last count. An
// exiting thread stays listed for a moment after it is done with everything a test can watch.
int WaitForListedForTest(const std::set<pid_t>& tids, int want) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  int n = ListedForTest(tids);
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    n = ListedForTest(tids);
  }
  return n;
}

// Makes every task thread exit once its task (from an earlier test) is done, so that a test starts from none.
void DrainIdleThreads() {
  const auto restore = SetIdleTimeoutForTest(0s);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (tasks_internal::ThreadsForTest() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  SetIdleTimeoutForTest(restore);
  ASSERT_EQ(tasks_internal::ThreadsForTest(), 0);
}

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
  // The group's threads go once they have been idle a little while.
  const auto restore = SetIdleTimeoutForTest(20ms);
  ScopeGuard restore_timeout([&] { SetIdleTimeoutForTest(restore); });
  const int before = CountThreadsForTest();
  Mutex mu;
  std::set<pid_t> tids;
  {
    TaskGroup group(Context::Background());
    std::latch all_running(8);
    for (int i = 0; i < 8; ++i) {
      group.Go([&](const Context& ctx) -> Result<void> {
        {
          MutexLock lock(&mu);
          tids.insert(gettid());
        }
        all_running.count_down();
        return Sleep(ctx, 1h);
      });
    }
    all_running.wait();
    EXPECT_EQ(ListedForTest(tids), 8);
    EXPECT_LE(CountThreadsForTest(), before + 8);
    group.Cancel();
    auto result = group.Wait();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(Is(result.error(), kCanceled));
  }
  EXPECT_EQ(WaitForListedForTest(tids, 0), 0);
  EXPECT_LE(CountThreadsForTest(), before);
}

TEST(TaskGroupTest, ALaterTaskRunsOnTheThreadOfAFinishedOne) {
  DrainIdleThreads();
  const auto restore = SetIdleTimeoutForTest(1h);
  ScopeGuard restore_timeout([&] { SetIdleTimeoutForTest(restore); });
  // Kernel thread ids: a `std::thread::id` is the address of the thread's control block, which the C library
  // hands to the next thread it starts, so equal ids would not show that a thread was kept.
  auto run_one = [] {
    std::atomic<pid_t> tid{0};
    TaskGroup group(Context::Background());
    group.Go([&]() -> Result<void> {
      tid = gettid();
      return Ok();
    });
    EXPECT_TRUE(group.Wait().has_value());
    return tid.load();
  };
  const pid_t first = run_one();
  ASSERT_NE(first, 0);
  WaitForIdleThreads(1);
  EXPECT_EQ(run_one(), first);
  WaitForIdleThreads(1);
  EXPECT_EQ(run_one(), first);
}

TEST(TaskGroupTest, TasksThatWaitForEachOtherEachGetAThreadAndFewStayIdle) {
  DrainIdleThreads();
  const auto restore = SetIdleTimeoutForTest(1h);
  ScopeGuard restore_timeout([&] { SetIdleTimeoutForTest(restore); });
  constexpr int kTasks = 2 * tasks_internal::kMaxIdleThreads + 8;
  for (int round = 0; round < 2; ++round) {
    // The second round finds idle threads from the first and still needs more than it finds.
    std::latch all_there(kTasks);
    Mutex mu;
    std::set<pid_t> tids;
    TaskGroup group(Context::Background());
    for (int i = 0; i < kTasks; ++i) {
      group.Go([&]() -> Result<void> {
        {
          MutexLock lock(&mu);
          tids.insert(gettid());
        }
        // Returns only once every task runs: none may wait for another to give its thread back.
        all_there.arrive_and_wait();
        return Ok();
      });
    }
    auto waited = AsyncForTest([&] { return group.Wait(); });
    ASSERT_EQ(waited.wait_for(60s), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(waited.get().has_value());
    EXPECT_EQ(tids.size(), static_cast<size_t>(kTasks)) << "round " << round;
    // Those beyond the cap exit; the rest wait for work.
    EXPECT_EQ(WaitForListedForTest(tids, tasks_internal::kMaxIdleThreads), tasks_internal::kMaxIdleThreads)
        << "round " << round;
    WaitForIdleThreads(tasks_internal::kMaxIdleThreads);
    EXPECT_EQ(tasks_internal::ThreadsForTest(), tasks_internal::kMaxIdleThreads);
  }
}

TEST(TaskGroupTest, AReusedThreadTakesTheStartersSignalMask) {
  DrainIdleThreads();
  const auto restore = SetIdleTimeoutForTest(1h);
  ScopeGuard restore_timeout([&] { SetIdleTimeoutForTest(restore); });
  auto blocked_in_task = [](std::function<void()> in_task) {
    struct Seen {
      pid_t tid = 0;
      bool usr1 = false;
      bool usr2 = false;
    } seen;
    TaskGroup group(Context::Background());
    group.Go([&]() -> Result<void> {
      sigset_t mask;
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      seen = {gettid(), sigismember(&mask, SIGUSR1) == 1, sigismember(&mask, SIGUSR2) == 1};
      in_task();
      return Ok();
    });
    EXPECT_TRUE(group.Wait().has_value());
    return seen;
  };
  // A task that blocks a signal and leaves it blocked.
  auto first = blocked_in_task([] {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  });
  EXPECT_FALSE(first.usr1);
  WaitForIdleThreads(1);
  // The next task runs on the same thread, started from a thread that blocks another signal.
  sigset_t usr2, old;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &old);
  auto second = blocked_in_task([] {});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(second.tid, first.tid);
  EXPECT_FALSE(second.usr1);
  EXPECT_TRUE(second.usr2);
}

TEST(TaskGroupTest, AForkedChildRunsTasks) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer stops a child that starts threads after a multi-threaded parent forked";
#else
  // Idle threads in the parent, which the child does not have.
  {
    TaskGroup group(Context::Background());
    for (int i = 0; i < 4; ++i) group.Go([]() -> Result<void> { return Ok(); });
    ASSERT_TRUE(group.Wait().has_value());
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> ran{0};
    TaskGroup group(Context::Background());
    for (int i = 0; i < 4; ++i) {
      group.Go([&]() -> Result<void> {
        ++ran;
        return Ok();
      });
    }
    const bool ok = group.Wait().has_value() && ran.load() == 4;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       (done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child's tasks did not finish";
  }
  ASSERT_EQ(done, pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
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
