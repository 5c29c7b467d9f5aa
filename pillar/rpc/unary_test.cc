// Unary methods registered with `HandleUnary` travel through gRPC's unary call path, not the streaming one:
// what middleware, metadata, cancellation and the worker pool's bounds do must hold for them all the same.
#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>

#include <chrono>
#include <future>
#include <thread>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "echotest/echo.grpc.pb.h"
#include "echotest/echo.pb.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/status.h"
#include "tests/support/gate.h"
#include "tests/support/grpc_server.h"
#include "tests/support/transport_test.h"

namespace pillar::rpc {
namespace {

using namespace std::chrono_literals;
using echotest::EchoRequest;
using echotest::EchoResponse;

// Has to equal the path the generated stub calls (package, service, method), because the same
// registration is reached through `stub->Unary` in one test and by this name through `ClientConn`
// in the others.
constexpr char kUnary[] = "/echotest.Echo/Unary";

// The middleware stores a string under this key and the handler reads it back, which shows that
// the handler runs with the context the middleware put on the stream.
const base::ContextKey<std::string> kTagKey("test.unary.tag");

// Joins the values of one key with commas, in the order the multimap keeps equal keys: "t1" and
// "t2" give "t1,t2". A key that is absent gives an empty string, just as a single empty value
// does. A `string_ref` need not end in a null byte, so each value is appended with its size.
std::string Joined(const std::multimap<grpc::string_ref, grpc::string_ref>& md, std::string_view key) {
  std::string out;
  auto [from, to] = md.equal_range(grpc::string_ref(key.data(), key.size()));
  for (auto it = from; it != to; ++it) {
    if (!out.empty()) out += ",";
    out.append(it->second.data(), it->second.size());
  }
  return out;
}

TEST(UnaryPathTest, MiddlewareHeaderTrailerAndMetadataReachTheStockClient) {
  // Guards `events`, which the finish hooks fill from the server's side. Both are declared before
  // the server because the hooks refer to them until it has stopped.
  std::mutex mu;
  std::vector<std::string> events;
  ServerOptions options;
  options.middleware.push_back([&](ServerStream& stream) -> base::Result<void> {
    stream.SetContext(base::WithValue(stream.Context(), kTagKey, std::string("from middleware")));
    stream.AddFinishHook([&](const grpc::Status& st) {
      std::lock_guard l(mu);
      events.push_back("finish " + std::to_string(st.error_code()));
    });
    Metadata header;
    header.Append("x-header", "h1");
    if (auto r = stream.SetHeader(header); !r) return r;
    Metadata trailer;
    trailer.Append("x-trailer", "t1");
    trailer.Append("x-trailer", "t2");
    stream.SetTrailer(trailer);
    return base::Ok();
  });
  testsupport::GrpcTestServer server(std::move(options));
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      kUnary, [](const base::Context& ctx, const EchoRequest& req, EchoResponse& resp) -> base::Result<void> {
        if (req.text() == "fail") return std::unexpected(NewStatusError(base::StatusCode::kNotFound, "nothing here"));
        // The pointer may be null, in which case `sent` stays empty. With the two values the first
        // call sends, the loop builds "a,b".
        const Metadata* in = IncomingMetadata(ctx);
        std::string sent;
        if (in != nullptr) {
          for (const auto& v : in->Get("x-sent")) sent += (sent.empty() ? "" : ",") + v;
        }
        // Relies on the middleware having set the tag: the value is dereferenced without a check.
        resp.set_text(*ctx.Value(kTagKey) + " / " + sent + " / " + req.text());
        return base::Ok();
      });
  server.Start();
  // gRPC's own generated client instead of `ClientConn`, so the header, trailer and status are
  // checked as another gRPC client sees them.
  auto stub = echotest::Echo::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials()));

  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-sent", "a");
    ctx.AddMetadata("x-sent", "b");
    EchoRequest req;
    req.set_text("hello");
    EchoResponse resp;
    grpc::Status st = stub->Unary(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.text(), "from middleware / a,b / hello");
    EXPECT_EQ(Joined(ctx.GetServerInitialMetadata(), "x-header"), "h1");
    EXPECT_EQ(Joined(ctx.GetServerTrailingMetadata(), "x-trailer"), "t1,t2");
  }
  {
    // A failing handler: its status, and the header and trailer the middleware set, still arrive.
    grpc::ClientContext ctx;
    EchoRequest req;
    req.set_text("fail");
    EchoResponse resp;
    grpc::Status st = stub->Unary(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "nothing here");
    EXPECT_EQ(Joined(ctx.GetServerInitialMetadata(), "x-header"), "h1");
    EXPECT_EQ(Joined(ctx.GetServerTrailingMetadata(), "x-trailer"), "t1,t2");
  }
  // A client can have its status before the finish hook of that call has run, so the events are
  // read only after the server stopped.
  server.Stop();
  std::lock_guard l(mu);
  // One entry per call, in call order: 0 is OK and 5 is NOT_FOUND, so the hook also sees the
  // status of a failing handler.
  EXPECT_EQ(events, (std::vector<std::string>{"finish 0", "finish 5"}));
}

void RegisterEchoForTest(Server& server) {
  server.HandleUnary<EchoRequest, EchoResponse>(
      kUnary, [](const base::Context&, const EchoRequest& req, EchoResponse& resp) -> base::Result<void> {
        resp.set_text("echo: " + req.text());
        return base::Ok();
      });
}

using testsupport::Transport;

class UnaryTest : public testsupport::TransportTest {};

// A handler that waits for its call's context to end and reports how it ended.
struct WaitingHandler {
  // Good for one call only: a second one would count the latch below zero and set the promise
  // twice.
  std::latch entered{1};
  std::promise<base::StatusCode> ended;

  void Register(Server& server) {
    server.HandleUnary<EchoRequest, EchoResponse>(
        kUnary, [this](const base::Context& ctx, const EchoRequest&, EchoResponse&) -> base::Result<void> {
          entered.count_down();
          // The bound turns a context that never ends into a failure. `ended` then stays unset,
          // and the test's own 20s wait on it reports the problem first.
          if (!ctx.WaitUntil(std::chrono::steady_clock::now() + 60s)) return base::Fail("the context never ended");
          // An end other than the deadline is reported as a cancellation.
          bool deadline = base::Is(*ctx.Err(), base::kDeadlineExceeded);
          ended.set_value(deadline ? base::StatusCode::kDeadlineExceeded : base::StatusCode::kCanceled);
          return std::unexpected(*ctx.Err());
        });
  }
};

TEST_P(UnaryTest, ClientCancellationEndsTheHandlersContext) {
  testsupport::GrpcTestServer server;
  WaitingHandler handler;
  handler.Register(server.server());
  server.Start();
  ClientConn conn = Conn(server);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels only once the handler is running. Cancelled earlier, the call could end before it
  // reached the handler, and `ended` would never be set.
  std::jthread canceller([&, cancel = cancel] {
    handler.entered.wait();
    cancel();
  });
  EchoResponse resp;
  auto r = conn.Invoke(ctx, kUnary, EchoRequest(), resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Canceled desc = context canceled");
  // `Invoke` returning shows only the client's side of the cancellation; the future shows that it
  // reached the handler's context too.
  auto seen = handler.ended.get_future();
  ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(seen.get(), base::StatusCode::kCanceled);
}

TEST_P(UnaryTest, TheClientsDeadlineEndsTheHandlersContext) {
  testsupport::GrpcTestServer server;
  WaitingHandler handler;
  handler.Register(server.server());
  server.Start();
  ClientConn conn = Conn(server);

  // Nothing answers the call, so `Invoke` returns when this runs out. It must leave the call time
  // to reach the handler, which alone sets `ended`.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  EchoResponse resp;
  auto r = conn.Invoke(ctx, kUnary, EchoRequest(), resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  // The server learns of the deadline from its own timer or from the transport's, whichever fires first:
  // the handler's context ends either way.
  auto seen = handler.ended.get_future();
  ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
  base::StatusCode code = seen.get();
  EXPECT_TRUE(code == base::StatusCode::kDeadlineExceeded || code == base::StatusCode::kCanceled);
}

TEST_P(UnaryTest, ACallWithoutARequestEndsWithInternal) {
  testsupport::GrpcTestServer server;
  bool ran = false;
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      kUnary, [&](const base::Context&, const EchoRequest&, EchoResponse&) -> base::Result<void> {
        ran = true;
        return base::Ok();
      });
  server.Start();
  ClientConn conn = Conn(server);

  // `Invoke` takes a request to send, so the unary method is opened as a stream instead and its
  // sending side closed with no message written.
  auto stream = conn.NewStream(base::Context::Background(), kUnary);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->CloseSend());
  EchoResponse resp;
  auto r = stream->Recv(resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Internal desc = grpc: the client sent no request message");
  // `ran` is a plain bool that a handler would write from another thread; stopping the server
  // first also catches a handler that started late.
  server.Stop();
  EXPECT_FALSE(ran);
}

TEST_P(UnaryTest, CallsBeyondTheThreadsAndTheQueueAreRefused) {
  testsupport::Gate gate;
  testsupport::GrpcTestServer server(ServerOptions{.max_handler_threads = 1, .max_queued_calls = 1});
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      kUnary, [&](const base::Context&, const EchoRequest& req, EchoResponse& resp) -> base::Result<void> {
        gate.Pass();
        resp.set_number(req.number());
        return base::Ok();
      });
  server.Start();
  ClientConn conn = Conn(server);

  base::Mutex mu;
  base::CondVar changed;
  std::vector<int> answered;
  int refused = 0;
  std::vector<std::string> other;
  // Starts one call on its own thread and files its outcome under `mu`. `i` is copied because the
  // parameter is gone once `call` returns; everything else is shared by reference and is declared
  // before `calls`, whose threads use it.
  auto call = [&](int i) {
    return std::jthread([&, i] {
      EchoRequest req;
      req.set_number(i);
      EchoResponse resp;
      auto r = conn.Invoke(base::Context::Background(), kUnary, req, resp);
      base::MutexLock lock(&mu);
      if (r) {
        answered.push_back(resp.number());
      } else if (r.error().Code() == base::StatusCode::kResourceExhausted) {
        ++refused;
      } else {
        other.push_back(r.error().Text());
      }
      changed.SignalAll();
    });
  };
  std::vector<std::jthread> calls;
  calls.push_back(call(0));
  // Makes sure that call 0 holds the only handler thread before the others start; otherwise one of
  // them could take it, and call 0 might be refused.
  gate.WaitRunning(1);
  // One runs and one waits in the queue; the other three are refused at once, while the gate is still shut.
  for (int i = 1; i < 5; ++i) calls.push_back(call(i));
  {
    base::MutexLock lock(&mu);
    // Unexpected errors count too, so that they end the wait at once: two refusals and one other
    // error make 3, and the check of `refused` below then fails with 2 instead of the test sitting
    // out the minute.
    ASSERT_TRUE(changed.WaitUntil(lock, std::chrono::steady_clock::now() + 60s,
                                  [&] { return refused + other.size() >= 3; }));
    EXPECT_EQ(refused, 3);
    EXPECT_TRUE(answered.empty());
  }
  gate.Open();
  // Joined before `mu` is taken again, since each thread needs it to record its outcome.
  // Afterwards all five outcomes are in: three refused and two answered.
  for (auto& t : calls) t.join();
  base::MutexLock lock(&mu);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(other, std::vector<std::string>{});
  ASSERT_EQ(answered.size(), 2u);
  // The first call ran; whichever came next waited in the queue and got its own answer.
  EXPECT_TRUE(answered[0] == 0 || answered[1] == 0);
}

TEST_P(UnaryTest, HandlersThatWaitForEachOtherAllRunAtOnce) {
  // Each handler holds the thread that received its call until every call is running: the calls after the
  // first must still be received while the earlier ones hold their threads.
  constexpr int kCalls = 8;
  std::latch all_running(kCalls);
  testsupport::GrpcTestServer server;
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      kUnary, [&](const base::Context& ctx, const EchoRequest& req, EchoResponse& resp) -> base::Result<void> {
        all_running.count_down();
        // Polls because a latch's own wait would not notice the context ending. If some call never
        // gets to run, the clients' 30s deadlines end the contexts and the handlers return an
        // error instead of blocking for good.
        while (!all_running.try_wait()) {
          if (ctx.WaitUntil(std::chrono::steady_clock::now() + 1ms)) return std::unexpected(*ctx.Err());
        }
        resp.set_number(req.number());
        return base::Ok();
      });
  server.Start();
  ClientConn conn = Conn(server);

  std::vector<std::future<base::Result<int>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // `std::launch::async` is needed: deferred calls would run one after another inside `get`, and
    // the first handler would wait in vain for the other seven.
    calls.push_back(std::async(std::launch::async, [&conn, i]() -> base::Result<int> {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
      EchoRequest req;
      req.set_number(i);
      EchoResponse resp;
      if (auto r = conn.Invoke(ctx, kUnary, req, resp); !r) return std::unexpected(r.error());
      return resp.number();
    }));
  }
  for (int i = 0; i < kCalls; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, i);
  }
}

TEST_P(UnaryTest, MiddlewareMayAnswerTheCallItself) {
  ServerOptions options;
  options.middleware.push_back([](ServerStream& stream) -> base::Result<void> {
    EchoResponse cached;
    cached.set_text("from the middleware");
    if (auto r = stream.Send(cached); !r) return r;
    // A unary call has one answer: the write of a second one fails, which the next send reports.
    EchoResponse second;
    second.set_text("a second answer");
    (void)stream.Send(second);
    // The condition is inverted on purpose: a send that succeeds here is the failure.
    if (stream.Send(second)) return base::Fail("a third answer was taken");
    // Ends the call with OK from the middleware. The registered echo would have answered "echo:
    // hi", so the text the client gets tells which of the two replied.
    stream.Finish(grpc::Status::OK);
    return base::Ok();
  });
  testsupport::GrpcTestServer server(std::move(options));
  RegisterEchoForTest(server.server());
  server.Start();
  ClientConn conn = Conn(server);

  EchoRequest req;
  req.set_text("hi");
  EchoResponse resp;
  auto r = conn.Invoke(base::Context::Background(), kUnary, req, resp);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(resp.text(), "from the middleware");
}

// Runs each `UnaryTest` case once per transport, two in all; the stock client test is a plain
// `TEST` and runs once, over TCP.
INSTANTIATE_TEST_SUITE_P(Transports, UnaryTest, ::testing::Values(Transport::kTcp, Transport::kInProcess),
                         testsupport::TransportName);

}  // namespace
}  // namespace pillar::rpc
