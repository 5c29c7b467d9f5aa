#include "pillar/rpc/worker_pool.h"

#include <new>
#include <system_error>
#include <utility>

#include "base/memory_headroom.h"
#include "base/thread_name.h"

namespace pillar::rpc {

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(std::move(options)) {}

WorkerPool::WorkerPool(size_t min_idle, size_t eager_threads, std::chrono::milliseconds idle_timeout,
                       std::chrono::microseconds spawn_delay)
    : WorkerPool(WorkerPoolOptions{.min_idle = min_idle,
                                   .eager_threads = eager_threads,
                                   .idle_timeout = idle_timeout,
                                   .spawn_delay = spawn_delay}) {}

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

bool WorkerPool::Post(std::move_only_function<void()> task) {
  std::list<std::jthread> reaped;
  base::MutexLock lock(&mu_);
  ReapLocked(reaped);
  if (stopping_) return false;
  // A task an idle thread takes at once does not count against the queue.
  if (idle_ + starting_ <= tasks_.size() && tasks_.size() >= options_.max_queued) return false;
  auto now = std::chrono::steady_clock::now();
  try {
    tasks_.push_back(Task{.posted = now, .fn = std::move(task)});
  } catch (const std::bad_alloc&) {
    // Posted from gRPC's threads too, where an exception would end the process: refused like a full queue.
    return false;
  }
  if (idle_ + starting_ >= tasks_.size()) {
    work_.Signal();
    return true;
  }
  if (threads_.size() < options_.eager_threads && BelowCapLocked()) {
    if (!SpawnLocked() && threads_.empty()) {
      // No thread runs it, now or later: refuse rather than keep it for ever.
      tasks_.pop_back();
      return false;
    }
    return true;
  }
  if (!timer_armed_ && BelowCapLocked()) {
    try {
      ArmTimerLocked(now + options_.spawn_delay);
    } catch (const std::bad_alloc&) {
      // The threads there are work through the queue; the next post tries again.
      timer_armed_ = false;
    }
  }
  return true;
  // `reaped` is joined after the lock is released, at the end of this scope: the lock's destructor runs
  // first because it was declared later.
}

bool WorkerPool::SpawnLocked() {
  if (options_.may_start_thread && !options_.may_start_thread()) return false;
  // A thread takes its stack's worth of address space: while the process is short of it, the threads there
  // work through the queue.
  if (!threads_.empty() && base::MemoryHeadroom::Process().Short()) return false;
  try {
    threads_.emplace_front();
  } catch (const std::bad_alloc&) {
    return false;
  }
  auto it = threads_.begin();
  try {
    *it = std::jthread([this, it] { Loop(it); });
  } catch (const std::system_error&) {
    // Mostly no address space for the stack.
    base::MemoryHeadroom::Process().MarkShort();
    threads_.erase(it);
    return false;
  } catch (const std::bad_alloc&) {
    threads_.erase(it);
    return false;
  }
  ++starting_;
  return true;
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
  auto stale_before = std::chrono::steady_clock::now() - options_.spawn_delay;
  size_t stale = 0;
  while (stale < tasks_.size() && tasks_[stale].posted <= stale_before) ++stale;
  const size_t ready = idle_ + starting_;
  for (size_t wanted = stale > ready ? stale - ready : 0; wanted > 0 && BelowCapLocked(); --wanted) {
    // Out of threads: the ones there are work through the queue.
    if (!SpawnLocked()) break;
  }
  // Tasks posted since are checked when they, too, have waited long enough.
  if (stale < tasks_.size() && BelowCapLocked()) {
    ArmTimerLocked(tasks_[stale].posted + options_.spawn_delay);
  }
}

bool WorkerPool::TryEnter() {
  base::MutexLock lock(&mu_);
  // Queued tasks came first, and an idle thread would take one now: the slot is theirs.
  if (stopping_ || !tasks_.empty() || !BelowCapLocked()) return false;
  ++lent_;
  return true;
}

void WorkerPool::Leave() {
  base::MutexLock lock(&mu_);
  --lent_;
  // A task queued while the pool was at its cap may have this slot now.
  if (!stopping_ && tasks_.size() > idle_ + starting_ && BelowCapLocked()) (void)SpawnLocked();
}

size_t WorkerPool::ThreadCount() {
  base::MutexLock lock(&mu_);
  return threads_.size();
}

void WorkerPool::ReapLocked(std::list<std::jthread>& out) { out.splice(out.end(), finished_); }

void WorkerPool::Loop(std::list<std::jthread>::iterator self) {
  base::SetThreadName(options_.thread_name);
  base::MutexLock lock(&mu_);
  --starting_;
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
    bool woke = work_.WaitUntil(lock, std::chrono::steady_clock::now() + options_.idle_timeout,
                                [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woke && idle_ >= options_.min_idle) break;
  }
  finished_.splice(finished_.end(), threads_, self);
  if (threads_.empty()) all_gone_.SignalAll();
}

}  // namespace pillar::rpc
