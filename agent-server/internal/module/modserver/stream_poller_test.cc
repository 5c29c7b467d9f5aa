#include "agent-server/internal/module/modserver/stream_poller.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include "echotest/echo.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/worker_pool.h"
#include "tests/support/grpc_server.h"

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

// Waits so short that a wait's timer fires, and the next attempt waits again, before the thread that made
// the first wait is done with it: every loop must still go on to its end (a wait stored after the next
// one made in its wake had cancelled the newer timer, and the loop slept for good).
TEST(StreamPoller, LoopsWhoseWaitsEndAtOnceGoOnToTheirEnd) {
  constexpr int kLoops = 64;
  constexpr int kAttempts = 1000;
  StreamPoller poller(8);
  std::vector<Outcome> outcomes(kLoops);
  std::vector<std::atomic<int>> attempts(kLoops);
  for (int i = 0; i < kLoops; ++i) {
    poller.Start(StreamPoll{.Ctx = base::Context::Background(),
                            .MaxConnectionAge = 1h,
                            .Interval = 1ns,
                            .NextBackoff = [] { return 1ns; },
                            .Attempt = [&counter = attempts[i]]() -> std::pair<std::optional<base::Error>, AttemptResult> {
                              if (++counter == kAttempts) return {std::nullopt, AttemptResult::Done};
                              return {std::nullopt, counter % 2 == 0 ? AttemptResult::Continue : AttemptResult::Backoff};
                            },
                            .Done = outcomes[i].Done()});
  }
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  for (int i = 0; i < kLoops; ++i) {
    ASSERT_EQ(outcomes[i].future.wait_until(deadline), std::future_status::ready)
        << "loop " << i << " stalled after " << attempts[i].load() << " attempts";
    EXPECT_TRUE(outcomes[i].future.get().has_value());
    EXPECT_EQ(attempts[i].load(), kAttempts) << "loop " << i;
  }
}

}  // namespace
}  // namespace agent_server::module::modserver

namespace agent_server::module::modserver {
namespace {

// A server whose streams send `kMessages` messages of 32 KiB through `SendPaced` on a pool of one worker, and a
// client that reads only when the test says so.
class PacedStreams {
 public:
  static constexpr int kMessages = 40;

  // With `content_comes_later`, the sending asks with `TryNext`, and every other message's content comes
  // later from a thread of the test's, which tells it.
  explicit PacedStreams(bool content_comes_later = false)
      : workers_({.max_threads = 1}), post_([this](auto task) {
          ++posted;
          return workers_.Post([task = std::move(task)]() mutable {
            on_worker = true;
            task();
            on_worker = false;
          });
        }) {
    server_.server().HandleAsync("/echotest.Echo/ServerStream", [this, content_comes_later](pillar::rpc::ServerStream stream) {
      auto held = std::make_shared<pillar::rpc::ServerStream>(std::move(stream));
      auto msg = std::make_shared<echotest::EchoResponse>();
      EXPECT_TRUE(workers_.Post([this, held, msg, content_comes_later] {
        auto make = [this, msg]() -> base::Result<const google::protobuf::Message*> {
          if (made == kMessages) return nullptr;
          msg->set_number(made++);
          msg->set_payload(std::string(32 * 1024, 'x'));
          return msg.get();
        };
        PacedSend send{
            .Next = make,
            .Done =
                [this, held](PacedEnd end) {
                  done_on_worker = on_worker;
                  held->Finish(end.Err ? base::Result<void>(base::Fail(*end.Err)) : base::Ok());
                  ended.set_value(std::move(end));
                },
        };
        if (content_comes_later) {
          send.TryNext = [this, make, asked = 0](std::function<void()> ready) mutable
              -> base::Result<std::optional<const google::protobuf::Message*>> {
            if (++asked % 2 == 1) {
              teller_ = std::jthread([ready = std::move(ready), previous = std::move(teller_)]() mutable {
                if (previous.joinable()) previous.join();
                std::this_thread::sleep_for(1ms);
                ready();
              });
              return std::nullopt;
            }
            auto next = make();
            if (!next) return base::Fail(std::move(next).error());
            return std::optional<const google::protobuf::Message*>(*next);
          };
        }
        SendPaced(*held, post_, std::move(send));
      }));
    });
    server_.Start();
    pillar::rpc::DialOptions dial;
    // The transport takes no more than its first window of what the client does not read.
    dial.int_args = {{GRPC_ARG_HTTP2_BDP_PROBE, 0}};
    conn_.emplace(pillar::rpc::Dial("127.0.0.1:" + std::to_string(server_.port()), dial, {}));
  }

  pillar::rpc::ClientStream Open(const base::Context& ctx) {
    auto stream = conn_->NewStream(ctx, "/echotest.Echo/ServerStream");
    EXPECT_TRUE(stream.has_value());
    (void)stream->Send(echotest::EchoRequest());
    (void)stream->CloseSend();
    return std::move(*stream);
  }

  // Waits until the sending has stopped making messages for a while: its queue is full.
  void WaitStalled() {
    int last = -1;
    for (auto deadline = std::chrono::steady_clock::now() + kTimeout; std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(300ms);
      if (made.load() == last) return;
      last = made.load();
    }
  }

  // Reads every message of `stream`, which must come in order, then its end, and waits for the sending's
  // outcome, which must be a success.
  void ExpectEveryMessageInOrderAndTheEnd(pillar::rpc::ClientStream& stream) {
    for (int i = 0; i < kMessages; ++i) {
      echotest::EchoResponse resp;
      ASSERT_TRUE(stream.Recv(resp).has_value()) << i;
      EXPECT_EQ(resp.number(), i);
    }
    echotest::EchoResponse resp;
    auto end = stream.Recv(resp);
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(base::Is(end.error(), pillar::rpc::kEOF)) << end.error().Text();
    auto outcome = ended.get_future();
    ASSERT_EQ(outcome.wait_for(kTimeout), std::future_status::ready);
    EXPECT_FALSE(outcome.get().Err.has_value());
  }

  // Whether the worker takes other work.
  bool WorkerFree() {
    auto ran = std::make_shared<std::promise<void>>();
    auto future = ran->get_future();
    if (!workers_.Post([ran] { ran->set_value(); })) return false;
    return future.wait_for(kTimeout) == std::future_status::ready;
  }

  std::atomic<int> made = 0;
  std::promise<PacedEnd> ended;
  // Steps of the sending handed to the workers, and whether `Done` ran on one.
  std::atomic<int> posted = 0;
  std::atomic<bool> done_on_worker = false;

 private:
  static thread_local bool on_worker;
  // Tells the sending that the next message's content came; each waits for the one before.
  std::jthread teller_;
  pillar::rpc::WorkerPool workers_;
  const PostFunc post_;
  testsupport::GrpcTestServer server_;
  std::optional<pillar::rpc::ClientConn> conn_;
};

TEST(SendPaced, WaitsForASlowReaderWithoutAThreadAndSendsEveryMessageInOrder) {
  PacedStreams paced;
  auto stream = paced.Open(base::Context::Background());
  paced.WaitStalled();
  EXPECT_LT(paced.made.load(), PacedStreams::kMessages);
  EXPECT_TRUE(paced.WorkerFree());
  paced.ExpectEveryMessageInOrderAndTheEnd(stream);
}

thread_local bool PacedStreams::on_worker = false;

// Content that comes later, and room that comes later, carry the sending on from the threads that bring them:
// no worker wakes for either, and only the end, which may block, goes to one.
TEST(SendPaced, ASendingThatWaitsForItsContentGoesOnWhereItComesAndEndsOnAWorker) {
  PacedStreams paced(/*content_comes_later=*/true);
  auto stream = paced.Open(base::Context::Background());
  paced.WaitStalled();
  EXPECT_LT(paced.made.load(), PacedStreams::kMessages);
  paced.ExpectEveryMessageInOrderAndTheEnd(stream);
  EXPECT_TRUE(paced.done_on_worker.load());
  EXPECT_EQ(paced.posted.load(), 1);
}

TEST(SendPaced, AReaderThatLeavesEndsTheWaitWithTheStreamsError) {
  PacedStreams paced;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = paced.Open(ctx);
  paced.WaitStalled();
  ASSERT_LT(paced.made.load(), PacedStreams::kMessages);
  cancel();
  auto ended = paced.ended.get_future();
  ASSERT_EQ(ended.wait_for(kTimeout), std::future_status::ready);
  PacedEnd end = ended.get();
  ASSERT_TRUE(end.Err.has_value());
  EXPECT_TRUE(end.SendFailed);
  EXPECT_LT(paced.made.load(), PacedStreams::kMessages);
}

}  // namespace
}  // namespace agent_server::module::modserver
