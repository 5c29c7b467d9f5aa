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
// task to fail cancels that context (with its error as the cause), and `Wait` joins every task and returns
// the first error.
//
// The group owns its threads; the destructor cancels the context and joins them, so whatever a task uses
// must outlive the group (declare the group after it). Thread-safe: tasks may start more tasks. `Wait` blocks
// until every task has returned; tasks end promptly only if they watch the context they are given.
// `Wait` may be called from several threads at once. Never call `Wait` or destroy the group from one of its
// own tasks.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context every task runs under. It ends when a task fails, when `Cancel` or `Wait` is called, or when
  // the parent ends.
  const Context& Ctx() const { return ctx_; }

  // Starts `fn` on a new thread. `fn` returns `Result<void>` and takes `const Context&` (the group's context)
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

  // Joins every task, also those started while waiting, then cancels the context. Returns the first error a
  // task returned.
  Result<void> Wait();

  // Ends the group's context; tasks keep running until they notice.
  void Cancel();

 private:
  explicit TaskGroup(std::pair<Context, CancelFunc> context);
  void Start(std::move_only_function<Result<void>(const Context&)> fn);
  void Record(Error err);

  Context ctx_;
  CancelFunc cancel_;
  Mutex mu_;
  std::optional<Error> first_error_ ABSL_GUARDED_BY(mu_);
  CondVar all_done_;
  // Tasks started and not yet returned.
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  // Last, so that the threads are joined before anything they use goes away.
  std::vector<std::jthread> threads_ ABSL_GUARDED_BY(mu_);
};

}  // namespace base
