#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "base/mutex.h"

namespace pillar::rpc {

// Threads for blocking handlers: one per task in flight, made on demand and kept for reuse while idle, so
// that a burst of short calls does not pay for a thread each and long-running handlers never wait for a free
// one. A thread idle for `idle_timeout` ends, down to `min_idle` idle threads.
//
// Thread-safe. The destructor waits until every posted task has returned; tasks must end on their own
// (handlers end when their call's context does).
class WorkerPool {
 public:
  WorkerPool(size_t min_idle, std::chrono::milliseconds idle_timeout);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Never blocks.
  void Post(std::move_only_function<void()> task);

  // Threads alive now (busy or idle).
  size_t ThreadCount();

 private:
  void Loop(std::list<std::jthread>::iterator self);
  void ReapLocked(std::list<std::jthread>& out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const size_t min_idle_;
  const std::chrono::milliseconds idle_timeout_;
  base::Mutex mu_;
  base::CondVar work_;
  base::CondVar all_gone_;
  std::deque<std::move_only_function<void()>> tasks_ ABSL_GUARDED_BY(mu_);
  size_t idle_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // Threads that ended their loop, joined by the next `Post` or the destructor (a thread cannot join itself).
  std::list<std::jthread> finished_ ABSL_GUARDED_BY(mu_);
  // Last: the threads use everything above.
  std::list<std::jthread> threads_ ABSL_GUARDED_BY(mu_);
};

}  // namespace pillar::rpc
