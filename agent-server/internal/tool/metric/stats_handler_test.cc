/*
 * Runs real calls between a test server and client with the stats handlers attached, and compares
 * the gauges by their full label sets. The first test holds a call open inside its handler to see
 * both gauges at 1, then releases it and expects 0. The second sends many unregistered method
 * names and expects them to fold into one series. Server gauges are read for their final value
 * only after the server has stopped.
 */
#include "agent-server/internal/tool/metric/stats_handler.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "echotest/echo.pb.h"
#include "tests/support/grpc_server.h"

namespace agent_server::tool::metric {
namespace {

using echotest::EchoRequest;
using echotest::EchoResponse;

// The gauge's value for the series with exactly `labels`, or -1 when there is none.
double GaugeValue(const prometheus::Collectable& c, std::string_view name,
                  const std::map<std::string, std::string>& labels) {
  for (const auto& family : c.Collect()) {
    if (family.name != name) continue;
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> got;
      for (const auto& l : m.label) got[l.name] = l.value;
      // Whole maps are compared, so a series with one label more or less than asked for does not
      // match. The -1 stands apart from the 0 and 1 the tests expect, so a missing series cannot
      // pass for an idle one.
      if (got == labels) return m.gauge.value;
    }
  }
  return -1;
}

TEST(StatsHandlerTest, UnaryCallInFlight) {
  auto server_stats = NewServerStatsHandler();
  auto client_stats = NewClientStatsHandler("test-agent");
  pillar::metrics::Registry registry;
  auto unregister = pillar::metrics::Register(registry, {server_stats, client_stats});
  ASSERT_TRUE(unregister.has_value()) << unregister.error().Text();

  // Two one-shot signals hold the call in flight: the handler fulfils the first on entry and then
  // blocks on the second until the test has read the gauges.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testsupport::GrpcTestServer server(pillar::rpc::ServerOptions{.stats = {server_stats.get()}});
  server.server().HandleUnary<EchoRequest, EchoResponse>("/echotest.Echo/Unary",
                                                         [&](const base::Context&, const EchoRequest&, EchoResponse&) {
                                                           // A promise can be fulfilled once, so this handler
                                                           // serves a single call; a second one would throw
                                                           // here.
                                                           entered.set_value();
                                                           released.wait();
                                                           return base::Ok();
                                                         });
  server.Start();
  pillar::rpc::ClientConn conn = server.TcpConn(pillar::rpc::ClientOptions{.stats = {client_stats.get()}});

  const std::map<std::string, std::string> server_labels = {{"grpc_method", "Unary"},
                                                            {"grpc_service", "echotest.Echo"}};
  const std::map<std::string, std::string> client_labels = {{"grpc_is_fail_fast", "true"},
                                                            {"grpc_method", "Unary"},
                                                            {"grpc_service", "echotest.Echo"},
                                                            {"grpc_client_user_agent", "test-agent"}};
  // Invoke blocks until the handler returns, so it needs its own thread while this one reads the
  // gauges.
  std::jthread caller([&] {
    EchoResponse resp;
    EXPECT_TRUE(conn.Invoke(base::Context::Background(), "/echotest.Echo/Unary", EchoRequest(), resp).has_value());
  });
  // Reading the gauges before the handler is entered would race with the start hooks. The limit
  // turns a call that does not arrive into a failure.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(GaugeValue(registry, "grpc_server_requests_in_flight", server_labels), 1);
  EXPECT_EQ(GaugeValue(registry, "grpc_client_requests_in_flight", client_labels), 1);
  release.set_value();
  caller.join();
  // The client's gauge can be read right after the join, because the finished call is expected to
  // be counted before Invoke returns.
  EXPECT_EQ(GaugeValue(*client_stats, "grpc_client_requests_in_flight", client_labels), 0);
  // The server may count the end of the call just after the client saw it; stopping waits for it.
  server.Stop();
  EXPECT_EQ(GaugeValue(*server_stats, "grpc_server_requests_in_flight", server_labels), 0);
  (*unregister)();
}

TEST(StatsHandlerTest, UnregisteredMethodsShareOneSeries) {
  auto server_stats = NewServerStatsHandler();
  testsupport::GrpcTestServer server(pillar::rpc::ServerOptions{.stats = {server_stats.get()}});
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      "/echotest.Echo/Unary", [](const base::Context&, const EchoRequest&, EchoResponse&) { return base::Ok(); });
  server.Start();
  pillar::rpc::ClientConn conn = server.TcpConn();
  // Each round uses two new names, one unknown method of a known service and one unknown service,
  // which makes 100 distinct names in all.
  for (int i = 0; i < 50; ++i) {
    for (std::string method : {fmt::format("/echotest.Echo/Probe{}", i), fmt::format("/probe{}.Service/M", i)}) {
      EchoResponse resp;
      auto r = conn.Invoke(base::Context::Background(), method, EchoRequest(), resp);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Code(), base::StatusCode::kUnimplemented);
    }
  }
  // One registered call shows that known methods still get a series of their own beside the shared
  // one.
  EchoResponse resp;
  ASSERT_TRUE(conn.Invoke(base::Context::Background(), "/echotest.Echo/Unary", EchoRequest(), resp).has_value());
  // Stopping first lets the last finish hooks run, so the zero check below does not race with
  // them.
  server.Stop();
  std::set<std::pair<std::string, std::string>> series;
  for (const auto& family : server_stats->Collect()) {
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      // Only the pair of names is kept, so a series per probed name would make this set larger
      // than the two entries wanted.
      series.emplace(labels["grpc_service"], labels["grpc_method"]);
      EXPECT_EQ(m.gauge.value, 0);
    }
  }
  const std::set<std::pair<std::string, std::string>> want = {{"unknown", "unknown"}, {"echotest.Echo", "Unary"}};
  EXPECT_EQ(series, want);
}

}  // namespace
}  // namespace agent_server::tool::metric
