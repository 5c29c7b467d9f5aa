/*
 * Runs unary calls between a test server and a connection to it, each side with its own metrics
 * middleware, and checks the families both sides collect afterwards. The counters are flattened
 * into a map, so that one lookup checks name, labels and value together. The histogram exists only
 * once it is enabled, so the order of calls and enabling decides what it holds. Name splitting and
 * the process-wide defaults are checked without any call.
 */
#include "pillar/metrics/rpc_metrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "echotest/echo.pb.h"
#include "tests/support/grpc_server.h"

namespace pillar::metrics {
namespace {

using echotest::EchoRequest;
using echotest::EchoResponse;

TEST(SplitMethodNameTest, Cases) {
  struct Case {
    std::string_view in, service, method;
  };
  // The leading slash is optional and the first slash after it splits the name, so "/a/b/c" gives
  // "a" and "b/c". A name with no slash left to split at gives "unknown" for both halves, not for
  // one alone.
  const Case kCases[] = {
      {"/pkg.Service/Method", "pkg.Service", "Method"},
      {"pkg.Service/Method", "pkg.Service", "Method"},
      {"/a/b/c", "a", "b/c"},
      {"/nomethod", "unknown", "unknown"},
      {"", "unknown", "unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto [service, method] = SplitMethodName(c.in);
    EXPECT_EQ(service, c.service);
    EXPECT_EQ(method, c.method);
  }
}

// Counter values by family name and its labels written "k=v,k=v" in label order.
std::map<std::string, double> Values(const Collector& c) {
  // Each label brings its own comma, so a counter without labels is keyed by the bare family name.
  // A metric of another type lands here too, with the counter's default of 0.
  std::map<std::string, double> out;
  for (const auto& family : c.Collect()) {
    for (const auto& m : family.metric) {
      std::string key = family.name;
      for (const auto& l : m.label) key += "," + l.name + "=" + l.value;
      out[key] = m.counter.value;
    }
  }
  return out;
}

TEST(RpcMetricsTest, CountsStartedReceivedAndHandledCallsOnBothSides) {
  ServerMetrics server_metrics;
  ClientMetrics client_metrics;
  testsupport::GrpcTestServer server(pillar::rpc::ServerOptions{.middleware = {server_metrics.Middleware()}});
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      "/echotest.Echo/Unary", [](const base::Context&, const EchoRequest& req, EchoResponse&) -> base::Result<void> {
        // The request's text picks the outcome, so one handler yields both an OK and a NotFound
        // code.
        if (req.text() == "fail") return base::Fail(base::StatusError(base::StatusCode::kNotFound, "no such"));
        return base::Ok();
      });
  server.Start();
  pillar::rpc::ClientConn conn = server.TcpConn(pillar::rpc::ClientOptions{.middleware = {client_metrics.Middleware()}});
  EchoRequest ok, fail;
  fail.set_text("fail");
  EchoResponse resp;
  // Two good calls and one failing call give the numbers expected below: 3 started, 2 handled with
  // OK and 1 with NotFound.
  ASSERT_TRUE(conn.Invoke(base::Context::Background(), "/echotest.Echo/Unary", ok, resp).has_value());
  ASSERT_TRUE(conn.Invoke(base::Context::Background(), "/echotest.Echo/Unary", ok, resp).has_value());
  ASSERT_FALSE(conn.Invoke(base::Context::Background(), "/echotest.Echo/Unary", fail, resp).has_value());

  // The labels common to all keys, in label order. "grpc_code" sorts before them, so the handled
  // keys put it between the family name and this suffix.
  const std::string m = ",grpc_method=Unary,grpc_service=echotest.Echo";
  for (auto [prefix, values] : {std::pair{std::string("grpc_server_"), Values(server_metrics)},
                                std::pair{std::string("grpc_client_"), Values(client_metrics)}}) {
    // Indexing inserts 0 for a missing key, so a series that was never created shows up as a
    // failed comparison with 0.
    EXPECT_EQ(values[prefix + "started_total" + m], 3);
    EXPECT_EQ(values[prefix + "handled_total,grpc_code=OK" + m], 2);
    EXPECT_EQ(values[prefix + "handled_total,grpc_code=NotFound" + m], 1);
  }
  // The sides differ here: the server received a request message in all three calls, while the
  // client received a response message only in the two that succeeded.
  EXPECT_EQ(Values(server_metrics)["grpc_server_msg_received_total" + m], 3);
  EXPECT_EQ(Values(client_metrics)["grpc_client_msg_received_total" + m], 2);
}

TEST(RpcMetricsTest, HandlingTimeHistogramTimesTheCallsStartedOnceItIsOn) {
  ServerMetrics server_metrics;
  ClientMetrics client_metrics;
  testsupport::GrpcTestServer server(pillar::rpc::ServerOptions{.middleware = {server_metrics.Middleware()}});
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      "/echotest.Echo/Unary", [](const base::Context&, const EchoRequest&, EchoResponse&) -> base::Result<void> { return base::Ok(); });
  server.Start();
  pillar::rpc::ClientConn conn = server.TcpConn(pillar::rpc::ClientOptions{.middleware = {client_metrics.Middleware()}});
  EchoResponse resp;
  // Made before the histograms exist. If it were timed after all, the sample count below would be
  // 3 instead of 2.
  ASSERT_TRUE(conn.Invoke(base::Context::Background(), "/echotest.Echo/Unary", EchoRequest(), resp));

  std::shared_ptr<HistogramVec> server_histogram = server_metrics.EnableHandlingTimeHistogram({0.25, 2.5});
  std::shared_ptr<HistogramVec> client_histogram = client_metrics.EnableHandlingTimeHistogram({0.25, 2.5});
  ASSERT_NE(server_histogram, nullptr);
  ASSERT_NE(client_histogram, nullptr);
  // A second enabling is refused with null, whatever its bounds; the bounds checked below are
  // still those of the first.
  EXPECT_EQ(server_metrics.EnableHandlingTimeHistogram({1}), nullptr);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conn.Invoke(base::Context::Background(), "/echotest.Echo/Unary", EchoRequest(), resp));
  }

  for (auto [name, histogram] : {std::pair{"grpc_server_handling_seconds", server_histogram},
                                 std::pair{"grpc_client_handling_seconds", client_histogram}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(histogram->Describe(), std::vector<std::string>{name});
    auto families = histogram->Collect();
    ASSERT_EQ(families.size(), 1u);
    // Both timed calls went to the same method, so they share one series. The size is asserted
    // first because the next line indexes into it.
    ASSERT_EQ(families[0].metric.size(), 1u);
    const prometheus::ClientMetric& m = families[0].metric[0];
    std::map<std::string, std::string> labels;
    for (const auto& l : m.label) labels[l.name] = l.value;
    // The whole label set is compared, so an additional label such as the status code would fail
    // here.
    EXPECT_EQ(labels, (std::map<std::string, std::string>{{"grpc_method", "Unary"}, {"grpc_service", "echotest.Echo"}}));
    // Only the calls made after it was turned on.
    EXPECT_EQ(m.histogram.sample_count, 2u);
    std::vector<double> bounds;
    for (const auto& b : m.histogram.bucket) bounds.push_back(b.upper_bound);
    // Two bounds were given and three come back: the last bucket, up to infinity, is added to
    // them.
    EXPECT_EQ(bounds, (std::vector<double>{0.25, 2.5, std::numeric_limits<double>::infinity()}));
  }
}

TEST(RpcMetricsTest, DefaultsAreRegisteredOnce) {
  // The default has to be fetched before the attempt to register another set: the refusal then
  // shows that the default one already occupies these families in the registry.
  ServerMetrics& s = DefaultServerMetrics();
  EXPECT_EQ(&s, &DefaultServerMetrics());
  EXPECT_FALSE(DefaultRegistry().Register(std::make_shared<ServerMetrics>()).has_value());
  (void)DefaultClientMetrics();
  EXPECT_FALSE(DefaultRegistry().Register(std::make_shared<ClientMetrics>()).has_value());
}

}  // namespace
}  // namespace pillar::metrics
