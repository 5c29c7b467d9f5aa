#pragma once

#include "base/mutex.h"

namespace testsupport {

// Holds every thread that passes it until the test opens it, and counts those that came, so that a test can
// fill a pool or a queue to a known point before letting the work on. Thread-safe.
class Gate {
 public:
  // Counts the caller as come, then waits until the gate is open.
  void Pass() {
    base::MutexLock lock(&mu_);
    ++came_;
    changed_.SignalAll();
    changed_.Wait(lock, [&] { return open_; });
  }
  // Waits until `n` threads have come to the gate.
  void WaitRunning(int n) {
    base::MutexLock lock(&mu_);
    changed_.Wait(lock, [&] { return came_ >= n; });
  }
  void Open() {
    base::MutexLock lock(&mu_);
    open_ = true;
    changed_.SignalAll();
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  bool open_ ABSL_GUARDED_BY(mu_) = false;
  int came_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace testsupport
