// The server's bounds: a capped worker pool with a bounded queue, and middleware that waits without a thread.
#include <gtest/gtest.h>
#include <grpc/grpc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "echotest/echo.pb.h"
#include "pillar/rpc/capped_listener.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/status.h"
#include "tests/support/free_port.h"
#include "tests/support/gate.h"
#include "tests/support/grpc_server.h"

namespace pillar::rpc {
namespace {

using namespace std::chrono_literals;
using echotest::EchoRequest;
using echotest::EchoResponse;

constexpr char kBidi[] = "/echotest.Echo/Bidi";

// Counts how each of many streams ended.
class Ends {
 public:
  void Add(const base::Result<void>& r) {
    base::MutexLock lock(&mu_);
    if (r || base::Is(r.error(), kEOF)) {
      ++ok_;
    } else if (r.error().Code() == base::StatusCode::kResourceExhausted) {
      ++refused_;
    } else {
      ++other_;
      last_other_ = r.error().Text();
    }
    changed_.SignalAll();
  }
  // Waits until `pred(ok, refused, other)` holds or a generous deadline passes; whether it held.
  template <class Pred>
  bool WaitFor(Pred pred) {
    base::MutexLock lock(&mu_);
    return changed_.WaitUntil(lock, std::chrono::steady_clock::now() + 60s,
                              [&] { return pred(ok_, refused_, other_); });
  }
  std::string Summary() {
    base::MutexLock lock(&mu_);
    return "ok " + std::to_string(ok_) + ", refused " + std::to_string(refused_) + ", other " +
           std::to_string(other_) + " (" + last_other_ + ")";
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  int ok_ ABSL_GUARDED_BY(mu_) = 0;
  int refused_ ABSL_GUARDED_BY(mu_) = 0;
  int other_ ABSL_GUARDED_BY(mu_) = 0;
  std::string last_other_ ABSL_GUARDED_BY(mu_);
};

// Receives one request and answers with its number plus `add`.
base::Result<void> EchoOnce(ServerStream& stream, int add = 0) {
  EchoRequest req;
  if (auto r = stream.Recv(req); !r) return r;
  EchoResponse resp;
  resp.set_number(req.number() + add);
  return stream.Send(resp);
}

// Opens a stream, sends one message and half-closes; `ends` learns how it ended.
ClientStream OpenOne(ClientConn& conn, int i, Ends& ends, std::vector<std::unique_ptr<EchoResponse>>& keep) {
  auto stream = conn.NewStream(base::Context::Background(), kBidi);
  EXPECT_TRUE(stream);
  EchoRequest req;
  req.set_number(i);
  (void)stream->Send(req);
  (void)stream->CloseSend();
  keep.push_back(std::make_unique<EchoResponse>());
  EchoResponse* resp = keep.back().get();
  stream->RecvAsync(resp, [resp, i, &ends](base::Result<void> r) {
    if (r && resp->number() != i) r = base::Fail("wrong answer");
    ends.Add(r);
  });
  return std::move(*stream);
}

TEST(ServerLimitsTest, CallsBeyondTheThreadsAndTheQueueAreRefused) {
  testsupport::Gate gate;
  Ends ends;
  testsupport::GrpcTestServer server(ServerOptions{.max_handler_threads = 2, .max_queued_calls = 3});
  // Each call holds its worker until the gate opens.
  server.server().Handle(kBidi, [&](ServerStream& stream) {
    gate.Pass();
    return EchoOnce(stream);
  });
  server.Start();
  ClientConn conn = server.TcpConn();
  std::vector<std::unique_ptr<EchoResponse>> keep;
  std::vector<ClientStream> streams;
  for (int i = 0; i < 2; ++i) streams.push_back(OpenOne(conn, i, ends, keep));
  gate.WaitRunning(2);
  for (int i = 2; i < 10; ++i) streams.push_back(OpenOne(conn, i, ends, keep));
  // Two run, three wait in the queue, and the five beyond are refused at once.
  ASSERT_TRUE(ends.WaitFor([](int, int refused, int) { return refused >= 5; })) << ends.Summary();
  gate.Open();
  ASSERT_TRUE(ends.WaitFor([](int ok, int refused, int other) { return ok + refused + other == 10; }))
      << ends.Summary();
  EXPECT_EQ(ends.Summary(), "ok 5, refused 5, other 0 ()");
}

TEST(ServerLimitsTest, DeferredMiddlewareHoldsNoWorkerWhileItWaits) {
  constexpr int kCalls = 60;
  base::Mutex mu;
  base::CondVar changed;
  std::vector<std::move_only_function<void(base::Result<void>)>> waiting;
  // The queue takes the burst of opens; the threads are what a waiting middleware must not hold.
  ServerOptions options{.max_handler_threads = 2, .max_queued_calls = 64};
  options.middleware.push_back([&](ServerStream& stream) -> base::Result<void> {
    auto resume = stream.DeferMiddleware();
    base::MutexLock lock(&mu);
    waiting.push_back(std::move(resume));
    changed.SignalAll();
    return base::Ok();
  });
  // The innermost middleware: the one that waited let the call on.
  std::atomic<int> passed{0};
  options.middleware.push_back([&](ServerStream&) -> base::Result<void> {
    ++passed;
    return base::Ok();
  });
  testsupport::GrpcTestServer server(std::move(options));
  server.server().Handle(kBidi, [](ServerStream& stream) { return EchoOnce(stream); });
  server.Start();
  ClientConn conn = server.TcpConn();
  Ends ends;
  std::vector<std::unique_ptr<EchoResponse>> keep;
  std::vector<ClientStream> streams;
  for (int i = 0; i < kCalls; ++i) streams.push_back(OpenOne(conn, i, ends, keep));
  // Every call waits in the middleware at once, with two threads.
  {
    base::MutexLock lock(&mu);
    ASSERT_TRUE(changed.WaitUntil(lock, std::chrono::steady_clock::now() + 60s,
                                  [&] { return waiting.size() == kCalls; }))
        << waiting.size() << "; " << ends.Summary();
  }
  EXPECT_EQ(passed.load(), 0);
  std::vector<std::move_only_function<void(base::Result<void>)>> resumes;
  {
    base::MutexLock lock(&mu);
    resumes.swap(waiting);
  }
  // One refused by the waiter, the rest let on from this thread one at a time, as a limiter would.
  resumes[0](std::unexpected(NewStatusError(base::StatusCode::kUnavailable, "limiter says no")));
  for (int i = 1; i < kCalls; ++i) {
    resumes[i](base::Ok());
    ASSERT_TRUE(ends.WaitFor([&](int ok, int refused, int other) { return ok + refused + other == i + 1; }))
        << ends.Summary();
  }
  EXPECT_EQ(passed.load(), kCalls - 1);
  EXPECT_EQ(ends.Summary(), "ok 59, refused 0, other 1 (rpc error: code = Unavailable desc = limiter says no)");
}

TEST(ServerLimitsTest, AWaitEndedBeforeTheMiddlewareReturnedGoesOnAtOnce) {
  ServerOptions options;
  options.middleware.push_back([](ServerStream& stream) -> base::Result<void> {
    stream.DeferMiddleware()(base::Ok());
    return base::Ok();
  });
  options.middleware.push_back([](ServerStream& stream) -> base::Result<void> {
    // Dropped uncalled: the call ends with Internal.
    if (stream.Method() == "/echotest.Echo/Unary") (void)stream.DeferMiddleware();
    return base::Ok();
  });
  testsupport::GrpcTestServer server(std::move(options));
  server.server().Handle(kBidi, [](ServerStream& stream) { return EchoOnce(stream, 1); });
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      "/echotest.Echo/Unary",
      [](const base::Context&, const EchoRequest&, EchoResponse&) -> base::Result<void> { return base::Ok(); });
  server.Start();
  ClientConn conn = server.TcpConn();
  auto stream = conn.NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
  EchoRequest req;
  req.set_number(41);
  ASSERT_TRUE(stream->Send(req));
  EchoResponse resp;
  ASSERT_TRUE(stream->Recv(resp));
  EXPECT_EQ(resp.number(), 42);
  auto r = conn.Invoke(base::Context::Background(), "/echotest.Echo/Unary", req, resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), base::StatusCode::kInternal) << r.error().Text();
}

}  // namespace
}  // namespace pillar::rpc

namespace pillar::rpc {
namespace {

// Connections that never sent a request, and one whose only call has ended.
struct IdleConnections {
  explicit IdleConnections(testsupport::GrpcTestServer& server) : used(server.TcpConn()) {
    for (int i = 0; i < 3; ++i) {
      auto fd = testsupport::ConnectLoopback(server.port());
      EXPECT_TRUE(fd.has_value());
      if (fd) raw.push_back(std::move(*fd));
    }
    auto stream = used.NewStream(base::Context::Background(), kBidi);
    EXPECT_TRUE(stream.has_value());
    if (!stream) return;
    EchoRequest req;
    req.set_number(1);
    (void)stream->Send(req);
    (void)stream->CloseSend();
    EchoResponse resp;
    EXPECT_TRUE(stream->Recv(resp).has_value());
  }
  std::vector<base::ScopedFd> raw;
  ClientConn used;
};

// A stop with no call in flight ends at once, whatever connections are open; a call in flight still ends in
// its own time, and the stop waits for it.
TEST(ServerLimitsTest, AGracefulStopWaitsForCallsInFlightButNotForIdleConnections) {
  for (bool in_flight : {false, true}) {
    SCOPED_TRACE(in_flight ? "a call in flight" : "idle connections only");
    testsupport::Gate gate;
    std::atomic<bool> gated = false;
    testsupport::GrpcTestServer server;
    server.server().Handle(kBidi, [&](ServerStream& stream) {
      if (gated) gate.Pass();
      return EchoOnce(stream);
    });
    server.Start();
    IdleConnections idle(server);
    gated = true;
    Ends ends;
    std::vector<std::unique_ptr<EchoResponse>> keep;
    std::optional<ClientStream> call;
    if (in_flight) {
      ClientConn conn = server.TcpConn();
      call = OpenOne(conn, 7, ends, keep);
      gate.WaitRunning(1);
    }
    std::promise<std::chrono::steady_clock::duration> stopped;
    const auto start = std::chrono::steady_clock::now();
    std::jthread stopper([&] {
      server.server().GracefulStop();
      stopped.set_value(std::chrono::steady_clock::now() - start);
    });
    auto took = stopped.get_future();
    if (in_flight) {
      EXPECT_EQ(took.wait_for(1500ms), std::future_status::timeout) << "the stop did not wait for the call";
      gate.Open();
      ASSERT_TRUE(ends.WaitFor([](int ok, int refused, int other) { return ok + refused + other == 1; }));
      EXPECT_EQ(ends.Summary(), "ok 1, refused 0, other 0 ()");
    }
    ASSERT_EQ(took.wait_for(30s), std::future_status::ready);
    const auto after = took.get() - (in_flight ? 1500ms : 0ms);
    EXPECT_LT(after, 1s) << std::chrono::duration<double>(after).count() << " s";
  }
}

// A connection the capped listener accepts sends small frames at once, as one the library accepts itself does:
// without TCP_NODELAY, a frame written behind another waits for the peer's delayed acknowledgement.
TEST(ServerLimitsTest, ACappedListenersConnectionsSendWithoutDelay) {
  auto listening = testsupport::ListenLoopback();
  ASSERT_TRUE(listening) << listening.error().Text();
  auto capped = CappedListener::New(std::move(listening->fd), 4);
  ASSERT_TRUE(capped) << capped.error().Text();
  auto client = testsupport::ConnectLoopback(listening->port);
  ASSERT_TRUE(client) << client.error().Text();
  auto conn = (*capped)->Accept();
  ASSERT_TRUE(conn) << conn.error().Text();
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(conn->Get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
}

// A port whose connections the server takes from a capped listener: connections beyond the cap are closed at
// once, those that never speak are closed at the handshake deadline, and a client that connected before
// them is served all along.
TEST(ServerLimitsTest, ConnectionsBeyondTheCapAreClosedAtOnceAndIdleOnesAtTheHandshakeDeadline) {
  auto listening = testsupport::ListenLoopback();
  ASSERT_TRUE(listening) << listening.error().Text();
  const int port = listening->port;
  constexpr size_t kCap = 4;
  auto capped = CappedListener::New(std::move(listening->fd), kCap);
  ASSERT_TRUE(capped) << capped.error().Text();

  testsupport::GrpcTestServer server(
      ServerOptions{.int_args = {{GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, 1000}}});
  server.server().Handle(kBidi, [](ServerStream& stream) { return EchoOnce(stream); });
  server.Start(PortListener{.address = "127.0.0.1:" + std::to_string(port), .accept_from = capped->get()});
  EXPECT_EQ(server.port(), port);
  ClientConn conn = pillar::rpc::Dial("127.0.0.1:" + std::to_string(port), {}, {});
  auto echo = [&conn] {
    Ends ends;
    std::vector<std::unique_ptr<EchoResponse>> keep;
    ClientStream stream = OpenOne(conn, 7, ends, keep);
    bool ended = ends.WaitFor([](int ok, int refused, int other) { return ok + refused + other == 1; });
    return ended ? ends.Summary() : "not ended";
  };
  ASSERT_EQ(echo(), "ok 1, refused 0, other 0 ()");

  // The client holds one place; three more peers fill the others and never speak.
  std::vector<base::ScopedFd> idle;
  for (size_t i = 1; i < kCap; ++i) {
    auto fd = testsupport::ConnectLoopback(port);
    ASSERT_TRUE(fd) << fd.error().Text();
    idle.push_back(std::move(*fd));
  }
  // Each is taken before the next comes (the server speaks first on each: its settings).
  for (auto& fd : idle) {
    pollfd readable{.fd = fd.Get(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&readable, 1, 5000), 1);
  }
  const auto flooded = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    auto beyond = testsupport::ConnectLoopback(port);
    ASSERT_TRUE(beyond) << beyond.error().Text();
    EXPECT_TRUE(testsupport::PeerClosesWithin(beyond->Get(), 2000ms)) << "connection " << i << " beyond the cap is open";
  }
  EXPECT_EQ((*capped)->OpenConnections(), kCap);
  EXPECT_EQ(echo(), "ok 1, refused 0, other 0 ()");

  for (auto& fd : idle) EXPECT_TRUE(testsupport::PeerClosesWithin(fd.Get(), 5000ms)) << "an idle connection is still open";
  EXPECT_LT(std::chrono::steady_clock::now() - flooded, 4s);
  // Their places are free once the server has closed them, a moment after their peers saw them end.
  const auto freed_by = std::chrono::steady_clock::now() + 5s;
  while ((*capped)->OpenConnections() > 1 && std::chrono::steady_clock::now() < freed_by) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ((*capped)->OpenConnections(), 1u);
  // Then a new peer is taken (the server greets it) and kept until its own deadline.
  auto again = testsupport::ConnectLoopback(port);
  ASSERT_TRUE(again) << again.error().Text();
  pollfd greeted{.fd = again->Get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(poll(&greeted, 1, 5000), 1);
  char settings[64];
  EXPECT_GT(read(again->Get(), settings, sizeof settings), 0);
  EXPECT_FALSE(testsupport::PeerClosesWithin(again->Get(), 300ms));
  EXPECT_EQ((*capped)->OpenConnections(), 2u);
  server.Stop();
}

}  // namespace
}  // namespace pillar::rpc
