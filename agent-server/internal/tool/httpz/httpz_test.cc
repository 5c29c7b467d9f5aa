/*
 * Runs real servers on loopback sockets to check how `RunServer` stops, what it waits for and
 * which result it returns. The server and the client each run on their own thread through
 * `std::async`, while the test body decides when the context ends. Latches and promises tie the
 * steps together, so that the stop falls while a request is being handled.
 */
#include "agent-server/internal/tool/httpz/httpz.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <string>

#include <fmt/core.h>

#include "base/url.h"
#include "pillar/httpclient/curl_transport.h"

namespace agent_server::tool::httpz {
namespace {

using namespace std::chrono_literals;
using pillar::httpserver::kErrServerClosed;
using pillar::httpserver::Listener;
using pillar::httpserver::Request;
using pillar::httpserver::ResponseWriter;
using pillar::httpserver::Server;

// The body of a GET of `url`, or the error that ended the exchange.
base::Result<std::string> Fetch(const std::string& url) {
  pillar::httpclient::Request request;
  // Dereferenced without a check, so `url` must be one that parses.
  request.url = *base::Url::Parse(url);
  auto response = pillar::httpclient::NewCurlTransport()->RoundTrip(base::Context::Background(), std::move(request));
  if (!response) return base::Fail(response.error());
  return pillar::httpclient::ReadAll(base::Context::Background(), *response->body);
}

TEST(RunServerTest, WaitsForActiveRequestThenReturnsSuccess) {
  std::latch entered{1};
  std::promise<void> release;
  // The handler blocks on `released` after reporting that it was entered, which keeps the request
  // active for as long as the test wants.
  Server server([&, released = release.get_future().share()](ResponseWriter& w, Request&) {
    entered.count_down();
    released.wait();
    (void)w.Write("finished");
  });
  // Port 0 lets the system choose a free port; the client learns it from `Address()`.
  auto l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return RunServer(ctx, server, *l, 10s); });
  auto fetch = std::async(std::launch::async, [&] { return Fetch(fmt::format("http://{}/", l->Address())); });
  // Cancelling earlier could stop the server before the request arrived, and there would be
  // nothing to wait for.
  entered.wait();
  cancel();
  // The grace is 10s, so still running after 100ms means that `RunServer` is waiting for the
  // handler.
  EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout) << "the active request is waited for";
  release.set_value();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto result = run.get();
  EXPECT_TRUE(result.has_value()) << result.error().Text();
  auto body = fetch.get();
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, "finished");
}

TEST(RunServerTest, ClosesWhenTheGraceRunsOut) {
  std::promise<base::Context> entered;
  std::promise<void> saw_cancel;
  // Waits for its own request context and writes no reply, so the graceful shutdown cannot finish
  // in time. The context is passed out for the test to watch.
  Server server([&](ResponseWriter&, Request& r) {
    entered.set_value(r.context);
    r.context.Wait();
    saw_cancel.set_value();
  });
  auto l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return RunServer(ctx, server, *l, 100ms); });
  auto fetch = std::async(std::launch::async, [&] { return Fetch(fmt::format("http://{}/", l->Address())); });
  const base::Context request_ctx = entered.get_future().get();
  cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  // Still a success: serving ended because of the requested stop, even though the grace ran out.
  EXPECT_TRUE(run.get().has_value());
  // Closing ends the request's context on the connection's own strand, which under load can run after
  // `RunServer` returned and after the client saw its connection drop.
  EXPECT_TRUE(request_ctx.WaitUntil(std::chrono::steady_clock::now() + 10s));
  // The connection was closed without a response, so the client must see an error.
  EXPECT_FALSE(fetch.get().has_value());
  EXPECT_EQ(saw_cancel.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RunServerTest, ServeAfterShutdownAndServingErrors) {
  Server server([](ResponseWriter&, Request&) {});
  auto l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  // Shutting down before serving is allowed, and the later `Serve` then refuses with the closed
  // error.
  ASSERT_TRUE(server.Shutdown(base::Context::Background()).has_value());
  auto served = server.Serve(*l);
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(base::Is(served.error(), kErrServerClosed));
  EXPECT_EQ(served.error().Text(), "http: Server closed");

  // A listener that is not listening fails serving, and that failure is what `RunServer` returns.
  Server other([](ResponseWriter&, Request&) {});
  Listener closed;
  // This context never ends, so the call can return only because the failed `Serve` makes
  // `RunServer` wake its own watcher.
  auto result = RunServer(base::Context::Background(), other, closed, 1s);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(base::Is(result.error(), kErrServerClosed));
}

}  // namespace
}  // namespace agent_server::tool::httpz
