/*
 * Runs real calls against a test server and checks which spans are recorded and what context
 * crosses the wire. The client tests share a fixture whose handlers send the received span context
 * back as the reply text, so a test can compare what the server saw with what the client recorded.
 * The last two tests build their own servers: one for the tracer in place by default, one for the
 * server middleware. Spans show up in the recording tracer only once finished, so the counts leave
 * out parents still open.
 */
#include "pillar/tracing/grpc/grpc.h"

#include <gtest/gtest.h>

#include <map>

#include "echotest/echo.pb.h"
#include "pillar/rpc/metadata.h"
#include "pillar/tracing/recording_tracer.h"
#include "tests/support/grpc_server.h"

namespace pillar::tracing::grpc {
namespace {

using echotest::EchoRequest;
using echotest::EchoResponse;

// Installs a recording tracer as the process-wide one for one test.
class ClientTracingTest : public ::testing::Test {
 protected:
  // Registers one handler for both an ordinary method and the health check, before the server
  // starts. The handler answers with "<trace id>/<span id>" when it finds a span context, leaves
  // the text empty when it finds none, and fails with NotFound for the request text "fail".
  void SetUp() override {
    tracer_ = RecordingTracer::Create({.service_name = "test"}).value();
    previous_ = SetGlobalTracer(tracer_);
    for (const char* method : {"/echotest.Echo/Unary", "/grpc.health.v1.Health/Check"}) {
      server_.server().HandleUnary<EchoRequest, EchoResponse>(
          method, [this](const base::Context& ctx, const EchoRequest& req, EchoResponse& resp) -> base::Result<void> {
            if (req.text() == "fail") return base::Fail(base::StatusError(base::StatusCode::kNotFound, "no such"));
            const rpc::Metadata* md = rpc::IncomingMetadata(ctx);
            auto got = tracer_->Extract(Format::kHttpHeaders, [md](const auto& visit) {
              if (md == nullptr) return;
              for (const auto& [k, values] : *md) {
                for (const auto& v : values) visit(k, v);
              }
            });
            if (got) resp.set_text(got->TraceIdString() + "/" + std::to_string(got->span_id));
            return base::Ok();
          });
    }
    server_.Start();
  }
  void TearDown() override { SetGlobalTracer(previous_); }

  std::shared_ptr<RecordingTracer> tracer_;
  std::shared_ptr<Tracer> previous_;
  // Declared last and so destroyed first: the handlers reach `tracer_` through `this`, which must
  // outlive the server.
  testsupport::GrpcTestServer server_;
};

TEST_F(ClientTracingTest, UnaryCallIsAChildSpanAndTheContextReachesTheServer) {
  rpc::ClientConn conn = server_.TcpConn(rpc::ClientOptions{.middleware = {UnaryClientTracingInterceptor()}});
  auto parent = tracer_->StartSpan("parent");
  EchoResponse resp;
  auto r =
      conn.Invoke(ContextWithSpan(base::Context::Background(), parent), "/echotest.Echo/Unary", EchoRequest(), resp);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto spans = tracer_->FinishedSpans();
  // Only the client's span: `parent` is still open, and this server has no tracing middleware to
  // add one.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].operation_name, "/echotest.Echo/Unary");
  EXPECT_EQ(spans[0].parent_span_id, parent->Context().span_id);
  // The server must see the ID of the call's own span, not that of `parent`, or its spans would
  // hang one level too high.
  EXPECT_EQ(resp.text(), spans[0].context.TraceIdString() + "/" + std::to_string(spans[0].context.span_id));
}

TEST_F(ClientTracingTest, HealthChecksPassUntracedOnlyInTheUnaryForm) {
  struct Case {
    std::string_view name;
    rpc::ClientMiddleware middleware;
    size_t want_spans;
  };
  const Case kCases[] = {{"unary", UnaryClientTracingInterceptor(), 0},
                         {"stream", StreamClientTracingInterceptor(), 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both cases record into the same tracer, so each counts only the spans added since this
    // point.
    size_t before = tracer_->FinishedSpans().size();
    rpc::ClientConn conn = server_.TcpConn(rpc::ClientOptions{.middleware = {c.middleware}});
    EchoResponse resp;
    auto r = conn.Invoke(base::Context::Background(), "/grpc.health.v1.Health/Check", EchoRequest(), resp);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(tracer_->FinishedSpans().size() - before, c.want_spans);
    // An untraced call must also send no span context, which the handler shows by an empty reply.
    EXPECT_EQ(resp.text().empty(), c.want_spans == 0);
  }
}

TEST_F(ClientTracingTest, FailedCallMarksTheSpan) {
  rpc::ClientConn conn = server_.TcpConn(rpc::ClientOptions{.middleware = {StreamClientTracingInterceptor()}});
  EchoRequest req;
  req.set_text("fail");
  EchoResponse resp;
  auto r = conn.Invoke(base::Context::Background(), "/echotest.Echo/Unary", req, resp);
  ASSERT_FALSE(r.has_value());
  auto spans = tracer_->FinishedSpans();
  ASSERT_EQ(spans.size(), 1u);
  // A parent ID of 0 marks a root span: the background context holds no span to be a child of.
  EXPECT_EQ(spans[0].parent_span_id, 0u);
  bool error_tag = false;
  for (const auto& [k, v] : spans[0].tags) {
    // `std::get` throws if the tag holds another type, so this also checks that "error" is a
    // boolean.
    if (k == "error") error_tag = std::get<bool>(v);
  }
  EXPECT_TRUE(error_tag);
}

// Installs no tracer, so the middleware picks up the process-wide default. The handler answers 1
// if a non-empty trace header arrived and 0 if not.
TEST(DefaultTracerTest, NothingIsInjected) {
  testsupport::GrpcTestServer server;
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      "/echotest.Echo/Unary", [](const base::Context& ctx, const EchoRequest&, EchoResponse& resp) {
        const rpc::Metadata* md = rpc::IncomingMetadata(ctx);
        resp.set_number(md != nullptr && !md->Get("uber-trace-id").empty() ? 1 : 0);
        return base::Ok();
      });
  server.Start();
  rpc::ClientConn conn = server.TcpConn(rpc::ClientOptions{.middleware = {UnaryClientTracingInterceptor()}});
  EchoResponse resp;
  ASSERT_TRUE(conn.Invoke(base::Context::Background(), "/echotest.Echo/Unary", EchoRequest(), resp).has_value());
  EXPECT_EQ(resp.number(), 0);
}

// Without a span context in the metadata the server starts a trace; with one (in the backend's format, as
// a peer of another implementation sends it) its span joins the caller's trace. A failed call marks it.
TEST(ServerTracingTest, ServerSpansJoinTheCallersTrace) {
  auto tracer = RecordingTracer::Create({.service_name = "test"}).value();
  testsupport::GrpcTestServer server(rpc::ServerOptions{.middleware = {ServerTracingInterceptor(tracer)}});
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      "/echotest.Echo/Unary",
      [](const base::Context& ctx, const EchoRequest& req, EchoResponse&) -> base::Result<void> {
        // Turns a missing span into a failed call, so the first `Invoke` below also checks that
        // the middleware's context reaches the handler.
        if (SpanFromContext(ctx) == nullptr) return base::Fail("no span in the handler's context");
        if (req.text() == "fail") return base::Fail(base::StatusError(base::StatusCode::kNotFound, "no such"));
        return base::Ok();
      });
  server.Start();
  rpc::ClientConn conn = server.TcpConn();
  EchoResponse resp;
  ASSERT_TRUE(conn.Invoke(base::Context::Background(), "/echotest.Echo/Unary", EchoRequest(), resp).has_value());
  rpc::Metadata md;
  // The fields are hexadecimal: trace 0xabc, caller's span 0x12 (18 in decimal), no parent, and a
  // final 1 that marks the trace as sampled. The checks below expect these values back.
  md.Set("uber-trace-id", {"abc:12:0:1"});
  EchoRequest fail;
  fail.set_text("fail");
  EXPECT_FALSE(conn.Invoke(rpc::WithOutgoingMetadata(base::Context::Background(), md), "/echotest.Echo/Unary", fail,
                           resp)
                   .has_value());
  // The spans are read after the stop because a reply reaching the client does not by itself show
  // that the server's finish hook has run.
  server.Stop();
  auto spans = tracer->FinishedSpans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].operation_name, "/echotest.Echo/Unary");
  // The first call carried no span context, so its span is a root; the second call's span follows
  // it in the list.
  EXPECT_EQ(spans[0].parent_span_id, 0u);
  EXPECT_EQ(spans[1].context.trace_id_low, 0xabcu);
  EXPECT_EQ(spans[1].parent_span_id, 0x12u);
  EXPECT_TRUE(spans[1].context.sampled);
  // Looked up by name, so the order in which the tags were set does not matter here.
  std::map<std::string, TagValue> tags(spans[1].tags.begin(), spans[1].tags.end());
  EXPECT_EQ(tags["span.kind"], TagValue(std::string("server")));
  EXPECT_EQ(tags["error"], TagValue(true));
  // 5 is gRPC's NOT_FOUND. The type must be `int64_t`, as the status code is stored in that form.
  EXPECT_EQ(tags["response_code"], TagValue(int64_t{5}));
}

}  // namespace
}  // namespace pillar::tracing::grpc
