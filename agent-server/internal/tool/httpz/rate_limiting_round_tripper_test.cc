/*
 * Checks the limiting transport over a real connection to a server on the loopback interface. A
 * counting limiter grants one request and refuses the next, while the server's handler counts what
 * reaches it. Comparing the two counts shows that both requests waited and only the granted one
 * was sent.
 */
#include "agent-server/internal/tool/httpz/rate_limiting_round_tripper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <fmt/core.h>

#include "agent-server/internal/tool/httpz/httpz.h"
#include "pillar/httpclient/curl_transport.h"

namespace agent_server::tool::httpz {
namespace {

using namespace std::chrono_literals;
using pillar::httpserver::Listener;
using pillar::httpserver::Request;
using pillar::httpserver::ResponseWriter;
using pillar::httpserver::Server;

// Lets `allowed` requests through, then refuses with `refusal`; counts the waits.
class CountingLimiter : public Limiter {
 public:
  CountingLimiter(int allowed, base::Error refusal) : allowed_(allowed), refusal_(std::move(refusal)) {}
  base::Result<void> Wait(const base::Context&) override {
    ++waits;
    // The old value decides: with 1 allowed, the first wait sees 1 and passes, the second sees 0
    // and is refused.
    if (allowed_-- > 0) return base::Ok();
    return base::Fail(refusal_);
  }
  std::atomic<int> waits{0};

 private:
  std::atomic<int> allowed_;
  base::Error refusal_;
};

TEST(RateLimitingRoundTripperTest, WaitsBeforeEachRequestAndSendsNothingWhenRefused) {
  std::atomic<int> served{0};
  Server server([&](ResponseWriter& w, Request&) {
    ++served;
    (void)w.Write("answer");
  });
  // Port 0 lets the system choose a free port; `Address` supplies it for the URLs below.
  auto l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // `RunServer` blocks until its context ends, so it needs a task of its own.
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return RunServer(ctx, server, *l, 5s); });

  const base::Error refusal("rate: limiter refused");
  auto limiter = std::make_shared<CountingLimiter>(1, refusal);
  RateLimitingRoundTripper rt(pillar::httpclient::NewCurlTransport(), limiter);
  auto request = [&] {
    pillar::httpclient::Request r;
    r.url = *base::Url::Parse(fmt::format("http://{}/x", l->Address()));
    return r;
  };

  auto first = rt.RoundTrip(base::Context::Background(), request());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->status_code, 200);
  auto body = pillar::httpclient::ReadAll(base::Context::Background(), *first->body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "answer");

  auto second = rt.RoundTrip(base::Context::Background(), request());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().SameAs(refusal));
  EXPECT_EQ(limiter->waits.load(), 2);
  EXPECT_EQ(served.load(), 1) << "a refused request is not sent";

  // Ending the context stops the server, which `RunServer` reports as success.
  cancel();
  EXPECT_TRUE(run.get().has_value());
}

}  // namespace
}  // namespace agent_server::tool::httpz
