/*
 * Runs the middleware against real client and server calls over the echo service, and checks the
 * plain helpers directly. Most server tests follow one path: build the options, start a server,
 * open a call, then receive until the call ends, because that end is what shows the handler has
 * finished and its effects can be read. Log output is compared as whole lines from a shared
 * in-memory sink, so field order and absent fields count too. Handlers capture the test's locals
 * by reference, so a test must see its call end before those locals go away.
 */
#include "agent-server/internal/tool/grpctool/interceptors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "echotest/echo.pb.h"
#include "pillar/correlation/context.h"
#include "pillar/grpccorrelation/grpccorrelation.h"
#include "pillar/log/sinks.h"
#include "pillar/rpc/status.h"
#include "tests/support/grpc_server.h"

namespace agent_server::tool::grpctool {
namespace {

using namespace std::chrono_literals;
using echotest::EchoRequest;
using echotest::EchoResponse;

constexpr char kUnary[] = "/echotest.Echo/Unary";
constexpr char kBidi[] = "/echotest.Echo/Bidi";
constexpr char kServerStream[] = "/echotest.Echo/ServerStream";

// Marks a context with a number, so a test can tell whether values survive when middleware or
// JoinContexts derives a new context.
const base::ContextKey<int> kMarkKey("test.mark");

// Fails every message whose text is "bad".
base::Result<void> NoBadText(const google::protobuf::Message& msg) {
  // One validator serves both directions, so the message may be either type. A failed pointer cast
  // gives null, and a message of neither type is treated as having empty text and passes.
  const auto* req = dynamic_cast<const EchoRequest*>(&msg);
  const auto* resp = dynamic_cast<const EchoResponse*>(&msg);
  std::string text = req != nullptr ? req->text() : resp != nullptr ? resp->text() : "";
  // The text is fixed and names EchoResponse even when a request failed. The tests below compare
  // it in full, so changing it here means changing them.
  if (text == "bad") return base::Fail("invalid EchoResponse.Text: value must not be bad");
  return base::Ok();
}

// Only one leading slash is dropped, and the split is then at the last slash left. "/a.B/c/D"
// becomes "a.B/c/D" and splits before "D", while "//x" becomes "/x", whose only slash is at
// position 0, leaving an empty service rather than "unknown".
TEST(SplitGrpcMethodTest, Table) {
  struct Case {
    std::string_view in, service, method;
  };
  const Case cases[] = {
      {"/varnel.agent.kubernetes_api.rpc.KubernetesApi/MakeRequest", "varnel.agent.kubernetes_api.rpc.KubernetesApi",
       "MakeRequest"},
      {"/a.B/c/D", "a.B/c", "D"},
      {"noslash", "unknown", "noslash"},
      {"/noslash", "unknown", "noslash"},
      {"//x", "", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [service, method] = SplitGrpcMethod(c.in);
    EXPECT_EQ(service, c.service);
    EXPECT_EQ(method, c.method);
  }
}

// Covers both routes to true: the context errors, bare or wrapped, and the two RPC codes, bare or
// under a prefix. The last two rows keep other failures from counting as cancellation: a status
// with a different code, and an error with no status at all.
TEST(RequestCanceledTest, Table) {
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {"context canceled", base::kCanceled, true},
      {"deadline wrapped", base::Wrap(base::kDeadlineExceeded, "wait"), true},
      {"status canceled under a prefix",
       base::Wrap(pillar::rpc::NewStatusError(base::StatusCode::kCanceled, "x"), "ostrel RecvMsg()"), true},
      {"status deadline", base::StatusError(base::StatusCode::kDeadlineExceeded, "late"), true},
      {"status unavailable", pillar::rpc::NewStatusError(base::StatusCode::kUnavailable, "unavailable"), false},
      {"plain", base::Error("boom"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestCanceled(c.err), c.want);
  }
}

// The opposite of RequestCanceled, which follows the causes: here one layer of wrapping is enough
// to turn the answer to false.
TEST(IsStatusErrorTest, OnlyTheValueItself) {
  base::Error st = pillar::rpc::NewStatusError(base::StatusCode::kInternal, "x");
  EXPECT_TRUE(IsStatusError(st));
  EXPECT_FALSE(IsStatusError(base::Wrap(st, "p")));
}

class InterceptorsTest : public ::testing::Test {
 protected:
  // A bidi handler that logs one line through the request logger, then echoes until the client half-closes.
  static base::Result<void> LoggingEcho(pillar::rpc::ServerStream& stream) {
    // This aborts the process when the context holds no logger, so the handler may only be
    // registered on a server that has the logger middleware.
    LoggerFromContext(stream.Context()).Info("handling");
    for (;;) {
      EchoRequest req;
      if (auto r = stream.Recv(req); !r) {
        // End of input is the client's half-close, the normal way out, and becomes an OK status.
        // Any other receive error is returned as the call's result.
        if (base::Is(r.error(), pillar::rpc::kEOF)) return base::Ok();
        return r;
      }
      EchoResponse resp;
      resp.set_text(req.text());
      if (auto r = stream.Send(resp); !r) return r;
    }
  }
};

// Two servers write to one sink and get the same metadata; only the first has the middleware that
// turns the header into a correlation id. The second must leave the field out altogether, not log
// it empty.
TEST_F(InterceptorsTest, RequestLoggerFieldsWithAndWithoutCorrelation) {
  auto sink = std::make_shared<pillar::log::TestSink>();
  pillar::rpc::ServerOptions options;
  // Order matters: the logger middleware keeps the context as it finds it and later reads the
  // correlation id from that one. Placed first, it would keep a context without the id.
  options.middleware = {pillar::grpccorrelation::StreamServerCorrelationInterceptor(),
                        StreamServerLoggerInterceptor(pillar::log::NewTestLogger(sink))};
  testsupport::GrpcTestServer with_correlation(std::move(options));
  with_correlation.server().Handle(kBidi, LoggingEcho);
  with_correlation.Start();

  pillar::rpc::ServerOptions plain_options;
  plain_options.middleware = {StreamServerLoggerInterceptor(pillar::log::NewTestLogger(sink))};
  testsupport::GrpcTestServer plain(std::move(plain_options));
  plain.server().Handle(kBidi, LoggingEcho);
  plain.Start();

  pillar::rpc::Metadata md;
  md.Append("x-varnel-correlation-id", "corr-1");
  base::Context ctx = pillar::rpc::WithOutgoingMetadata(base::Context::Background(), md);
  for (auto* server : {&with_correlation, &plain}) {
    auto stream = server->TcpConn().NewStream(ctx, kBidi);
    ASSERT_TRUE(stream);
    // The handler echoes until the client half-closes, so without this the receive below would
    // wait for a reply that never comes.
    ASSERT_TRUE(stream->CloseSend());
    EchoResponse resp;
    // Nothing was sent to echo, so the first receive already reports the end of the call. Waiting
    // for it also fixes the order of the sink's lines, since the second server is called only
    // after the first has logged.
    auto r = stream->Recv(resp);
    ASSERT_TRUE(base::Is(r.error(), pillar::rpc::kEOF)) << r.error().Text();
  }
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{
                R"({"level":"info","msg":"handling","correlation_id":"corr-1","grpc_service":"echotest.Echo","grpc_method":"Bidi"})",
                R"({"level":"info","msg":"handling","grpc_service":"echotest.Echo","grpc_method":"Bidi"})"}));
}

// The request logger is built lazily, so this makes the first use a race between eight threads and
// checks that they all get the same object, built from the call's own correlation id.
TEST_F(InterceptorsTest, RequestLoggerFirstUsedByManyThreadsIsOneLogger) {
  auto sink = std::make_shared<pillar::log::TestSink>();
  pillar::rpc::ServerOptions options;
  options.middleware = {pillar::grpccorrelation::StreamServerCorrelationInterceptor(),
                        StreamServerLoggerInterceptor(pillar::log::NewTestLogger(sink))};
  testsupport::GrpcTestServer server(std::move(options));
  constexpr int kThreads = 8;
  // Each thread writes only its own slot, so no lock is needed; the test reads the slots after the
  // call has ended.
  std::vector<const pillar::log::Logger*> seen(kThreads);
  std::vector<const pillar::log::Field*> fields(kThreads);
  server.server().Handle(kBidi, [&](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    // A context made later with another correlation id: the call's own id is the one logged.
    base::Context later = pillar::correlation::ContextWithCorrelation(stream.Context(), "corr-later");
    // Holds the threads until all eight have arrived, so that they reach the unbuilt logger as
    // close together as possible.
    std::latch start(kThreads);
    // Declared after the latch and the later context, so it is destroyed first. Its destructor
    // joins the threads while what they refer to still exists, and the call cannot end before they
    // have logged.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Even threads use the call's context and odd ones the derived context. Both lookups must
        // find the same stored logger, because the derived context inherits it.
        const pillar::log::Logger& log = LoggerFromContext(i % 2 == 0 ? stream.Context() : later);
        seen[i] = &log;
        // The address of the field storage is compared as well as the logger's own, so a rebuild
        // in place that allocated new fields could also show up.
        fields[i] = log.Fields().data();
        log.Info("first use");
      });
    }
    return base::Ok();
  });
  server.Start();

  pillar::rpc::Metadata md;
  md.Append("x-varnel-correlation-id", "corr-1");
  // No half-close is needed here, because this handler never receives.
  auto stream = server.TcpConn().NewStream(pillar::rpc::WithOutgoingMetadata(base::Context::Background(), md), kBidi);
  ASSERT_TRUE(stream);
  EchoResponse resp;
  auto r = stream->Recv(resp);
  ASSERT_TRUE(base::Is(r.error(), pillar::rpc::kEOF)) << r.error().Text();

  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(fields[i], fields[0]);
  }
  // The threads may log in any order, but the lines are identical, so the comparison does not
  // depend on it.
  EXPECT_EQ(sink->Lines(),
            std::vector<std::string>(
                kThreads,
                R"({"level":"info","msg":"first use","correlation_id":"corr-1","grpc_service":"echotest.Echo","grpc_method":"Bidi"})"));
}

// Service and method fields are cached per method, while the correlation id belongs to one call.
// The two "corr-a" calls fill the table and the two "corr-b" calls reuse its entries, so an id
// kept in the table by mistake would appear in the last two lines.
TEST_F(InterceptorsTest, CallsOfOneMethodAndOfOthersKeepTheirOwnFields) {
  auto sink = std::make_shared<pillar::log::TestSink>();
  pillar::rpc::ServerOptions options;
  options.middleware = {pillar::grpccorrelation::StreamServerCorrelationInterceptor(),
                        StreamServerLoggerInterceptor(pillar::log::NewTestLogger(sink))};
  testsupport::GrpcTestServer server(std::move(options));
  server.server().Handle(kBidi, LoggingEcho);
  // The same handler serves both names, so the lines can differ only through what the middleware
  // supplies.
  server.server().Handle(kServerStream, LoggingEcho);
  server.Start();
  for (const char* id : {"corr-a", "corr-b"}) {
    for (const char* method : {kBidi, kServerStream}) {
      pillar::rpc::Metadata md;
      md.Append("x-varnel-correlation-id", id);
      auto stream =
          server.TcpConn().NewStream(pillar::rpc::WithOutgoingMetadata(base::Context::Background(), md), method);
      ASSERT_TRUE(stream);
      ASSERT_TRUE(stream->CloseSend());
      EchoResponse resp;
      auto r = stream->Recv(resp);
      ASSERT_TRUE(base::Is(r.error(), pillar::rpc::kEOF)) << r.error().Text();
    }
  }
  // Ends just after the opening quote of the id; each expected line continues with the id itself.
  const std::string head = R"({"level":"info","msg":"handling","correlation_id":")";
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{
                head + R"(corr-a","grpc_service":"echotest.Echo","grpc_method":"Bidi"})",
                head + R"(corr-a","grpc_service":"echotest.Echo","grpc_method":"ServerStream"})",
                head + R"(corr-b","grpc_service":"echotest.Echo","grpc_method":"Bidi"})",
                head + R"(corr-b","grpc_service":"echotest.Echo","grpc_method":"ServerStream"})"}));
}

// Each middleware replaces the stream's context, so the second must build on what the first
// stored. The handler has to find both the logger and the mark.
TEST_F(InterceptorsTest, TwoStreamInterceptorsShareOneContext) {
  auto sink = std::make_shared<pillar::log::TestSink>();
  pillar::rpc::ServerOptions options;
  options.middleware = {StreamServerLoggerInterceptor(pillar::log::NewTestLogger(sink)),
                        StreamServerCtxAugmentingInterceptor([](const base::Context& ctx) -> base::Result<base::Context> {
                          return base::WithValue(ctx, kMarkKey, 7);
                        })};
  testsupport::GrpcTestServer server(std::move(options));
  std::promise<std::pair<bool, int>> seen;
  server.server().Handle(kBidi, [&](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    LoggerFromContext(stream.Context()).Info("x");
    const int* mark = stream.Context().Value(kMarkKey);
    // The first value is true whenever this line is reached, because a missing logger would have
    // aborted above. A missing mark is reported as 0, which cannot be confused with the expected
    // 7.
    seen.set_value({true, mark ? *mark : 0});
    return base::Ok();
  });
  server.Start();
  auto stream = server.InProcessConn().NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
  EchoResponse resp;
  EXPECT_TRUE(base::Is(stream->Recv(resp).error(), pillar::rpc::kEOF));
  EXPECT_EQ(seen.get_future().get(), (std::pair<bool, int>{true, 7}));
  EXPECT_EQ(sink->Lines().size(), 1u);
}

TEST_F(InterceptorsTest, FailingAugmenterEndsTheCallUnchanged) {
  std::atomic<int> runs = 0;
  pillar::rpc::ServerOptions options;
  options.middleware = {StreamServerCtxAugmentingInterceptor([](const base::Context&) -> base::Result<base::Context> {
    return std::unexpected(pillar::rpc::NewStatusError(base::StatusCode::kUnauthenticated, "Bad authorization string"));
  })};
  testsupport::GrpcTestServer server(std::move(options));
  server.server().Handle(kBidi, [&](pillar::rpc::ServerStream&) -> base::Result<void> {
    ++runs;
    return base::Ok();
  });
  server.Start();
  auto stream = server.TcpConn().NewStream(base::Context::Background(), kBidi);
  // Opening the stream succeeds even though the server refuses the call; the refusal arrives with
  // the first receive.
  ASSERT_TRUE(stream);
  EchoResponse resp;
  auto r = stream->Recv(resp);
  ASSERT_FALSE(r);
  // Comparing the full text shows that the augmenter's error gained no prefix on its way to the
  // client.
  EXPECT_EQ(r.error().Text(), "rpc error: code = Unauthenticated desc = Bad authorization string");
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(InterceptorsTest, JoinContextsEndsTheHandlersContextAtOnce) {
  auto [aux, end_aux] = base::WithCancel(base::Context::Background());
  std::optional<base::Context> request_ctx;
  pillar::rpc::ServerOptions options;
  // The first entry saves the request context before the second replaces it with the joined one,
  // so the handler can compare the two.
  options.middleware = {
      [&](pillar::rpc::ServerStream& stream) -> base::Result<void> {
        request_ctx = stream.Context();
        return base::Ok();
      },
      StreamServerCtxAugmentingInterceptor(JoinContexts(aux))};
  testsupport::GrpcTestServer server(std::move(options));
  std::latch in_handler(1);
  std::promise<bool> request_alive_when_handler_woke;
  server.server().Handle(kBidi, [&](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    in_handler.count_down();
    stream.Context().Wait();
    // Sampled inside the handler, while the call is still running. Once the handler returns, the
    // request context may end for its own reasons and the answer would prove nothing.
    request_alive_when_handler_woke.set_value(!request_ctx->Done());
    return std::unexpected(pillar::rpc::NewStatusError(base::StatusCode::kUnavailable, "stopping"));
  });
  server.Start();
  auto stream = server.TcpConn().NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
  // Ending the auxiliary context only after the handler has started shows that a running handler
  // is woken, not merely that one starts with an ended context.
  in_handler.wait();
  end_aux();
  auto fut = request_alive_when_handler_woke.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EchoResponse resp;
  // The client gets the status the handler chose after waking, not a cancellation.
  EXPECT_EQ(stream->Recv(resp).error().Code(), base::StatusCode::kUnavailable);
}

TEST_F(InterceptorsTest, JoinContextsKeepsValuesAndNeverFails) {
  auto [aux, end_aux] = base::WithCancel(base::Context::Background());
  base::Context req = base::WithValue(base::Context::Background(), kMarkKey, 3);
  auto joined = JoinContexts(aux)(req);
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined->Value(kMarkKey), 3);
  EXPECT_FALSE(joined->Done());
  end_aux();
  EXPECT_TRUE(joined->Done());
  // The join works in one direction: ending the auxiliary context ends the child but leaves the
  // request context running.
  EXPECT_FALSE(req.Done());
  // An auxiliary context that already ended gives a context that already ended.
  auto late = JoinContexts(aux)(req);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->Done());
}

class FixedServerLimiter : public ServerLimiter {
 public:
  explicit FixedServerLimiter(bool allow) : allow_(allow) {}
  bool Allow(const base::Context&) override { return allow_; }

 private:
  bool allow_;
};

TEST_F(InterceptorsTest, RefusingServerLimiterKeepsTheHandlerFromRunning) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    // Declared before the server, so it is destroyed after it; the middleware holds only a
    // reference.
    FixedServerLimiter limiter(allow);
    std::atomic<int> runs = 0;
    pillar::rpc::ServerOptions options;
    options.middleware = {UnaryServerLimitingInterceptor(limiter)};
    testsupport::GrpcTestServer server(std::move(options));
    server.server().HandleUnary<EchoRequest, EchoResponse>(
        kUnary, [&](const base::Context&, const EchoRequest&, EchoResponse&) -> base::Result<void> {
          ++runs;
          return base::Ok();
        });
    server.Start();
    EchoRequest req;
    EchoResponse resp;
    auto r = server.TcpConn().Invoke(base::Context::Background(), kUnary, req, resp);
    if (allow) {
      EXPECT_TRUE(r);
      EXPECT_EQ(runs.load(), 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(),
                "rpc error: code = ResourceExhausted desc = new connection rate limit exhausted for this agent, try "
                "again later");
      EXPECT_EQ(runs.load(), 0);
    }
  }
}

// Waits until the call's context ends, then fails with its error.
class BlockingClientLimiter : public ClientLimiter {
 public:
  base::Result<void> Wait(const base::Context& ctx) override {
    ctx.Wait();
    // The error can be dereferenced because the wait above returns only once the context has
    // ended.
    return std::unexpected(*ctx.Err());
  }
};

// The limiter fails with a cancellation, yet the caller must see ResourceExhausted. The connection
// has only the stream variant installed, and the unary call is refused too, because both variants
// make the same middleware.
TEST_F(InterceptorsTest, ClientLimiterFailingOnCancelGivesResourceExhaustedAndSendsNothing) {
  std::atomic<int> runs = 0;
  testsupport::GrpcTestServer server;
  server.server().Handle(kBidi, [&](pillar::rpc::ServerStream&) -> base::Result<void> {
    ++runs;
    return base::Ok();
  });
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      kUnary, [&](const base::Context&, const EchoRequest&, EchoResponse&) -> base::Result<void> {
        ++runs;
        return base::Ok();
      });
  server.Start();
  BlockingClientLimiter limiter;
  pillar::rpc::ClientOptions options;
  options.middleware = {StreamClientLimitingInterceptor(limiter)};
  pillar::rpc::ClientConn conn = server.TcpConn(std::move(options));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the calls start, since this limiter would otherwise block them forever.
  cancel();
  auto stream = conn.NewStream(ctx, kBidi);
  // A refusal on the client side comes from opening the stream itself, unlike a server's refusal,
  // which appears on the first receive.
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().Code(), base::StatusCode::kResourceExhausted);
  EXPECT_EQ(stream.error().Text(),
            "rpc error: code = ResourceExhausted desc = /echotest.Echo/Bidi is rejected by rpclimiter middleware, "
            "please retry later");
  EchoRequest req;
  EchoResponse resp;
  auto r = conn.Invoke(ctx, kUnary, req, resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), base::StatusCode::kResourceExhausted);
  // Nothing reached the server: a call made afterwards is the first it sees.
  ASSERT_TRUE(server.TcpConn().Invoke(base::Context::Background(), kUnary, req, resp));
  // The one run is the call just made over a second connection without the limiter; a refused call
  // that had leaked through would raise the count.
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(InterceptorsTest, ClientValidationFailsTheReceiveOfTheBadMessageOnly) {
  testsupport::GrpcTestServer server;
  server.server().Handle(kServerStream, [](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    EchoRequest req;
    if (auto r = stream.Recv(req); !r) return r;
    // The two good messages before "bad" show that validation works message by message and does
    // not hold back earlier ones.
    for (const char* text : {"one", "two", "bad", "never"}) {
      EchoResponse resp;
      resp.set_text(text);
      if (auto r = stream.Send(resp); !r) return r;
    }
    return base::Ok();
  });
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      kUnary, [](const base::Context&, const EchoRequest& req, EchoResponse& resp) -> base::Result<void> {
        resp.set_text(req.text());
        return base::Ok();
      });
  server.Start();
  pillar::rpc::ClientOptions options;
  options.middleware = {StreamClientValidatingInterceptor(NoBadText)};
  pillar::rpc::ClientConn conn = server.InProcessConn(std::move(options));

  auto stream = conn.NewStream(base::Context::Background(), kServerStream);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->Send(EchoRequest()));
  ASSERT_TRUE(stream->CloseSend());
  EchoResponse resp;
  ASSERT_TRUE(stream->Recv(resp));
  EXPECT_EQ(resp.text(), "one");
  ASSERT_TRUE(stream->Recv(resp));
  EXPECT_EQ(resp.text(), "two");
  auto r = stream->Recv(resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "rpc error: code = InvalidArgument desc = invalid server response: invalid EchoResponse.Text: value must "
            "not be bad");

  EchoRequest req;
  // The client checks only what it receives, so this request goes out unhindered and fails when
  // the handler echoes the text back.
  req.set_text("bad");
  auto u = conn.Invoke(base::Context::Background(), kUnary, req, resp);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Code(), base::StatusCode::kInvalidArgument);
  // The same connection is used again to show that a failed validation ends one call and not the
  // connection.
  req.set_text("fine");
  EXPECT_TRUE(conn.Invoke(base::Context::Background(), kUnary, req, resp));
}

TEST_F(InterceptorsTest, ServerValidationFailsTheRequest) {
  pillar::rpc::ServerOptions options;
  options.middleware = {UnaryServerValidatingInterceptor(NoBadText)};
  testsupport::GrpcTestServer server(std::move(options));
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      kUnary, [](const base::Context&, const EchoRequest& req, EchoResponse& resp) -> base::Result<void> {
        resp.set_text(req.text());
        return base::Ok();
      });
  server.Start();
  EchoRequest req;
  req.set_text("bad");
  EchoResponse resp;
  auto r = server.TcpConn().Invoke(base::Context::Background(), kUnary, req, resp);
  ASSERT_FALSE(r);
  // Without the "invalid server response" prefix, which only the client's validator adds, the text
  // shows that the server rejected the request.
  EXPECT_EQ(r.error().Text(),
            "rpc error: code = InvalidArgument desc = invalid EchoResponse.Text: value must not be bad");
}

TEST(LoggerFromContextDeathTest, MissingLoggerStopsTheProgram) {
  // The statement runs in a child process, so the abort does not end the test run, and the text is
  // matched against what that child wrote to stderr.
  EXPECT_DEATH(LoggerFromContext(base::Context::Background()),
               "logger not attached to context. Make sure you are using interceptors");
}

}  // namespace
}  // namespace agent_server::tool::grpctool
