#include "base/tasks.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>

#include "base/thread_name.h"

namespace base {

Result<void> Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  return SleepUntil(ctx, TimeAfter(d));
}

Result<void> SleepUntil(const Context& ctx, SteadyTime until) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (std::chrono::steady_clock::now() >= until) return Ok();
  if (ctx.WaitUntil(until)) return Fail(*ctx.Err());
  return Ok();
}

namespace {

using tasks_internal::kMaxIdleThreads;

// Starting a thread costs far more than a small task that runs on it (the proxied request's relay tasks),
// so threads that finish a task wait a while for the next one. Never destroyed: idle threads may still be
// waiting while the process exits, and must not race static destruction.
class ThreadCache {
 public:
  // `abandoned` is the cache a forked child inherited; kept only so that its memory stays reachable.
  explicit ThreadCache(ThreadCache* abandoned = nullptr) : abandoned_(abandoned) {}

  // Runs `job` on an idle thread, or on a new one when none is idle.
  Result<void> Run(std::move_only_function<void()> job) {
    // A new thread would inherit the starter's mask; a reused one is given it.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    {
      MutexLock lock(&mu_);
      if (!idle_.empty()) {
        // The most recently idle one: the others are left to time out when fewer are needed.
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->job = std::move(job);
        worker->mask = mask;
        // Under the lock: once it has the job the worker may run it and exit, taking its condition variable.
        worker->wake.Signal();
        return Ok();
      }
      ++threads_;
    }
    try {
      std::thread([this, job = std::move(job)]() mutable { Loop(std::move(job)); }).detach();
    } catch (const std::system_error& e) {
      MutexLock lock(&mu_);
      --threads_;
      return Fail(Error(std::string("start task: ") + e.what()));
    }
    return Ok();
  }

  int Idle() {
    MutexLock lock(&mu_);
    return static_cast<int>(idle_.size());
  }

  int Threads() {
    MutexLock lock(&mu_);
    return threads_;
  }

  std::chrono::nanoseconds SetIdleTimeout(std::chrono::nanoseconds timeout) {
    MutexLock lock(&mu_);
    auto previous = std::exchange(idle_timeout_, timeout);
    for (Worker* w : idle_) w->wake.Signal();
    return previous;
  }

 private:
  // An idle thread, on its own stack; listed in `idle_` while it waits.
  struct Worker {
    CondVar wake;
    std::move_only_function<void()> job;
    sigset_t mask;
  };

  void Loop(std::move_only_function<void()> job) {
    SetThreadName("task");
    Worker self;
    for (;;) {
      job();
      // What the job captured goes now, not when the next job comes.
      job = nullptr;
      MutexLock lock(&mu_);
      if (idle_.size() >= static_cast<size_t>(kMaxIdleThreads)) {
        --threads_;
        return;
      }
      idle_.push_back(&self);
      const auto since = std::chrono::steady_clock::now();
      while (!self.job) {
        const auto deadline = since + idle_timeout_;
        if (std::chrono::steady_clock::now() >= deadline) {
          // Still listed: whoever takes a worker unlists it under the lock before handing it a job.
          std::erase(idle_, &self);
          --threads_;
          return;
        }
        self.wake.WaitUntil(lock, deadline, [&] { return self.job || since + idle_timeout_ != deadline; });
      }
      job = std::exchange(self.job, nullptr);
      const sigset_t mask = self.mask;
      lock.Native().unlock();
      pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }
  }

  ThreadCache* const abandoned_;
  Mutex mu_;
  std::vector<Worker*> idle_ ABSL_GUARDED_BY(mu_);
  // Threads started and not yet exited, idle or running a job.
  int threads_ ABSL_GUARDED_BY(mu_) = 0;
  std::chrono::nanoseconds idle_timeout_ ABSL_GUARDED_BY(mu_) = std::chrono::seconds(10);
};

std::atomic<ThreadCache*> current_cache{nullptr};

// A forked child has only the thread that forked: the idle threads the cache lists are not there to take a
// task, and one of them may have held the cache's lock. The child starts with an empty cache.
void ResetCacheInChild() {
  current_cache.store(new ThreadCache(current_cache.load(std::memory_order_relaxed)), std::memory_order_release);
}

ThreadCache& Cache() {
  static const bool installed = [] {
    current_cache.store(new ThreadCache(), std::memory_order_release);
    pthread_atfork(nullptr, nullptr, &ResetCacheInChild);
    return true;
  }();
  (void)installed;
  return *current_cache.load(std::memory_order_acquire);
}

}  // namespace

namespace tasks_internal {

int IdleThreadsForTest() { return Cache().Idle(); }

int ThreadsForTest() { return Cache().Threads(); }

std::chrono::nanoseconds SetIdleTimeoutForTest(std::chrono::nanoseconds timeout) {
  return Cache().SetIdleTimeout(timeout);
}

}  // namespace tasks_internal

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(WithCancel(parent)) {}

TaskGroup::TaskGroup(std::pair<Context, CancelFunc> context)
    : ctx_(std::move(context.first)), cancel_(std::move(context.second)) {}

TaskGroup::~TaskGroup() {
  cancel_();
  (void)Wait();
}

void TaskGroup::Start(std::move_only_function<Result<void>(const Context&)> fn) {
  {
    MutexLock lock(&mu_);
    ++running_;
  }
  auto started = Cache().Run([this, fn = std::move(fn)]() mutable {
    // Called through a temporary, so that what the task captured is destroyed as the call returns: before
    // the task counts as returned, as when each task's thread ended with it.
    Result<void> done = std::exchange(fn, nullptr)(ctx_);
    if (!done) Record(std::move(done).error());
    Finish();
  });
  if (!started) {
    // Out of threads: the task counts as failed, like any other task that could not do its work.
    Record(std::move(started).error());
    Finish();
  }
}

void TaskGroup::Record(Error err) {
  {
    MutexLock lock(&mu_);
    if (first_error_) return;
    first_error_ = err;
  }
  cancel_(std::move(err));
}

void TaskGroup::Finish() {
  MutexLock lock(&mu_);
  // Signalled under the lock: the moment the count reaches zero a waiter may destroy the group.
  if (--running_ == 0) all_done_.SignalAll();
}

Result<void> TaskGroup::Wait() {
  MutexLock lock(&mu_);
  all_done_.Wait(lock, [&] { return running_ == 0; });
  lock.Native().unlock();
  cancel_();
  lock.Native().lock();
  if (first_error_) return Fail(*first_error_);
  return Ok();
}

void TaskGroup::Cancel() { cancel_(); }

}  // namespace base
