// The RPC runtime out of memory. A binary of its own: it replaces the program's allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "pillar/rpc/worker_pool.h"
#include "tests/support/failing_allocator.h"

namespace pillar::rpc {
namespace {

using namespace std::chrono_literals;

// The pool is posted to from gRPC's threads, where an exception would end the process: a task that finds no
// memory, for its place in the queue or for a thread, is refused, and the pool serves again once memory is
// back.
TEST(OutOfMemoryTest, AWorkerPoolRefusesTasksItHasNoMemoryFor) {
  for (size_t every : {1, 2, 3}) {
    SCOPED_TRACE("every " + std::to_string(every) + "th allocation fails");
    WorkerPool pool(WorkerPoolOptions{.min_idle = 0, .eager_threads = 2, .max_threads = 2});
    std::atomic<int> ran{0};
    constexpr int kTasks = 50;
    int refused = 0;
    bool threw = false;
    testsupport::FailEveryNthOwnAllocation(every);
    for (int i = 0; i < kTasks; ++i) {
      try {
        if (!pool.Post([&ran] { ran.fetch_add(1); })) ++refused;
      } catch (...) {
        threw = true;
      }
    }
    const size_t failed = testsupport::FailedOwnAllocations();
    testsupport::FailEveryNthOwnAllocation(0);
    EXPECT_FALSE(threw);
    EXPECT_GT(failed, 0u);
    EXPECT_GT(refused, 0);
    // Every task taken runs.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (ran.load() < kTasks - refused && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ran.load(), kTasks - refused);
    ASSERT_TRUE(pool.Post([&ran] { ran.fetch_add(1); }));
    while (ran.load() < kTasks - refused + 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ran.load(), kTasks - refused + 1);
  }
}

}  // namespace
}  // namespace pillar::rpc
