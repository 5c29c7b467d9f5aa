/*
 * Serves time either from the process's steady clock or from a mutex-guarded value moved by hand.
 */
#include "base/clock.h"

namespace base {
namespace {

class RealClock : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& Clock::Real() {
  static Clock& clock = *new RealClock();
  return clock;
}

SteadyTime FakeClock::Now() const {
  MutexLock lock(&mu_);
  return now_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  MutexLock lock(&mu_);
  // Truncates toward zero if the steady clock's tick is coarser than a nanosecond.
  now_ += std::chrono::duration_cast<SteadyTime::duration>(d);
}

void FakeClock::Set(SteadyTime t) {
  MutexLock lock(&mu_);
  now_ = t;
}

}  // namespace base
