/*
 * Checks the tracer construction and the tracing transport against real loopback servers and an
 * in-memory recording tracer. The transport tests send a request, then read the tracer's finished
 * spans and compare names, tags, log records and parent ids. A stub transport stands in where the
 * test must see which trace object reached the delegate. The last test goes end to end: a traced
 * gRPC call whose spans are sent to an HTTP collector and decoded there in two independent ways.
 */
#include "agent-server/internal/tool/tracing/tracing.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "pillar/correlation/context.h"
#include "pillar/httpclient/curl_transport.h"
#include "pillar/log/sinks.h"
#include "echotest/echo.pb.h"
#include "pillar/tracing/connstr/connstr.h"
#include "pillar/tracing/grpc/grpc.h"
#include "pillar/tracing/impl/reporter.h"
#include "pillar/tracing/recording_tracer.h"
#include "tests/support/grpc_server.h"
#include "tests/support/http_server.h"
#include "tests/support/thrift_decode.h"

namespace agent_server::tool::tracing {
namespace {

using pillar::tracing::FinishedSpan;
using pillar::tracing::RecordingTracer;
using pillar::tracing::TagValue;

// Runs each connection string through ConstructTracer and compares either the exact error text or
// the kind and service name of the tracer that comes back.
TEST(ConstructTracerTest, Cases) {
  struct Case {
    std::string_view name;
    std::string service;
    std::string conn;
    std::string_view want_error;  // "" for success
    std::string want_service;     // of a recording tracer; "" for the no-op tracer
  };
  // The error texts show which stage refused the string. The parser's failures start with "unable
  // to parse connection", while the driver's, such as "no service name provided", come without
  // that prefix.
  const Case kCases[] = {
      {"empty", "varnel-ostrel", "", "", ""},
      {"upper_case_driver", "varnel-ostrel", "opentracing://JAEGER",
       "unable to parse connection: invalid connection string", ""},
      {"path", "varnel-ostrel", "opentracing://jaeger/x", "unable to parse connection: invalid connection string", ""},
      {"other_scheme", "varnel-ostrel", "http://jaeger", "unable to parse connection: invalid connection string", ""},
      {"strict_unknown", "varnel-ostrel", "opentracing://jaeger?strict_parsing=1&x=y",
       "jaeger tracer: invalid option: x: jaeger tracer: configuration error", ""},
      {"bad_sampler_param", "varnel-ostrel", "opentracing://jaeger?sampler_param=abc",
       "sampler_param must be a float: jaeger tracer: configuration error", ""},
      {"service_name_wins", "varnel-ostrel", "opentracing://jaeger?service_name=other&udp_endpoint=localhost:6831", "",
       "varnel-ostrel"},
      {"string_service_when_none_given", "", "opentracing://jaeger?service_name=other", "", "other"},
      {"no_service_at_all", "", "opentracing://jaeger", "no service name provided", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ConstructTracer(c.service, c.conn);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want_error);
      // A failed construction has no tracer or closer to look at, so the rest of the loop body is
      // for successes only.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Holds for the no-op tracer as well: a successful result has a closer, and closing it
    // succeeds.
    ASSERT_NE(got->closer, nullptr);
    EXPECT_TRUE(got->closer->Close().has_value());
    // Gives null when the tracer is of another type, which is how the no-op case is told from the
    // recording ones.
    auto* recording = dynamic_cast<RecordingTracer*>(got->tracer.get());
    if (c.want_service.empty()) {
      EXPECT_EQ(recording, nullptr);
      EXPECT_NE(dynamic_cast<pillar::tracing::NopTracer*>(got->tracer.get()), nullptr);
    } else {
      ASSERT_NE(recording, nullptr);
      EXPECT_EQ(recording->Options().service_name, c.want_service);
    }
  }
  auto parse_error = ConstructTracer("s", "opentracing://JAEGER");
  ASSERT_FALSE(parse_error.has_value());
  // The parse failure carries the connection error only as text.
  EXPECT_FALSE(base::Is(parse_error.error(), pillar::tracing::connstr::kErrInvalidConnection));
  // Unlike the parse failure above, the driver's error keeps its identity and can be matched by
  // callers.
  EXPECT_TRUE(base::Is(ConstructTracer("s", "opentracing://jaeger?sampler_param=x").error(),
                       pillar::tracing::impl::kErrConfiguration));
}

// The "event" values of a span's records, in the order they were logged. The value must hold a
// string, otherwise std::get throws and the test fails.
std::vector<std::string> Events(const FinishedSpan& span) {
  std::vector<std::string> out;
  for (const auto& log : span.logs) {
    for (const auto& f : log.fields) {
      if (f.key == "event") out.push_back(std::get<std::string>(f.value));
    }
  }
  return out;
}

// The value of the first tag with this key. A missing tag gives a marker string instead of ending
// the test, so the comparison in the caller fails and prints it.
TagValue Tag(const FinishedSpan& span, std::string_view key) {
  for (const auto& [k, v] : span.tags) {
    if (k == key) return v;
  }
  return std::string("<missing>");
}

// The test framework builds a new fixture for each test, so the tracer and the server start
// without spans or requests from the others.
class TracingRoundTripperTest : public ::testing::Test {
 protected:
  // Must stay above `rt_`: members are initialised in declaration order, and the transport's
  // initialiser copies this pointer.
  std::shared_ptr<RecordingTracer> tracer_ = RecordingTracer::Create({.service_name = "test"}).value();
  testsupport::HttpServer server_;
  std::shared_ptr<pillar::httpclient::RoundTripperInterface> rt_ =
      NewRoundTripper(pillar::httpclient::NewCurlTransport(), {WithRoundTripperTracer(tracer_)});
};

// One request without a parent span, checked from the caller's side through the finished span and
// from the server's side through the headers it received.
TEST_F(TracingRoundTripperTest, NewTraceWithTagsLogsAndInjectedContext) {
  pillar::httpclient::Request req;
  // The query holds one secret parameter and one ordinary one, to show that masking changes the
  // first and keeps the second.
  req.url = *base::Url::Parse(server_.Url() + "/p?private_token=abc&x=1");
  auto res = rt_->RoundTrip(base::Context::Background(), std::move(req));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  res->body->Close();

  // The span is already finished by now because RoundTrip ends it before returning; closing the
  // body has no part in that.
  auto spans = tracer_->FinishedSpans();
  ASSERT_EQ(spans.size(), 1u);
  const FinishedSpan& span = spans[0];
  EXPECT_EQ(span.operation_name, "GET http://127.0.0.1:" + std::to_string(server_.Port()));
  // A parent id of zero marks the root of a new trace.
  EXPECT_EQ(span.parent_span_id, 0u);
  EXPECT_EQ(Tag(span, "span.kind"), TagValue(std::string("client")));
  EXPECT_EQ(Tag(span, "http.method"), TagValue(std::string("GET")));
  EXPECT_EQ(Tag(span, "http.url"), TagValue(server_.Url() + "/p?private_token=[FILTERED]&x=1"));
  // The first request has to open a connection, so the connect events appear. The URL is plain
  // http, so there are no TLS events between "connect done" and "headers written".
  EXPECT_EQ(Events(span),
            (std::vector<std::string>{"connect started", "connect done", "headers written", "request written",
                                      "got first response byte", "roundtrip complete"}));
  // The status has to be written as int64_t: the value is a variant, and two variants are equal
  // only when they hold the same type.
  EXPECT_EQ(span.logs.back().fields, (std::vector<pillar::tracing::LogField>{
                                         {"event", std::string("roundtrip complete")}, {"status", int64_t{200}}}));

  // The server can continue the trace from the request's headers.
  ASSERT_EQ(server_.Requests().size(), 1u);
  const testsupport::HttpRequest got = server_.Requests()[0];
  // Extraction pulls from a function that hands each header to `visit`, the mirror image of the
  // writer used for injection.
  auto extracted = tracer_->Extract(pillar::tracing::Format::kHttpHeaders, [&got](const auto& visit) {
    for (const auto& [k, v] : got.headers) visit(k, v);
  });
  ASSERT_TRUE(extracted.has_value()) << extracted.error().Text();
  // The server must see the client span's own context, so that a span it starts becomes a child of
  // this one and not a sibling.
  EXPECT_EQ(*extracted, span.context);
}

// With a span in the context, the request's span must join that span's trace and not start a new
// one.
TEST_F(TracingRoundTripperTest, ChildOfTheContextsSpan) {
  auto parent = tracer_->StartSpan("parent");
  base::Context ctx = pillar::tracing::ContextWithSpan(base::Context::Background(), parent);
  auto res =
      rt_->RoundTrip(ctx, pillar::httpclient::Request{.method = "POST", .url = *base::Url::Parse(server_.Url())});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  res->body->Close();
  auto spans = tracer_->FinishedSpans();
  // Only the request's span is counted, because the parent is never finished in this test.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].parent_span_id, parent->Context().span_id);
  EXPECT_EQ(spans[0].context.trace_id_low, parent->Context().trace_id_low);
  EXPECT_EQ(spans[0].operation_name, "POST http://127.0.0.1:" + std::to_string(server_.Port()));
}

// Uses a port on which nothing listens, so the connection is refused without depending on an
// outside host.
TEST_F(TracingRoundTripperTest, TransportErrorIsRecordedAndReturned) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is zero, which asks the kernel to pick a free one.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  // Reads back the port the kernel chose; until this call `addr` still says zero.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket was bound but never put into listening state, and closing it gives the port up, so
  // a connect to it fails.
  close(fd);
  auto url = base::Url::Parse("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  auto res = rt_->RoundTrip(base::Context::Background(), pillar::httpclient::Request{.url = *url});
  ASSERT_FALSE(res.has_value());
  auto spans = tracer_->FinishedSpans();
  ASSERT_EQ(spans.size(), 1u);
  ASSERT_FALSE(spans[0].logs.empty());
  // The closing record must carry the same text as the error the caller gets. Earlier records are
  // left unchecked here, since the connect callbacks add their own.
  EXPECT_EQ(spans[0].logs.back().fields,
            (std::vector<pillar::tracing::LogField>{{"event", std::string("roundtrip error")},
                                                    {"error", res.error().Text()}}));
}

// Asks for the request's moments only when the span's records will leave the process: an unsampled or a
// no-op span's would go nowhere, and asking puts the HTTP client in a slower mode. A trace the caller set
// reaches the transport either way.
TEST(TracingRoundTripperMomentsTest, AskedOnlyForASampledSpan) {
  // Records the trace each request reached it with, and answers 200.
  class Recorder : public pillar::httpclient::RoundTripperInterface {
   public:
    base::Result<pillar::httpclient::Response> RoundTrip(const base::Context&,
                                                         pillar::httpclient::Request request) override {
      // Keeps a reference to the trace, so the pointers compared below stay valid after the
      // request itself is gone.
      traces.push_back(request.trace);
      // Reports one moment as a real transport would. The trace may be null, because the first
      // request of each case is sent without one.
      if (request.trace && request.trace->wrote_headers) request.trace->wrote_headers();
      return pillar::httpclient::Response{.status_code = 200,
                                          .body = pillar::httpclient::StringBody(""),
                                          .content_length = 0};
    }
    std::vector<std::shared_ptr<const pillar::httpclient::ClientTrace>> traces;
  };
  struct Case {
    std::string_view name;
    std::shared_ptr<pillar::tracing::Tracer> tracer;
    bool want_moments;
  };
  // Held outside the table because its spans are read again after the loop.
  auto sampled = RecordingTracer::Create({.service_name = "test"}).value();
  // The middle tracer makes real spans with sampling turned off, so it shows that the span's
  // sampled flag decides, not the type of the tracer.
  const Case kCases[] = {
      {"no-op tracer", std::make_shared<pillar::tracing::NopTracer>(), false},
      {"unsampled",
       RecordingTracer::Create({.service_name = "test", .sampler_type = "const", .sampler_param = 0}).value(), false},
      {"sampled", sampled, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    auto rt = NewRoundTripper(recorder, {WithRoundTripperTracer(c.tracer)});
    // Starts from zero in each case; the callback below adds one whenever the caller's own trace
    // is called.
    int callers_moments = 0;
    auto callers = std::make_shared<pillar::httpclient::ClientTrace>();
    callers->wrote_headers = [&callers_moments] { ++callers_moments; };
    using Trace = std::shared_ptr<const pillar::httpclient::ClientTrace>;
    // Two requests per case, first without and then with a caller's trace, so `traces[0]` and
    // `traces[1]` below stand for these two situations.
    for (const Trace& trace : {Trace(), Trace(callers)}) {
      pillar::httpclient::Request req{.url = *base::Url::Parse("http://127.0.0.1:1/x"), .trace = trace};
      auto res = rt->RoundTrip(base::Context::Background(), std::move(req));
      ASSERT_TRUE(res.has_value()) << res.error().Text();
    }
    ASSERT_EQ(recorder->traces.size(), 2u);
    if (c.want_moments) {
      // A sampled span brings its own trace even when the caller set none; with one set, the
      // delegate sees a wrapper and not the caller's object.
      ASSERT_NE(recorder->traces[0].get(), nullptr);
      EXPECT_NE(recorder->traces[1].get(), callers.get());
    } else {
      // Without sampling the pointer passes through untouched: null stays null, and the caller's
      // trace arrives as the very same object.
      EXPECT_EQ(recorder->traces[0].get(), nullptr);
      EXPECT_EQ(recorder->traces[1].get(), callers.get());
    }
    // The caller's own callback ran through whatever wraps it.
    EXPECT_EQ(callers_moments, 1);
  }
  // The sampled span logged the moment its request reported.
  auto spans = sampled->FinishedSpans();
  // One span for each of the two requests sent in the sampled case.
  ASSERT_EQ(spans.size(), 2u);
  // The stub reports nothing but written headers, so the only other record is the closing one.
  EXPECT_EQ(Events(spans[0]), (std::vector<std::string>{"headers written", "roundtrip complete"}));
}

// A tracer whose injection fails, to see the warning.
class FailingInjectTracer : public pillar::tracing::NopTracer {
 public:
  // Overrides injection alone; starting and finishing spans stays as in the no-op tracer.
  base::Result<void> Inject(const pillar::tracing::SpanContext&, pillar::tracing::Format,
                            const pillar::tracing::TextMapWriter&) override {
    return base::Fail("no carrier");
  }
};

// A failed injection must leave the request and its answer as they are and show up only in the
// log.
TEST_F(TracingRoundTripperTest, FailedInjectionOnlyWarns) {
  auto sink = std::make_shared<pillar::log::TestSink>();
  // Builds its own transport, because the fixture's uses the recording tracer and has no logger
  // set.
  auto rt = NewRoundTripper(
      pillar::httpclient::NewCurlTransport(),
      {WithRoundTripperTracer(std::make_shared<FailingInjectTracer>()), WithLogger(pillar::log::NewTestLogger(sink))});
  // The correlation id is put in the context so that the test can see the warning pick it up from
  // there.
  auto res = rt->RoundTrip(pillar::correlation::ContextWithCorrelation(base::Context::Background(), "cid"),
                           pillar::httpclient::Request{.url = *base::Url::Parse(server_.Url())});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  res->body->Close();
  // The request reached the server although no span context could be written.
  EXPECT_EQ(server_.Requests().size(), 1u);
  // Compares the sink's complete content, so a second line or an additional field would fail the
  // test too.
  EXPECT_EQ(
      sink->Lines(),
      std::vector<std::string>{
          R"({"level":"warn","msg":"tracing span injection failed","error":"no carrier","correlation_id":"cid"})"});
}

// The agent server's tracer, built from its connection string, reports a traced call through the gRPC
// client and server middleware to the collector: one trace, the server span a child of the client's.
TEST(TracedCallTest, SpansOfACallReachTheCollector) {
  // Stands in for the trace collector: it accepts what is posted and keeps the requests, which are
  // decoded at the end.
  testsupport::HttpServer collector([](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) {
    w.SetStatus(202);
  });
  // The string names another service on purpose; the batches must still arrive under the name
  // passed as the first argument.
  auto built = ConstructTracer("varnel-ostrel", "opentracing://jaeger?service_name=other&http_endpoint=" +
                                                    collector.Url() + "/api/traces");
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  // The client interceptor below is given no tracer, so the built one has to be the global one
  // while the call runs. The old one is kept to be put back for the tests that follow.
  auto previous = pillar::tracing::SetGlobalTracer(built->tracer);
  {
    testsupport::GrpcTestServer server(
        pillar::rpc::ServerOptions{.middleware = {pillar::tracing::grpc::ServerTracingInterceptor(built->tracer)}});
    server.server().HandleUnary<echotest::EchoRequest, echotest::EchoResponse>(
        "/echotest.Echo/Unary",
        [](const base::Context& ctx, const echotest::EchoRequest&, echotest::EchoResponse&) -> base::Result<void> {
          // The handler runs in the server span.
          if (pillar::tracing::SpanFromContext(ctx) == nullptr) return base::Fail("no span");
          return base::Ok();
        });
    server.Start();
    // A real TCP connection, so the span context has to travel in the call's metadata to link the
    // two sides.
    pillar::rpc::ClientConn conn =
        server.TcpConn({.middleware = {pillar::tracing::grpc::UnaryClientTracingInterceptor()}});
    echotest::EchoResponse resp;
    // The background context holds no span, which makes the client span the root of the trace.
    auto r = conn.Invoke(base::Context::Background(), "/echotest.Echo/Unary", echotest::EchoRequest(), resp);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // The server finishes its span when the call ends, which stopping waits for.
    server.Stop();
  }
  pillar::tracing::SetGlobalTracer(previous);
  // Has to come before the collector's requests are read: spans the reporter still holds are sent
  // when it closes.
  ASSERT_TRUE(built->closer->Close().has_value());

  std::vector<FinishedSpan> spans;
  // The same spans as the Thrift library reads them (Batch {1: process {1: serviceName}, 2: spans}; Span
  // {3: spanId, 4: parentSpanId, 5: operationName}).
  std::map<int64_t, int64_t> parents_by_thrift;
  // The two spans may arrive in one batch or in two, so they are gathered over all requests before
  // being counted.
  for (const auto& req : collector.Requests()) {
    auto batch = pillar::tracing::impl::DecodeCollectorBatch(req.body);
    ASSERT_TRUE(batch.has_value()) << batch.error().Text();
    EXPECT_EQ(batch->process.service_name, "varnel-ostrel");
    spans.insert(spans.end(), batch->spans.begin(), batch->spans.end());
    // A second reading by another implementation; an encoder and decoder that shared one mistake
    // would otherwise agree with each other.
    base::Result<std::string> decoded = testsupport::DecodeThriftWithPython(req.body, false);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    nlohmann::json thrift = nlohmann::json::parse(*decoded);
    EXPECT_EQ(thrift["1"]["1"], "varnel-ostrel");
    // Thrift identifies fields by number, and the decoded JSON uses those numbers as string keys.
    for (const nlohmann::json& span : thrift["2"]) {
      EXPECT_EQ(span["5"], "/echotest.Echo/Unary");
      parents_by_thrift[span["3"].get<int64_t>()] = span["4"].get<int64_t>();
    }
  }
  ASSERT_EQ(spans.size(), 2u);
  const FinishedSpan* client = nullptr;
  const FinishedSpan* server_span = nullptr;
  for (const FinishedSpan& s : spans) {
    for (const auto& [k, v] : s.tags) {
      // Sorts the spans by their kind, since their arrival order is not fixed. Any kind other than
      // "client" lands in `server_span`, so two client spans would leave that pointer null and
      // fail below.
      if (k == "span.kind") (std::get<std::string>(v) == "client" ? client : server_span) = &s;
    }
  }
  ASSERT_NE(client, nullptr);
  ASSERT_NE(server_span, nullptr);
  EXPECT_EQ(client->operation_name, "/echotest.Echo/Unary");
  EXPECT_EQ(server_span->operation_name, "/echotest.Echo/Unary");
  EXPECT_EQ(client->parent_span_id, 0u);
  // The link the whole test is about: the server's parent is the client span, which itself has no
  // parent.
  EXPECT_EQ(server_span->parent_span_id, client->context.span_id);
  EXPECT_EQ(server_span->context.TraceIdString(), client->context.TraceIdString());
  // Thrift has only signed 64-bit integers, so the ids are cast before the comparison. The map
  // must hold two entries, client to 0 and server to client.
  EXPECT_EQ(parents_by_thrift, (std::map<int64_t, int64_t>{
                                   {static_cast<int64_t>(client->context.span_id), 0},
                                   {static_cast<int64_t>(server_span->context.span_id),
                                    static_cast<int64_t>(client->context.span_id)}}));
}

}  // namespace
}  // namespace agent_server::tool::tracing
