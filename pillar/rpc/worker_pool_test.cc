#include "pillar/rpc/worker_pool_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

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
    pool.Post([&] {
      all_running.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
  EXPECT_GE(pool.ThreadCount(), static_cast<size_t>(kTasks));
}

TEST(WorkerPoolTest, DestructorWaitsForPostedTasks) {
  std::atomic<int> ran = 0;
  {
    WorkerPool pool(/*min_idle=*/0, /*eager_threads=*/4, /*idle_timeout=*/1s, /*spawn_delay=*/1ms);
    for (int i = 0; i < 100; ++i) pool.Post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace pillar::rpc
