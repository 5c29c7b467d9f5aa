#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace base {

// Cancels a scheduled callback when destroyed. If the callback is running on another thread at that moment,
// the destructor waits for it to return. Move-only.
class TimerHandle {
 public:
  TimerHandle() = default;
  ~TimerHandle();
  TimerHandle(TimerHandle&& other) noexcept;
  TimerHandle& operator=(TimerHandle&& other) noexcept;
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;

  // Cancels now; whether the callback had not run yet (and now never will).
  bool Cancel();

 private:
  friend TimerHandle ScheduleAt(std::chrono::steady_clock::time_point, std::move_only_function<void()>);
  explicit TimerHandle(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Runs `fn` once at `when`, on one of the few threads that run the process's timer callbacks (never on the
// thread that keeps time, so a slow callback delays no other timer). `fn` must be short and must not block:
// every deadline of the process shares those threads.
[[nodiscard]] TimerHandle ScheduleAt(std::chrono::steady_clock::time_point when, std::move_only_function<void()> fn);

}  // namespace base
