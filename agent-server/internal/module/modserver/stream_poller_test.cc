#include "agent-server/internal/module/modserver/stream_poller.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace agent_server::module::modserver {
namespace {

using namespace std::chrono_literals;
using tool::retry::AttemptResult;

// Generous: CI runs every test at once under sanitizers.
constexpr auto kTimeout = 60s;

struct Outcome {
  std::promise<base::Result<void>> promise;
  std::future<base::Result<void>> future = promise.get_future();
  std::move_only_function<void(base::Result<void>)> Done() {
    return [this](base::Result<void> r) { promise.set_value(std::move(r)); };
  }
  base::Result<void> Get() {
    if (future.wait_for(kTimeout) != std::future_status::ready) return base::Fail("the loop did not end");
    return future.get();
  }
};

TEST(StreamPoller, AttemptsFollowTheirResultsUntilDone) {
  StreamPoller poller(2);
  Outcome outcome;
  std::atomic<int> attempts = 0;
  std::atomic<int> backoffs = 0;
  poller.Start(StreamPoll{
      .Ctx = base::Context::Background(),
      .MaxConnectionAge = 1h,
      .Interval = 1ms,
      .NextBackoff =
          [&] {
            ++backoffs;
            return 1ms;
          },
      .Attempt = [&]() -> std::pair<std::optional<base::Error>, AttemptResult> {
        switch (++attempts) {
          case 1:
            return {std::nullopt, AttemptResult::Continue};
          case 2:
            return {std::nullopt, AttemptResult::Backoff};
          case 3:
            return {std::nullopt, AttemptResult::ContinueImmediately};
          default:
            return {base::Error("the end"), AttemptResult::Done};
        }
      },
      .Done = outcome.Done(),
  });
  auto r = outcome.Get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "the end");
  EXPECT_EQ(attempts.load(), 4);
  EXPECT_EQ(backoffs.load(), 1);
}

TEST(StreamPoller, AWaitAfterContinueComesFromNextIntervalWhenSet) {
  StreamPoller poller(2);
  Outcome outcome;
  std::atomic<int> attempts = 0;
  std::atomic<int> intervals_asked = 0;
  poller.Start(StreamPoll{
      .Ctx = base::Context::Background(),
      .MaxConnectionAge = 1h,
      // Never waited for: the loop would not end within the test's time.
      .Interval = 1h,
      .NextInterval =
          [&] {
            ++intervals_asked;
            return 1ms;
          },
      .NextBackoff = [] { return 1h; },
      .Attempt = [&]() -> std::pair<std::optional<base::Error>, AttemptResult> {
        if (++attempts < 3) return {std::nullopt, AttemptResult::Continue};
        return {std::nullopt, AttemptResult::Done};
      },
      .Done = outcome.Done(),
  });
  EXPECT_TRUE(outcome.Get().has_value());
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_EQ(intervals_asked.load(), 2);
}

TEST(StreamPoller, ContextEndOrLifetimeEndsAWaitWithSuccess) {
  StreamPoller poller(2);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Outcome cancelled;
  Outcome aged;
  std::atomic<int> attempts = 0;
  auto attempt = [&]() -> std::pair<std::optional<base::Error>, AttemptResult> {
    ++attempts;
    return {std::nullopt, AttemptResult::Continue};
  };
  poller.Start(StreamPoll{.Ctx = ctx, .MaxConnectionAge = 1h, .Interval = 1h, .NextBackoff = [] { return 1h; },
                          .Attempt = attempt, .Done = cancelled.Done()});
  poller.Start(StreamPoll{.Ctx = base::Context::Background(), .MaxConnectionAge = 50ms, .Interval = 1h,
                          .NextBackoff = [] { return 1h; }, .Attempt = attempt, .Done = aged.Done()});
  cancel();
  EXPECT_TRUE(cancelled.Get().has_value());
  EXPECT_TRUE(aged.Get().has_value());
  EXPECT_LE(attempts.load(), 2);
}

TEST(StreamPoller, AnAttemptInProgressRunsToItsEnd) {
  StreamPoller poller(2);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Outcome outcome;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished = false;
  poller.Start(StreamPoll{.Ctx = ctx, .MaxConnectionAge = 1h, .Interval = 1ms, .NextBackoff = [] { return 1ms; },
                          .Attempt =
                              [&]() -> std::pair<std::optional<base::Error>, AttemptResult> {
                                started.set_value();
                                released.wait();
                                finished = true;
                                return {std::nullopt, AttemptResult::Continue};
                              },
                          .Done = outcome.Done()});
  started.get_future().wait();
  cancel();
  EXPECT_EQ(outcome.future.wait_for(10ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(outcome.Get().has_value());
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace agent_server::module::modserver
