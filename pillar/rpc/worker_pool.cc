#include "pillar/rpc/worker_pool_internal.h"

#include <utility>

namespace pillar::rpc {

WorkerPool::WorkerPool(size_t min_idle, size_t eager_threads, std::chrono::milliseconds idle_timeout,
                       std::chrono::microseconds spawn_delay)
    : min_idle_(min_idle), eager_threads_(eager_threads), idle_timeout_(idle_timeout), spawn_delay_(spawn_delay) {}

WorkerPool::~WorkerPool() {
  std::list<std::jthread> threads;
  base::TimerHandle timer;
  {
    base::MutexLock lock(&mu_);
    timer = std::move(spawn_timer_);
  }
  // Outside the lock: cancelling waits for a running timer callback, which takes the lock.
  timer.Cancel();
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
  auto now = std::chrono::steady_clock::now();
  tasks_.push_back(Task{.posted = now, .fn = std::move(task)});
  ReapLocked(reaped);
  if (idle_ >= tasks_.size()) {
    work_.Signal();
    return;
  }
  if (threads_.size() < eager_threads_) {
    SpawnLocked();
    return;
  }
  if (!timer_armed_) ArmTimerLocked(now + spawn_delay_);
  // `reaped` is joined after the lock is released, at the end of this scope: the lock's destructor runs
  // first because it was declared later.
}

void WorkerPool::SpawnLocked() {
  threads_.emplace_front();
  auto it = threads_.begin();
  *it = std::jthread([this, it] { Loop(it); });
}

void WorkerPool::ArmTimerLocked(std::chrono::steady_clock::time_point when) {
  timer_armed_ = true;
  // Replacing the handle of a timer that fired may wait for its callback to return, which happens without
  // the lock held here: the callback is done with the lock once it disarmed.
  spawn_timer_ = base::ScheduleAt(when, [this] { OnSpawnTimer(); });
}

void WorkerPool::OnSpawnTimer() {
  base::MutexLock lock(&mu_);
  timer_armed_ = false;
  if (stopping_) return;
  auto stale_before = std::chrono::steady_clock::now() - spawn_delay_;
  size_t stale = 0;
  while (stale < tasks_.size() && tasks_[stale].posted <= stale_before) ++stale;
  for (size_t waiting = stale; waiting > idle_; --waiting) SpawnLocked();
  // Tasks posted since are checked when they, too, have waited long enough.
  if (stale < tasks_.size()) ArmTimerLocked(tasks_[stale].posted + spawn_delay_);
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
      auto task = std::move(tasks_.front().fn);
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
