#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "agent-server/internal/tool/mathz/mathz.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/timer.h"

namespace agent_server::tool::retry {

// What an attempt asks for next.
enum class AttemptResult : int {
  // Wait the regular interval, then attempt again.
  Continue = 0,
  // Attempt again at once.
  ContinueImmediately = 1,
  // Wait for the next back-off delay, then attempt again.
  Backoff = 2,
  // Stop; the attempt's error (or none) is the result.
  Done = 3,
};

// The end of a polling loop because its context ended: "timed out waiting for the condition".
// Compare with `base::Is`.
extern const base::Error ErrWaitTimeout;

// One attempt: its error (read only with `Done`) and what comes next.
using PollWithBackoffFunc = std::function<std::pair<std::optional<base::Error>, AttemptResult>()>;

// A one-shot timer whose expiry is kept as a tick until it is received. Fires on the process's timer
// thread. Thread-safe.
class BackoffTimer {
 public:
  BackoffTimer() = default;
  BackoffTimer(const BackoffTimer&) = delete;
  BackoffTimer& operator=(const BackoffTimer&) = delete;

  // Starts the timer anew for `delay`; an earlier run that has not fired is forgotten.
  void Reset(std::chrono::nanoseconds delay);
  // Stops the timer and discards a tick that nobody received.
  void Stop();
  // Blocks until the tick arrives (and takes it) or `ctx` ends (then the context's error).
  base::Result<void> Wait(const base::Context& ctx);

 private:
  base::Mutex mu_;
  base::CondVar fired_;
  bool tick_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t generation_ ABSL_GUARDED_BY(mu_) = 0;
  // Last: cancelled (and waited for) before the state its callback touches goes away.
  base::TimerHandle handle_;
};

// Hands out back-off delays for one loop and runs them on its one timer. Owned by that loop.
class BackoffManager {
 public:
  virtual ~BackoffManager() = default;
  // Starts (or restarts) the timer for the next delay and returns it.
  virtual BackoffTimer& Backoff() = 0;
};

// Makes a fresh back-off manager per loop.
using BackoffManagerFactory = std::function<std::unique_ptr<BackoffManager>()>;

// Jittered exponential back-off. Owned by one loop.
class ExponentialBackoffManager : public BackoffManager {
 public:
  ExponentialBackoffManager(std::chrono::nanoseconds initial, std::chrono::nanoseconds max,
                            std::chrono::nanoseconds reset, double factor, double jitter, base::Clock& clock,
                            mathz::Rand& rand);

  BackoffTimer& Backoff() override;
  // The delay `Backoff` waits next, advancing the back-off as `Backoff` does.
  std::chrono::nanoseconds NextDelay();

 private:
  const std::chrono::nanoseconds initial_;
  const std::chrono::nanoseconds max_;
  const std::chrono::nanoseconds reset_;
  const double factor_;
  const double jitter_;
  base::Clock& clock_;
  mathz::Rand& rand_;
  std::chrono::nanoseconds current_;
  bool capped_ = false;
  std::optional<base::SteadyTime> last_;
  BackoffTimer timer_;
};

// Exponential back-off from `initial` up to `max`, multiplied by `factor` per back-off (0: no growth),
// each delay plus a random share of up to `jitter` times it, starting again from `initial` when more than
// `reset` passed since the previous back-off began. `clock` and `rand` must outlive every manager made.
BackoffManagerFactory NewExponentialBackoffFactory(std::chrono::nanoseconds initial,
                                                   std::chrono::nanoseconds max,
                                                   std::chrono::nanoseconds reset, double factor, double jitter,
                                                   base::Clock& clock = base::Clock::Real(),
                                                   mathz::Rand& rand = mathz::Default());

// Runs `attempt` until it returns `Done` (then its error, or success) or `ctx` ends (`ErrWaitTimeout`),
// waiting between attempts as each result asks. With `sliding`, a back-off delay is measured from the end
// of the attempt that asked for it; otherwise from the start of the attempts it spaces. An attempt in
// progress is never interrupted. An attempt result outside `AttemptResult` stops the program.
base::Result<void> PollWithBackoff(const base::Context& ctx, BackoffManager& backoff, bool sliding,
                                   std::chrono::nanoseconds interval, const PollWithBackoffFunc& attempt);

// Calls `condition` at once and then every `interval` until it reports done (success) or an error (that
// error), or `ctx` ends (`ErrWaitTimeout`). Ticks that pass while a call runs are not made up for.
base::Result<void> PollImmediateUntil(const base::Context& ctx, std::chrono::nanoseconds interval,
                                      const std::function<base::Result<bool>()>& condition);

}  // namespace agent_server::tool::retry
