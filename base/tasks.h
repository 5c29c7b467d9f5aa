#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace base {

// Blocks for `d` or until `ctx` ends, whichever comes first. Fails with the context's error when it ended
// first, also when it had ended before the call. Holds no thread besides the caller's.
Result<void> Sleep(const Context& ctx, std::chrono::nanoseconds d);
// Like `Sleep`, up to a point in time.
Result<void> SleepUntil(const Context& ctx, SteadyTime until);

// Tasks that share one cancellation: each runs on a thread of its own under the group's context, the first
// task to fail cancels that context (with its error as the cause), and `Wait` waits for every task and
// returns the first error.
//
// A task's thread is one of the process's task threads: an idle one when there is one, else a new one, so
// a task never waits for another to free a thread. A thread that finishes a task waits a while for the next
// one (at most `tasks_internal::kMaxIdleThreads` wait at once), and starts each with the signal mask of the
// thread that started the task, as a new thread would have.
//
// The destructor cancels the context and waits for the tasks to return, so whatever a task uses must outlive
// the group (declare the group after it); what a task captured is destroyed before the task counts as
// returned. Thread-safe: tasks may start more tasks. `Wait` blocks until every task has returned; tasks end
// promptly only if they watch the context they are given. `Wait` may be called from several threads at
// once. Never call `Wait` or destroy the group from one of its own tasks.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context every task runs under. It ends when a task fails, when `Cancel` or `Wait` is called, or when
  // the parent ends.
  const Context& Ctx() const { return ctx_; }

  // Starts `fn` on a thread of its own. `fn` returns `Result<void>` and takes `const Context&` (the group's context)
  // or nothing.
  template <class F>
  void Go(F fn) {
    if constexpr (std::is_invocable_v<F&, const Context&>) {
      static_assert(std::same_as<std::invoke_result_t<F&, const Context&>, Result<void>>,
                    "a task returns Result<void>");
      Start(std::move(fn));
    } else {
      static_assert(std::same_as<std::invoke_result_t<F&>, Result<void>>, "a task returns Result<void>");
      Start([fn = std::move(fn)](const Context&) mutable { return fn(); });
    }
  }

  // Waits for every task, also those started while waiting, then cancels the context. Returns the first
  // error a task returned.
  Result<void> Wait();

  // Ends the group's context; tasks keep running until they notice.
  void Cancel();

 private:
  explicit TaskGroup(std::pair<Context, CancelFunc> context);
  void Start(std::move_only_function<Result<void>(const Context&)> fn);
  void Record(Error err);
  void Finish();

  Context ctx_;
  CancelFunc cancel_;
  Mutex mu_;
  std::optional<Error> first_error_ ABSL_GUARDED_BY(mu_);
  CondVar all_done_;
  // Tasks started and not yet returned.
  int running_ ABSL_GUARDED_BY(mu_) = 0;
};

namespace tasks_internal {

// Idle task threads beyond this many exit instead of waiting for a task.
inline constexpr int kMaxIdleThreads = 16;

// How many task threads wait for a task now. For tests.
int IdleThreadsForTest();

// How many task threads there are now, idle or running a task. For tests.
int ThreadsForTest();

// Sets how long an idle task thread waits for a task before it exits, also for those waiting now, and
// returns the previous value. For tests.
std::chrono::nanoseconds SetIdleTimeoutForTest(std::chrono::nanoseconds timeout);

}  // namespace tasks_internal

}  // namespace base
