#include "base/tasks.h"

#include <string>
#include <system_error>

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

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(WithCancel(parent)) {}

TaskGroup::TaskGroup(std::pair<Context, CancelFunc> context)
    : ctx_(std::move(context.first)), cancel_(std::move(context.second)) {}

TaskGroup::~TaskGroup() {
  cancel_();
  (void)Wait();
}

void TaskGroup::Start(std::move_only_function<Result<void>(const Context&)> fn) {
  std::optional<Error> failed;
  {
    MutexLock lock(&mu_);
    try {
      threads_.emplace_back([this, fn = std::move(fn)]() mutable {
        if (auto done = fn(ctx_); !done) Record(std::move(done).error());
        MutexLock lock(&mu_);
        if (--running_ == 0) all_done_.SignalAll();
      });
      ++running_;
      return;
    } catch (const std::system_error& e) {
      failed = Error(std::string("start task: ") + e.what());
    }
  }
  // Out of threads: the task counts as failed, like any other task that could not do its work.
  Record(std::move(*failed));
}

void TaskGroup::Record(Error err) {
  {
    MutexLock lock(&mu_);
    if (first_error_) return;
    first_error_ = err;
  }
  cancel_(std::move(err));
}

Result<void> TaskGroup::Wait() {
  for (;;) {
    std::vector<std::jthread> batch;
    {
      MutexLock lock(&mu_);
      if (threads_.empty()) break;
      batch.swap(threads_);
    }
    // Joined without the lock: running tasks may still start tasks or record their errors.
    for (auto& t : batch) t.join();
  }
  MutexLock lock(&mu_);
  // Another waiter may have taken the last threads to join: every task has returned once none runs.
  all_done_.Wait(lock, [&] { return running_ == 0; });
  lock.Native().unlock();
  cancel_();
  lock.Native().lock();
  if (first_error_) return Fail(*first_error_);
  return Ok();
}

void TaskGroup::Cancel() { cancel_(); }

}  // namespace base
