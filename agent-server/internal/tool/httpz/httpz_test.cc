#include "agent-server/internal/tool/httpz/httpz.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <string>

#include <fmt/core.h>

namespace agent_server::tool::httpz {
namespace {

using namespace std::chrono_literals;
using pillar::httpserver::kErrServerClosed;
using pillar::httpserver::Listener;
using pillar::httpserver::Request;
using pillar::httpserver::ResponseWriter;
using pillar::httpserver::Server;

struct FetchResult {
  CURLcode code = CURLE_OK;
  std::string body;
};

size_t CollectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

FetchResult Fetch(const std::string& url) {
  CURL* curl = curl_easy_init();
  FetchResult r;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  r.code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return r;
}

// A server whose handler holds its request until released.
struct HeldRequestServer {
  std::latch entered{1};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Server server{[this](ResponseWriter& w, Request&) {
    entered.count_down();
    released.wait();
    (void)w.Write("finished");
  }};
};

TEST(RunServerTest, WaitsForActiveRequestThenReturnsSuccess) {
  HeldRequestServer held;
  auto l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return RunServer(ctx, held.server, *l, 10s); });
  auto fetch = std::async(std::launch::async, [&] { return Fetch(fmt::format("http://{}/", l->Address())); });
  held.entered.wait();
  cancel();
  EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout) << "the active request is waited for";
  held.release.set_value();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto result = run.get();
  EXPECT_TRUE(result.has_value()) << result.error().Text();
  auto r = fetch.get();
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "finished");
}

TEST(RunServerTest, ClosesWhenTheGraceRunsOut) {
  std::promise<base::Context> entered;
  std::promise<void> saw_cancel;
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
  EXPECT_TRUE(run.get().has_value());
  // Closing ends the request's context on the connection's own strand, which under load can run after
  // `RunServer` returned and after the client saw its connection drop.
  EXPECT_TRUE(request_ctx.WaitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_NE(fetch.get().code, CURLE_OK);
  EXPECT_EQ(saw_cancel.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RunServerTest, ServeAfterShutdownAndServingErrors) {
  Server server([](ResponseWriter&, Request&) {});
  auto l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(server.Shutdown(base::Context::Background()).has_value());
  auto served = server.Serve(*l);
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(base::Is(served.error(), kErrServerClosed));
  EXPECT_EQ(served.error().Text(), "http: Server closed");

  // A listener that is not listening fails serving, and that failure is what `RunServer` returns.
  Server other([](ResponseWriter&, Request&) {});
  Listener closed;
  auto result = RunServer(base::Context::Background(), other, closed, 1s);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(base::Is(result.error(), kErrServerClosed));
}

}  // namespace
}  // namespace agent_server::tool::httpz
