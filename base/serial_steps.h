#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace base {

// Runs the steps of one chain of asynchronous operations (receive, forward, receive the next...) one after
// another without nesting them. A step starts one operation whose completion asks for the next step with
// `Run`; that completion may come at once on the thread that started the operation (the result was already
// there), and a chain that continued from inside it would nest one stack frame per message. Here a step asked
// for while another runs is run by the loop that runs that one, after it returns, so the stack stays flat
// however many results are already waiting. At most one step may be waiting: the chain has one operation in
// flight. Thread-safe.
class SerialSteps {
 public:
  void Run(std::move_only_function<void()> step) {
    {
      MutexLock lock(&mu_);
      if (running_) {
        next_ = std::move(step);
        return;
      }
      running_ = true;
    }
    while (true) {
      step();
      MutexLock lock(&mu_);
      if (!next_) {
        running_ = false;
        return;
      }
      step = std::move(*next_);
      next_.reset();
    }
  }

 private:
  Mutex mu_;
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<std::move_only_function<void()>> next_ ABSL_GUARDED_BY(mu_);
};

}  // namespace base
