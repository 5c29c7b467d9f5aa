#pragma once

#include <chrono>

#include "base/context.h"
#include "base/mutex.h"

namespace base {

// The current time, for code that decides by time: cache and error lifetimes, back-off resets, rate
// windows. Injected so that tests move time instead of sleeping. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() const = 0;

  // The steady clock of the process; never destroyed.
  static Clock& Real();
};

// A clock that moves only when told to. Starts well after the steady clock's epoch, so that times before
// "now" exist. Thread-safe.
class FakeClock : public Clock {
 public:
  FakeClock() = default;
  explicit FakeClock(SteadyTime start) : now_(start) {}

  SteadyTime Now() const override;
  void Advance(std::chrono::nanoseconds d);
  void Set(SteadyTime t);

 private:
  mutable Mutex mu_;
  SteadyTime now_ ABSL_GUARDED_BY(mu_) = SteadyTime() + std::chrono::hours(24 * 365);
};

}  // namespace base
