#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <list>
#include <thread>

#include "base/mutex.h"
#include "base/timer.h"

namespace pillar::rpc {

struct WorkerPoolOptions {
  // Idle threads kept beyond `idle_timeout`.
  size_t min_idle = 4;
  // Up to this many threads, a task that finds no idle thread gets a new one at once.
  size_t eager_threads = 16;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  // Beyond `eager_threads`, how long a task waits for a busy thread before it gets a new one.
  std::chrono::microseconds spawn_delay = std::chrono::milliseconds(1);
  // Never more threads than this; tasks beyond wait in the queue.
  size_t max_threads = 256;
  // Tasks waiting for a thread beyond this many are refused.
  size_t max_queued = 16384;
  // Consulted before each thread is made; false makes that creation fail, as the system's refusal does.
  // For tests.
  std::function<bool()> may_start_thread;
  // What the threads are called (at most 15 characters are kept).
  std::string thread_name = "rpc-handler";
};

// Threads for blocking work (the server's handlers, and services that run short blocking steps of otherwise
// waiting streams): one per task in flight up to a cap, made on demand and kept for reuse while
// idle. A thread idle for `idle_timeout` ends, down to `min_idle` idle threads.
//
// Up to `eager_threads`, a task that finds no idle thread gets a new one at once. Beyond that, new threads
// are made only for tasks still waiting after `spawn_delay`: a burst of short tasks (the start of many
// parked streams) is absorbed by the threads there are, while a long-running handler waits at most that
// long for a thread of its own, so no handler can starve another until the cap is reached. Threads being
// made count as idle: they are about to take a task.
//
// Thread-safe. The destructor waits until every accepted task has returned; tasks must end on their own
// (handlers end when their call's context does).
class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options);
  WorkerPool(size_t min_idle, size_t eager_threads, std::chrono::milliseconds idle_timeout,
             std::chrono::microseconds spawn_delay);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Never blocks. False when the task was refused (and dropped unrun): the queue is full, no thread could be
  // made to run it, or the pool is going away.
  [[nodiscard]] bool Post(std::move_only_function<void()> task);

  // Lends the calling thread one of the pool's slots, so that it runs a task of the pool's kind itself (the
  // thread that received a call runs it) instead of handing it to a pool thread: true when the pool could
  // have started a task at once within its cap and none waits in its queue. A lent slot counts as a thread
  // of the pool's until `Leave` gives it back.
  [[nodiscard]] bool TryEnter();
  void Leave();

  // Threads alive now (busy or idle).
  size_t ThreadCount();

 private:
  void Loop(std::list<std::jthread>::iterator self);
  void ReapLocked(std::list<std::jthread>& out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether a thread was made.
  bool SpawnLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ArmTimerLocked(std::chrono::steady_clock::time_point when) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The delayed check: a thread for every task that has waited `spawn_delay` (less the idle threads).
  void OnSpawnTimer();
  // Whether one more thread stays within the cap, lent slots counted.
  bool BelowCapLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return threads_.size() + lent_ < options_.max_threads;
  }

  const WorkerPoolOptions options_;
  base::Mutex mu_;
  base::CondVar work_;
  base::CondVar all_gone_;
  struct Task {
    std::chrono::steady_clock::time_point posted;
    std::move_only_function<void()> fn;
  };
  std::deque<Task> tasks_ ABSL_GUARDED_BY(mu_);
  size_t idle_ ABSL_GUARDED_BY(mu_) = 0;
  // Threads made that have not reached their loop yet.
  size_t starting_ ABSL_GUARDED_BY(mu_) = 0;
  // Slots lent to threads of other owners (`TryEnter`).
  size_t lent_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool timer_armed_ ABSL_GUARDED_BY(mu_) = false;
  base::TimerHandle spawn_timer_ ABSL_GUARDED_BY(mu_);
  // Threads that ended their loop, joined by the next `Post` or the destructor (a thread cannot join itself).
  std::list<std::jthread> finished_ ABSL_GUARDED_BY(mu_);
  // Last: the threads use everything above.
  std::list<std::jthread> threads_ ABSL_GUARDED_BY(mu_);
};

}  // namespace pillar::rpc
