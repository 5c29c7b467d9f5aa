#include "pillar/tracing/impl/reporter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/scoped_fd.h"
#include "pillar/httpclient/curl_transport.h"
#include "pillar/log/sinks.h"
#include "pillar/log/std_logger.h"
#include "pillar/tracing/impl/impl.h"
#include "tests/support/http_server.h"
#include "tests/support/thrift_decode.h"

namespace pillar::tracing::impl {
namespace {

// A socket bound to a free loopback port, which `port` is set to.
base::ScopedFd LoopbackSocket(int type, int& port) {
  base::ScopedFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port = ntohs(addr.sin_port);
  return fd;
}

// The tracing backend's agent for a test: a UDP socket on a free loopback port that decodes each datagram.
class FakeAgent {
 public:
  FakeAgent() : fd_(LoopbackSocket(SOCK_DGRAM, port_)) {
    // Room for every datagram of a test: they are read after the reporter closed.
    int size = 4 << 20;
    setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // The datagrams `Receive` took, as they came.
  const std::vector<std::string>& Datagrams() const { return datagrams_; }

  // Receives and decodes datagrams until `n` spans arrived; fails after a quiet ten seconds.
  std::vector<Batch> Receive(size_t n) {
    std::vector<Batch> batches;
    size_t spans = 0;
    while (spans < n) {
      pollfd p{.fd = fd_.Get(), .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 10'000) != 1) {
        ADD_FAILURE() << "no datagram within ten seconds; spans so far: " << spans;
        break;
      }
      std::string buf(65'536, '\0');
      ssize_t got = recv(fd_.Get(), buf.data(), buf.size(), 0);
      if (got <= 0) continue;
      buf.resize(static_cast<size_t>(got));
      EXPECT_LE(buf.size(), 65'000u);
      auto batch = DecodeAgentBatch(buf);
      if (!batch) {
        ADD_FAILURE() << batch.error().Text();
        break;
      }
      spans += batch->spans.size();
      batches.push_back(std::move(*batch));
      datagrams_.push_back(std::move(buf));
    }
    return batches;
  }

 private:
  // Set while `fd_` is made.
  int port_ = 0;
  base::ScopedFd fd_;
  std::vector<std::string> datagrams_;
};

std::shared_ptr<Span> TracedWork(Tracer& tracer) {
  auto root = tracer.StartSpan("root", {.tags = {{"span.kind", std::string("server")}}});
  auto child = tracer.StartSpan("child", {.child_of = root->Context()});
  child->SetTag("http.status_code", int64_t{200});
  child->SetTag("ratio", 0.25);
  child->SetTag("error", false);
  child->LogFields({{"event", std::string("roundtrip complete")}, {"status", int64_t{200}}});
  child->Finish();
  root->Finish();
  return root;
}

// Checks the two spans of `TracedWork` as they arrived.
void CheckSpans(const std::vector<FinishedSpan>& spans, const SpanContext& root) {
  ASSERT_EQ(spans.size(), 2u);
  const FinishedSpan& child = spans[0];
  const FinishedSpan& parent = spans[1];
  EXPECT_EQ(parent.operation_name, "root");
  EXPECT_EQ(parent.context, root);
  EXPECT_EQ(parent.parent_span_id, 0u);
  EXPECT_EQ(parent.tags, (std::vector<std::pair<std::string, TagValue>>{{"span.kind", std::string("server")}}));
  EXPECT_EQ(child.operation_name, "child");
  EXPECT_EQ(child.context.trace_id_high, root.trace_id_high);
  EXPECT_EQ(child.context.trace_id_low, root.trace_id_low);
  EXPECT_NE(child.context.span_id, root.span_id);
  EXPECT_TRUE(child.context.sampled);
  EXPECT_EQ(child.parent_span_id, root.span_id);
  EXPECT_EQ(child.tags, (std::vector<std::pair<std::string, TagValue>>{
                            {"http.status_code", int64_t{200}}, {"ratio", 0.25}, {"error", false}}));
  ASSERT_EQ(child.logs.size(), 1u);
  EXPECT_EQ(child.logs[0].fields,
            (std::vector<LogField>{{"event", std::string("roundtrip complete")}, {"status", int64_t{200}}}));
  EXPECT_GE(child.logs[0].time, child.start);
  EXPECT_GE(child.finish, child.start);
  EXPECT_GE(parent.finish, child.finish);
  EXPECT_LE(parent.start, child.start);
}

void CheckProcess(const Process& p, std::string_view service) {
  EXPECT_EQ(p.service_name, service);
  ASSERT_EQ(p.tags.size(), 1u);
  EXPECT_EQ(p.tags[0].first, "hostname");
  EXPECT_FALSE(std::get<std::string>(p.tags[0].second).empty());
}

// Checks a batch of `TracedWork` as the Thrift library read it, by the backend's field IDs: Batch {1: process
// {1: serviceName}, 2: spans}; Span {1: traceIdLow, 2: traceIdHigh, 3: spanId, 4: parentSpanId, 5:
// operationName, 7: flags, 8: startTime, 9: duration, 10: tags, 11: logs}; Tag {1: key, 2: vType, 3: vStr,
// 4: vDouble, 5: vBool, 6: vLong}; Log {1: timestamp, 2: fields}.
void CheckDecodedByThrift(const std::string& json_text, std::string_view service, const SpanContext& root) {
  nlohmann::json batch = nlohmann::json::parse(json_text, nullptr, false);
  ASSERT_TRUE(batch.is_object()) << json_text;
  EXPECT_EQ(batch["1"]["1"], service);
  ASSERT_EQ(batch["2"].size(), 2u) << json_text;
  const nlohmann::json& child = batch["2"][0];
  const nlohmann::json& parent = batch["2"][1];
  EXPECT_EQ(parent["1"].get<int64_t>(), static_cast<int64_t>(root.trace_id_low));
  EXPECT_EQ(parent["2"].get<int64_t>(), static_cast<int64_t>(root.trace_id_high));
  EXPECT_EQ(parent["3"].get<int64_t>(), static_cast<int64_t>(root.span_id));
  EXPECT_EQ(parent["4"].get<int64_t>(), 0);
  EXPECT_EQ(parent["5"], "root");
  EXPECT_EQ(parent["7"].get<int>() & 1, 1);
  EXPECT_EQ(child["1"].get<int64_t>(), static_cast<int64_t>(root.trace_id_low));
  EXPECT_EQ(child["4"].get<int64_t>(), static_cast<int64_t>(root.span_id));
  EXPECT_EQ(child["5"], "child");
  EXPECT_GE(child["9"].get<int64_t>(), 0);
  EXPECT_GE(child["8"].get<int64_t>(), parent["8"].get<int64_t>());
  EXPECT_EQ(child["10"][0], (nlohmann::json{{"1", "http.status_code"}, {"2", 3}, {"6", 200}}));
  EXPECT_EQ(child["10"][1], (nlohmann::json{{"1", "ratio"}, {"2", 1}, {"4", 0.25}}));
  EXPECT_EQ(child["10"][2], (nlohmann::json{{"1", "error"}, {"2", 2}, {"5", false}}));
  ASSERT_EQ(child["11"].size(), 1u);
  EXPECT_EQ(child["11"][0]["2"][0], (nlohmann::json{{"1", "event"}, {"2", 0}, {"3", "roundtrip complete"}}));
}

TEST(ReporterTest, SpansReachTheCollectorOverHttp) {
  testsupport::HttpServer collector([](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) {
    w.SetStatus(202);
  });
  auto built = New("jaeger", {{"service_name", "svc"}, {"http_endpoint", collector.Url() + "/api/traces"}});
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto root = TracedWork(*built->tracer);
  // Closing sends what is queued.
  ASSERT_TRUE(built->closer->Close().has_value());
  auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/traces");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-thrift");
  auto batch = DecodeCollectorBatch(requests[0].body);
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  CheckProcess(batch->process, "svc");
  CheckSpans(batch->spans, root->Context());
  base::Result<std::string> decoded = testsupport::DecodeThriftWithPython(requests[0].body, false);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  CheckDecodedByThrift(*decoded, "svc", root->Context());
}

TEST(ReporterTest, CollectorUserAndPasswordFromTheEnvironment) {
  testsupport::HttpServer collector([](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) {
    w.SetStatus(202);
  });
  setenv("JAEGER_ENDPOINT", (collector.Url() + "/api/traces").c_str(), 1);
  setenv("JAEGER_USER", "tracer", 1);
  setenv("JAEGER_PASSWORD", "s3cr3t", 1);
  auto built = New("jaeger", {{"service_name", "svc"}});
  unsetenv("JAEGER_ENDPOINT");
  unsetenv("JAEGER_USER");
  unsetenv("JAEGER_PASSWORD");
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  TracedWork(*built->tracer);
  ASSERT_TRUE(built->closer->Close().has_value());
  auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic dHJhY2VyOnMzY3IzdA==");  // tracer:s3cr3t
}

TEST(ReporterTest, SpansReachTheAgentOverUdp) {
  FakeAgent agent;
  auto built = New("jaeger", {{"service_name", "svc"}, {"udp_endpoint", agent.Endpoint()}});
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto root = TracedWork(*built->tracer);
  ASSERT_TRUE(built->closer->Close().has_value());
  auto batches = agent.Receive(2);
  ASSERT_EQ(batches.size(), 1u);
  CheckProcess(batches[0].process, "svc");
  CheckSpans(batches[0].spans, root->Context());
  // A oneway call (type 4) of the agent's emitBatch with the batch as its first argument.
  base::Result<std::string> decoded = testsupport::DecodeThriftWithPython(agent.Datagrams()[0], true);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  nlohmann::json message = nlohmann::json::parse(*decoded);
  EXPECT_EQ(message["name"], "emitBatch");
  EXPECT_EQ(message["type"], 4);
  CheckDecodedByThrift(message["args"]["1"].dump(), "svc", root->Context());
}

TEST(ReporterTest, UnsampledSpansStayHome) {
  testsupport::HttpServer collector;
  auto built = New("jaeger", {{"service_name", "svc"},
                              {"sampler", "const"},
                              {"sampler_param", "0"},
                              {"http_endpoint", collector.Url() + "/api/traces"}});
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  TracedWork(*built->tracer);
  ASSERT_TRUE(built->closer->Close().has_value());
  EXPECT_TRUE(collector.Requests().empty());
}

TEST(ReporterTest, LargeBatchesAreSplitToFitDatagrams) {
  FakeAgent agent;
  auto reporter = RemoteReporter::Start(NewUdpSender({.service_name = "svc", .tags = {}}, agent.Endpoint()),
                                        {.batch_size = 200, .flush_interval = std::chrono::hours(1)});
  ASSERT_TRUE(reporter.has_value()) << reporter.error().Text();
  std::set<uint64_t> want;
  for (uint64_t i = 1; i <= 120; ++i) {
    FinishedSpan s{.operation_name = "op", .context = {.trace_id_low = 1, .span_id = i, .sampled = true}};
    s.tags.emplace_back("payload", std::string(1000, 'p'));
    want.insert(i);
    (*reporter)->Report(std::move(s));
  }
  // Too large for any datagram: dropped and counted, the rest still goes.
  FinishedSpan huge{.operation_name = "huge", .context = {.trace_id_low = 1, .span_id = 999, .sampled = true}};
  huge.tags.emplace_back("payload", std::string(70'000, 'h'));
  (*reporter)->Report(std::move(huge));
  (*reporter)->Close();
  auto batches = agent.Receive(120);
  EXPECT_GE(batches.size(), 2u);
  std::set<uint64_t> got;
  for (const Batch& b : batches) {
    for (const FinishedSpan& s : b.spans) got.insert(s.context.span_id);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ((*reporter)->Sent(), 120u);
  EXPECT_EQ((*reporter)->Dropped(), 1u);
}

// A port with a listener that never accepts: connections open, requests go out, and no answer ever comes.
class SilentCollector {
 public:
  SilentCollector() : fd_(LoopbackSocket(SOCK_STREAM, port_)) { EXPECT_EQ(listen(fd_.Get(), 16), 0); }
  base::Url Url() const { return base::Url::Parse("http://127.0.0.1:" + std::to_string(port_) + "/api/traces").value(); }

 private:
  // Set while `fd_` is made.
  int port_ = 0;
  base::ScopedFd fd_;
  std::vector<std::string> datagrams_;
};

TEST(ReporterTest, StuckCollectorCostsTheCallerNothing) {
  SilentCollector collector;
  auto reporter = RemoteReporter::Start(
      NewHttpSender({.service_name = "svc", .tags = {}}, collector.Url(), httpclient::NewCurlTransport()),
      {.queue_size = 10, .batch_size = 5, .send_timeout = std::chrono::minutes(10),
       .close_timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(reporter.has_value()) << reporter.error().Text();
  auto tracer = RecordingTracer::Create({.service_name = "svc", .max_kept_spans = 0, .reporter = *reporter});
  ASSERT_TRUE(tracer.has_value());
  // The sender is stuck in its first request: spans beyond the queue are dropped, never waited for.
  for (int i = 0; i < 1000; ++i) (*tracer)->StartSpan("op")->Finish();
  EXPECT_GE((*reporter)->Dropped(), 1000u - 10 - 5);
  // Closing abandons the stuck request after its timeout; every span is accounted for.
  (*reporter)->Close();
  EXPECT_EQ((*reporter)->Sent(), 0u);
  EXPECT_EQ((*reporter)->Dropped(), 1000u);
  // Spans after closing are dropped too.
  (*tracer)->StartSpan("late")->Finish();
  EXPECT_EQ((*reporter)->Dropped(), 1001u);
}

TEST(ReporterTest, FailedSendsAreLoggedOnceInAWhile) {
  auto sink = std::make_shared<pillar::log::TestSink>();
  auto previous = pillar::log::SetStdOutput(sink);
  // A port nobody listens on.
  int closed_port = 0;
  LoopbackSocket(SOCK_STREAM, closed_port);
  auto url = base::Url::Parse("http://127.0.0.1:" + std::to_string(closed_port) + "/api/traces").value();
  auto reporter = RemoteReporter::Start(
      NewHttpSender({.service_name = "svc", .tags = {}}, url, httpclient::NewCurlTransport()),
      {.batch_size = 10, .flush_interval = std::chrono::hours(1), .error_log_interval = std::chrono::hours(1)});
  ASSERT_TRUE(reporter.has_value()) << reporter.error().Text();
  for (uint64_t i = 1; i <= 30; ++i) {
    (*reporter)->Report(FinishedSpan{.operation_name = "op", .context = {.trace_id_low = 1, .span_id = i}});
  }
  (*reporter)->Close();
  pillar::log::SetStdOutput(previous);
  EXPECT_EQ((*reporter)->Dropped(), 30u);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tracing: failed to send spans: posting spans to the collector: "), std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("(10 spans dropped)")) << lines[0];
}

TEST(ReporterTest, BadHttpEndpointIsAConfigurationError) {
  auto built = New("jaeger", {{"service_name", "svc"}, {"http_endpoint", "http://[::1"}});
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(base::Is(built.error(), kErrConfiguration)) << built.error().Text();
}

}  // namespace
}  // namespace pillar::tracing::impl
