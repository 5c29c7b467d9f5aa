#include "pillar/rpc/worker_pool_internal.h"

#include <utility>

namespace pillar::rpc {

WorkerPool::WorkerPool(size_t min_idle, std::chrono::milliseconds idle_timeout)
    : min_idle_(min_idle), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::list<std::jthread> threads;
  {
    base::MutexLock lock(&mu_);
    stopping_ = true;
    work_.SignalAll();
    // Threads leave `threads_` themselves; joining happens outside the lock below.
    all_gone_.Wait(lock, [&] { return threads_.empty(); });
    threads.splice(threads.end(), finished_);
  }
  threads.clear();
}

void WorkerPool::Post(std::move_only_function<void()> task) {
  std::list<std::jthread> reaped;
  base::MutexLock lock(&mu_);
  tasks_.push_back(std::move(task));
  ReapLocked(reaped);
  if (idle_ >= tasks_.size()) {
    work_.Signal();
    return;
  }
  threads_.emplace_front();
  auto it = threads_.begin();
  *it = std::jthread([this, it] { Loop(it); });
  // `reaped` is joined after the lock is released, at the end of this scope: the lock's destructor runs
  // first because it was declared later.
}

size_t WorkerPool::ThreadCount() {
  base::MutexLock lock(&mu_);
  return threads_.size();
}

void WorkerPool::ReapLocked(std::list<std::jthread>& out) { out.splice(out.end(), finished_); }

void WorkerPool::Loop(std::list<std::jthread>::iterator self) {
  base::MutexLock lock(&mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.Native().unlock();
      task();
      task = nullptr;  // Whatever the task captured goes away outside the lock.
      lock.Native().lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = work_.WaitUntil(lock, std::chrono::steady_clock::now() + idle_timeout_,
                                [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woke && idle_ >= min_idle_) break;
  }
  finished_.splice(finished_.end(), threads_, self);
  if (threads_.empty()) all_gone_.SignalAll();
}

}  // namespace pillar::rpc
