#include "pillar/rpc/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>

#include "tests/support/gate.h"

namespace pillar::rpc {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, TasksThatWaitForEachOtherAllGetThreads) {
  // Beyond the two eager threads, each task needs a thread made after the spawn delay; none may starve.
  constexpr int kTasks = 40;
  WorkerPool pool(/*min_idle=*/1, /*eager_threads=*/2, /*idle_timeout=*/1s, /*spawn_delay=*/1ms);
  std::latch all_running(kTasks);
  std::latch done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      all_running.arrive_and_wait();
      done.count_down();
    }));
  }
  done.wait();
  // One thread per task, not more: threads being made count as taking a task.
  EXPECT_EQ(pool.ThreadCount(), static_cast<size_t>(kTasks));
}

TEST(WorkerPoolTest, DestructorWaitsForPostedTasks) {
  std::atomic<int> ran = 0;
  {
    WorkerPool pool(/*min_idle=*/0, /*eager_threads=*/4, /*idle_timeout=*/1s, /*spawn_delay=*/1ms);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Post([&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 100);
}

// A task that blocks at `gate` until the test opens it.
std::move_only_function<void()> HeldTask(testsupport::Gate& gate) {
  return [&gate] { gate.Pass(); };
}

TEST(WorkerPoolTest, ThreadsAreCappedAndTheQueueIsBounded) {
  testsupport::Gate gate;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(WorkerPoolOptions{.eager_threads = 2, .spawn_delay = 100us, .max_threads = 3, .max_queued = 4});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Post(HeldTask(gate)));
    gate.WaitRunning(3);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(pool.Post([&] { ++ran; })) << i;
    EXPECT_FALSE(pool.Post([&] { ++ran; }));
    EXPECT_EQ(pool.ThreadCount(), 3u);
    gate.Open();
  }
  EXPECT_EQ(ran.load(), 4);
}

TEST(WorkerPoolTest, AFailedThreadCreationRefusesOnlyWhatNoThreadCanRun) {
  std::atomic<bool> may_start{false};
  std::atomic<int> ran{0};
  testsupport::Gate gate;
  {
    WorkerPool pool(WorkerPoolOptions{.eager_threads = 4, .may_start_thread = [&] { return may_start.load(); }});
    // No thread at all: the task is refused, not kept for ever and not a crash.
    EXPECT_FALSE(pool.Post([&] { ++ran; }));
    may_start = true;
    ASSERT_TRUE(pool.Post(HeldTask(gate)));
    gate.WaitRunning(1);
    may_start = false;
    // A thread exists: the task waits for it.
    EXPECT_TRUE(pool.Post([&] { ++ran; }));
    gate.Open();
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPoolTest, ALentSlotCountsAgainstTheCapUntilItIsGivenBack) {
  std::latch ran(1);
  WorkerPool pool(WorkerPoolOptions{.max_threads = 2, .max_queued = 1});
  ASSERT_TRUE(pool.TryEnter());
  ASSERT_TRUE(pool.TryEnter());
  // Both slots are lent: a third borrower is refused, and a task waits in the queue without a thread.
  EXPECT_FALSE(pool.TryEnter());
  ASSERT_TRUE(pool.Post([&] { ran.count_down(); }));
  EXPECT_FALSE(pool.Post([] {})) << "the queue holds one task";
  EXPECT_EQ(pool.ThreadCount(), 0u);
  pool.Leave();
  // The slot given back goes to the task that waited, not to the next borrower.
  EXPECT_FALSE(pool.TryEnter());
  ran.wait();
  pool.Leave();
}

}  // namespace
}  // namespace pillar::rpc
