/*
 * Pins the back-off arithmetic and the ways the two polling loops end. The delay tests drive the
 * manager with a fake clock and a seeded random source, so they wait for nothing; the loop tests
 * run on real timers, with short delays or with an hour where only a cancellation may end the
 * wait. A scripted attempt and a counting manager, both defined here, show how many attempts a
 * loop made and how many delays it asked for.
 */
#include "agent-server/internal/tool/retry/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <vector>

namespace agent_server::tool::retry {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ExponentialBackoffTest, DelaysGrowWithJitterAndReset) {
  base::FakeClock clock;
  mathz::Rand rand(7);
  ExponentialBackoffManager m(1s, 10s, 10s, 2, 1, clock, rand);
  struct Range {
    nanoseconds lo, hi;
  };
  // With a jitter of 1 a delay falls between its base and twice that. The bases double up to 8 s
  // and then stay at the 10 s maximum, which bounds the base but not the jitter, hence 20 s as the
  // last upper bound.
  const Range kWant[] = {{1s, 2s}, {2s, 4s}, {4s, 8s}, {8s, 16s}, {10s, 20s}, {10s, 20s}, {10s, 20s}};
  for (const Range& r : kWant) {
    const nanoseconds d = m.NextDelay();
    EXPECT_GE(d, r.lo);
    EXPECT_LT(d, r.hi);
    clock.Advance(9s);  // within the reset duration
  }
  clock.Advance(2s);  // 11 s since the last back-off began
  const nanoseconds after_reset = m.NextDelay();
  EXPECT_GE(after_reset, 1s);
  EXPECT_LT(after_reset, 2s);
}

TEST(ExponentialBackoffTest, ExactWithoutJitter) {
  struct Case {
    std::string_view name;
    double factor;
    std::vector<nanoseconds> want;
  };
  // The clock stands still here, so no reset interferes. A factor of 1.5 gives 1, 1.5, 2.25 and
  // 3.375 s, all whole numbers of nanoseconds, so exact equality holds.
  const Case kCases[] = {
      {"doubling", 2, {1s, 2s, 4s, 8s, 10s, 10s}},
      {"no_growth", 0, {1s, 1s, 1s}},
      {"one_and_a_half", 1.5, {1s, 1500ms, 2250ms, 3375ms}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    mathz::Rand rand(1);
    ExponentialBackoffManager m(1s, 10s, 10s, c.factor, 0, clock, rand);
    for (nanoseconds want : c.want) EXPECT_EQ(m.NextDelay(), want);
  }
}

TEST(ExponentialBackoffTest, FactoryMakesFreshManagers) {
  base::FakeClock clock;
  mathz::Rand rand(1);
  auto factory = NewExponentialBackoffFactory(1s, 10s, 10s, 2, 0, clock, rand);
  auto a = factory();
  auto b = factory();
  // `NextDelay` is not part of the `BackoffManager` interface, and it shows the delay without
  // running a timer.
  auto& ea = static_cast<ExponentialBackoffManager&>(*a);
  auto& eb = static_cast<ExponentialBackoffManager&>(*b);
  EXPECT_EQ(ea.NextDelay(), 1s);
  EXPECT_EQ(ea.NextDelay(), 2s);
  EXPECT_EQ(eb.NextDelay(), 1s) << "managers share no state";
}

// Back-off with no delay that counts how often it was asked.
class CountingBackoff : public BackoffManager {
 public:
  BackoffTimer& Backoff() override {
    ++calls;
    timer_.Reset(delay);
    return timer_;
  }
  int calls = 0;
  nanoseconds delay{0};

 private:
  BackoffTimer timer_;
};

// Plays `results` in order; the last one repeats.
PollWithBackoffFunc Script(std::vector<AttemptResult> results, int& attempts,
                           std::optional<base::Error> done_err = std::nullopt) {
  return [results = std::move(results), &attempts, done_err]() -> std::pair<std::optional<base::Error>, AttemptResult> {
    // The caller's counter is both the index into the script and the count checked afterwards, so
    // it must start at zero and outlive the function.
    const AttemptResult r = results[std::min<size_t>(attempts, results.size() - 1)];
    ++attempts;
    // An error comes with the other results too, so a loop that acted on it before `Done` would
    // fail the tests.
    return {r == AttemptResult::Done ? done_err : base::Error("ignored unless done"), r};
  };
}

TEST(PollWithBackoffTest, Sequences) {
  using R = AttemptResult;
  struct Case {
    std::string_view name;
    bool sliding;
    std::vector<R> results;
    int want_attempts;
    int want_backoffs;
  };
  // Without sliding the loop asks for one delay before the first attempt and one more after each
  // wait: `fixed_backoff` makes 1 + 2 = 3, while `sliding_backoff` asks only when an attempt wants
  // it and makes 2.
  const Case kCases[] = {
      {"done_at_once", true, {R::Done}, 1, 0},
      {"done_at_once_not_sliding", false, {R::Done}, 1, 1},
      {"immediately", true, {R::ContinueImmediately, R::ContinueImmediately, R::Done}, 3, 0},
      {"continue", true, {R::Continue, R::Continue, R::Done}, 3, 0},
      {"sliding_backoff", true, {R::Backoff, R::Backoff, R::Done}, 3, 2},
      {"fixed_backoff", false, {R::Backoff, R::Backoff, R::Done}, 3, 3},
      {"mixed", true, {R::Backoff, R::Continue, R::ContinueImmediately, R::Backoff, R::Done}, 5, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CountingBackoff backoff;
    int attempts = 0;
    auto r = PollWithBackoff(base::Context::Background(), backoff, c.sliding, 1ms, Script(c.results, attempts));
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(attempts, c.want_attempts);
    EXPECT_EQ(backoff.calls, c.want_backoffs);
  }
}

// The first attempt's error is the script's filler, so finding `boom` shows that the error of the
// `Done` attempt is the one returned.
TEST(PollWithBackoffTest, DoneReturnsTheAttemptsError) {
  CountingBackoff backoff;
  int attempts = 0;
  const base::Error boom("boom");
  auto r = PollWithBackoff(base::Context::Background(), backoff, true, 1ms,
                           Script({AttemptResult::Backoff, AttemptResult::Done}, attempts, boom));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(boom));
}

TEST(PollWithBackoffTest, EndedContextStopsBeforeTheFirstAttempt) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  CountingBackoff backoff;
  int attempts = 0;
  // The script would succeed at once, so zero attempts shows that the context is checked first.
  auto r = PollWithBackoff(ctx, backoff, true, 1ms, Script({AttemptResult::Done}, attempts));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrWaitTimeout));
  EXPECT_EQ(r.error().Text(), "timed out waiting for the condition");
  EXPECT_EQ(attempts, 0);
}

TEST(PollWithBackoffTest, ContextEndingDuringWaitsIsATimeout) {
  using R = AttemptResult;
  for (R wait_kind : {R::Continue, R::Backoff}) {
    SCOPED_TRACE(static_cast<int>(wait_kind));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    CountingBackoff backoff;
    backoff.delay = 1h;
    // Holds the cancellation back until an attempt has begun; otherwise the check at the top of
    // the loop could end it before either wait was reached.
    std::latch attempted(1);
    auto run = std::async(std::launch::async, [&, ctx = ctx] {
      return PollWithBackoff(ctx, backoff, true, 1h, [&]() -> std::pair<std::optional<base::Error>, R> {
        attempted.count_down();
        return {std::nullopt, wait_kind};
      });
    });
    attempted.wait();
    cancel();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    auto r = run.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrWaitTimeout));
  }
}

TEST(PollWithBackoffTest, UnknownResultStopsTheProgram) {
  EXPECT_DEATH(
      {
        CountingBackoff backoff;
        (void)PollWithBackoff(base::Context::Background(), backoff, true, 1ms,
                              []() -> std::pair<std::optional<base::Error>, AttemptResult> {
                                // The enumeration has `int` as its fixed underlying type, so 4 is
                                // a legal value that matches no enumerator and reaches the
                                // `default` branch.
                                return {std::nullopt, static_cast<AttemptResult>(4)};
                              });
      },
      "unexpected poll attempt result: 4");
}

TEST(BackoffTimerTest, StopDiscardsAnUnreceivedTick) {
  BackoffTimer t;
  t.Reset(0ns);
  ASSERT_TRUE(t.Wait(base::Context::Background()).has_value());
  t.Reset(0ns);
  // Wait for the tick to be delivered without taking it: a second timer of the same length fires after it.
  BackoffTimer probe;
  probe.Reset(1ms);
  ASSERT_TRUE(probe.Wait(base::Context::Background()).has_value());
  t.Stop();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
  // A tick left behind would make this wait succeed at once; with none, the 20 ms timeout ends it.
  auto r = t.Wait(ctx);
  cancel();
  EXPECT_FALSE(r.has_value()) << "the stopped timer's tick was discarded";
}

TEST(PollImmediateUntilTest, Cases) {
  const base::Error boom("boom");
  struct Case {
    std::string_view name;
    std::vector<base::Result<bool>> results;  // the last one repeats
    bool cancelled;
    int want_calls;
    std::string want_error;  // empty: success
  };
  // The condition runs once before the context is looked at: under a cancelled context a finished
  // condition still succeeds, and an unfinished one times out after that single call.
  const Case kCases[] = {
      {"done_at_once", {true}, false, 1, ""},
      {"done_at_once_even_when_cancelled", {true}, true, 1, ""},
      {"error_at_once", {base::Fail(boom)}, false, 1, "boom"},
      {"cancelled_not_done", {false}, true, 1, "timed out waiting for the condition"},
      {"done_on_third", {false, false, true}, false, 3, ""},
      {"error_on_second", {false, base::Fail(boom)}, false, 2, "boom"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (c.cancelled) cancel();
    int calls = 0;
    auto r = PollImmediateUntil(ctx, 1ms, [&]() -> base::Result<bool> {
      return c.results[std::min<size_t>(calls++, c.results.size() - 1)];
    });
    EXPECT_EQ(calls, c.want_calls);
    if (c.want_error.empty()) {
      // The streamed text is evaluated only when the check fails, so `error()` is not called on a
      // success.
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
  }
}

TEST(PollImmediateUntilTest, CancelWhileWaitingForTheNextTick) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // After the first call the next tick is an hour away, so only the cancellation can end the run
  // in time.
  std::latch called(1);
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return PollImmediateUntil(ctx, 1h, [&]() -> base::Result<bool> {
      called.count_down();
      return false;
    });
  });
  called.wait();
  cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto r = run.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrWaitTimeout));
}

}  // namespace
}  // namespace agent_server::tool::retry
