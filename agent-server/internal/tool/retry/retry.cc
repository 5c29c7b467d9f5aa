/*
 * Calls an attempt or a condition repeatedly until it settles or the context ends, and spaces the
 * calls. `PollWithBackoff` asks a back-off manager for a timer, which the manager starts with its
 * next computed delay, and blocks on that timer's tick; `PollImmediateUntil` keeps to a fixed
 * schedule and needs no manager. The timer's callback and its waiter meet in a tick flag and a
 * generation count, both under one mutex.
 */
#include "agent-server/internal/tool/retry/retry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/tasks.h"

namespace agent_server::tool::retry {

const base::Error ErrWaitTimeout("timed out waiting for the condition");

void BackoffTimer::Reset(std::chrono::nanoseconds delay) {
  uint64_t generation;
  {
    // The lock ends with this block, before the handle is replaced: that waits for a callback
    // which is firing, and the callback needs `mu_` to finish.
    base::MutexLock lock(&mu_);
    tick_ = false;
    generation = ++generation_;
  }
  // Replacing the handle cancels the previous run (waiting if it is firing right now); the generation
  // check drops a tick from a run that fired just before.
  handle_ = base::ScheduleAt(
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay),
      [this, generation] {
        base::MutexLock lock(&mu_);
        if (generation != generation_) return;
        tick_ = true;
        fired_.SignalAll();
      });
}

void BackoffTimer::Stop() {
  handle_.Cancel();
  base::MutexLock lock(&mu_);
  // A callback of the stopped run that still gets the lock finds another generation and leaves
  // `tick_` alone.
  ++generation_;
  tick_ = false;
}

base::Result<void> BackoffTimer::Wait(const base::Context& ctx) {
  // Taking the lock to signal closes the gap between the waiter's check of `ctx` and its sleep,
  // where a bare signal would be lost.
  auto wake = ctx.OnDone([this] {
    base::MutexLock lock(&mu_);
    fired_.SignalAll();
  });
  base::MutexLock lock(&mu_);
  fired_.Wait(lock, [&] { return tick_ || ctx.Done(); });
  // A tick wins over a context that has ended as well, and taking it leaves nothing for the next
  // wait.
  if (tick_) {
    tick_ = false;
    return base::Ok();
  }
  return base::Fail(*ctx.Err());
}

ExponentialBackoffManager::ExponentialBackoffManager(std::chrono::nanoseconds initial,
                                                     std::chrono::nanoseconds max,
                                                     std::chrono::nanoseconds reset, double factor,
                                                     double jitter, base::Clock& clock, mathz::Rand& rand)
    : initial_(initial),
      max_(max),
      reset_(reset),
      factor_(factor),
      jitter_(jitter),
      clock_(clock),
      rand_(rand),
      current_(initial) {}

std::chrono::nanoseconds ExponentialBackoffManager::NextDelay() {
  const base::SteadyTime now = clock_.Now();
  if (last_ && now - *last_ > reset_) {
    current_ = initial_;
    capped_ = false;
  }
  last_ = now;
  std::chrono::nanoseconds delay = current_;
  if (jitter_ > 0) {
    // Jitter comes on top of the capped base, so a delay can exceed `max_`.
    const double extra = rand_.Float64() * jitter_ * static_cast<double>(current_.count());
    delay += std::chrono::nanoseconds(static_cast<int64_t>(extra));
  }
  // The growth is for the next call; this one returns the value from before it. With 1 s, factor 2
  // and a 10 s maximum the bases are 1, 2, 4 and 8 s, then 16 s exceeds the maximum and 10 s stays
  // until a reset.
  if (!capped_ && factor_ != 0) {
    const double next = static_cast<double>(current_.count()) * factor_;
    if (next > static_cast<double>(max_.count())) {
      current_ = max_;
      capped_ = true;
    } else {
      current_ = std::chrono::nanoseconds(static_cast<int64_t>(next));
    }
  }
  return delay;
}

BackoffTimer& ExponentialBackoffManager::Backoff() {
  timer_.Reset(NextDelay());
  return timer_;
}

BackoffManagerFactory NewExponentialBackoffFactory(std::chrono::nanoseconds initial,
                                                   std::chrono::nanoseconds max,
                                                   std::chrono::nanoseconds reset, double factor, double jitter,
                                                   base::Clock& clock, mathz::Rand& rand) {
  return [=, &clock, &rand]() -> std::unique_ptr<BackoffManager> {
    return std::make_unique<ExponentialBackoffManager>(initial, max, reset, factor, jitter, clock, rand);
  };
}

base::Result<void> PollWithBackoff(const base::Context& ctx, BackoffManager& backoff, bool sliding,
                                   std::chrono::nanoseconds interval, const PollWithBackoffFunc& attempt) {
  BackoffTimer* timer = nullptr;
  // Holds a reference to the pointer, so on every return it stops the timer that was assigned
  // last.
  struct StopOnReturn {
    BackoffTimer*& timer;
    ~StopOnReturn() {
      if (timer != nullptr) timer->Stop();
    }
  } stop_on_return{timer};

  // Started before the attempt, whose own time then counts towards the delay: with 1 s and an
  // attempt of 300 ms, about 700 ms are left to wait.
  if (!sliding) timer = &backoff.Backoff();
  while (true) {
    if (ctx.Done()) return base::Fail(ErrWaitTimeout);
    auto [err, result] = attempt();
    switch (result) {
      case AttemptResult::Continue:
        if (!base::Sleep(ctx, interval)) return base::Fail(ErrWaitTimeout);
        break;
      case AttemptResult::ContinueImmediately:
        break;
      case AttemptResult::Backoff:
        if (sliding) timer = &backoff.Backoff();
        if (!timer->Wait(ctx)) return base::Fail(ErrWaitTimeout);
        if (!sliding) timer = &backoff.Backoff();
        break;
      case AttemptResult::Done:
        if (err) return base::Fail(*err);
        return base::Ok();
      default:
        std::fprintf(stderr, "unexpected poll attempt result: %d\n", static_cast<int>(result));
        std::abort();
    }
  }
}

base::Result<void> PollImmediateUntil(const base::Context& ctx, std::chrono::nanoseconds interval,
                                      const std::function<base::Result<bool>()>& condition) {
  auto first = condition();
  if (!first) return base::Fail(first.error());
  if (*first) return base::Ok();
  if (ctx.Done()) return base::Fail(ErrWaitTimeout);
  // A zero step would divide by zero below, and a negative one would move the schedule backwards.
  const auto step = std::max(std::chrono::duration_cast<base::SteadyTime::duration>(interval),
                             base::SteadyTime::duration(1));
  // Calls follow a ticker with room for one tick: a tick that passes during a call makes the next call
  // start at once, and any further ticks that passed are dropped.
  base::SteadyTime next_tick = std::chrono::steady_clock::now() + step;
  bool pending = false;
  while (true) {
    if (pending) {
      pending = false;
      if (ctx.Done()) return base::Fail(ErrWaitTimeout);
    } else {
      if (!base::SleepUntil(ctx, next_tick)) return base::Fail(ErrWaitTimeout);
      next_tick += step;
    }
    auto done = condition();
    if (!done) return base::Fail(done.error());
    if (*done) return base::Ok();
    const base::SteadyTime now = std::chrono::steady_clock::now();
    // With a step of 10 ms, a next tick at 20 and a call ending at 47, one call is pending and the
    // next tick moves by 10 * (2 + 1) to 50; the ticks at 30 and 40 are dropped.
    if (next_tick <= now) {
      pending = true;
      next_tick += step * ((now - next_tick) / step + 1);
    }
  }
}

}  // namespace agent_server::tool::retry
