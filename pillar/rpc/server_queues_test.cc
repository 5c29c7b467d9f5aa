// The server's streaming calls on its completion queue: more open calls than requests waiting for them,
// calls of many connections on its one poller, a client going away from a parked call, a stop with calls still open,
// what a call sends beside its messages (header, trailer, status) however it ends, and where the middleware and
// handlers of a server whose waiting calls never block run.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/threads_for_test.h"
#include "echotest/echo.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/server_call_internal.h"
#include "pillar/rpc/status.h"
#include "tests/support/grpc_server.h"
#include "tests/support/transport_test.h"

namespace pillar::rpc {
namespace {

using namespace std::chrono_literals;
using echotest::EchoRequest;
using echotest::EchoResponse;

constexpr char kBidi[] = "/echotest.Echo/Bidi";
constexpr char kBlocking[] = "/echotest.Echo/ServerStream";

using testsupport::Transport;

class ServerQueuesTest : public testsupport::TransportTest {};

// Counts arrivals and tells once `want` of them came.
class Arrivals {
 public:
  explicit Arrivals(int want) : want_(want) {}
  void Arrived() {
    if (++count_ == want_) all_.set_value();
  }
  bool WaitAll() { return all_future_.wait_for(60s) == std::future_status::ready; }

 private:
  const int want_;
  std::atomic<int> count_{0};
  std::promise<void> all_;
  std::future<void> all_future_ = all_.get_future();
};

// A parked call: the stream waits for its one message, answers it and ends; the receive's completion records
// the thread it ran on.
class Parked : public std::enable_shared_from_this<Parked> {
 public:
  Parked(ServerStream stream, std::mutex& mu, std::set<std::thread::id>& threads)
      : stream_(std::move(stream)), mu_(mu), threads_(threads) {}

  void Start() {
    stream_.RecvAsync(&req_, [self = shared_from_this()](base::Result<void> r) {
      {
        std::lock_guard lock(self->mu_);
        self->threads_.insert(std::this_thread::get_id());
      }
      if (!r) {
        self->stream_.Finish(r);
        return;
      }
      EchoResponse resp;
      resp.set_text("echo: " + self->req_.text());
      self->stream_.SendAsync(resp, [self](base::Result<void> sent) { self->stream_.Finish(sent); });
    });
  }

 private:
  ServerStream stream_;
  std::mutex& mu_;
  std::set<std::thread::id>& threads_;
  EchoRequest req_;
};

// A started server whose every call parks (`Parked`), with what came: how many calls arrived and the threads
// their receives completed on.
struct ParkingServer {
  explicit ParkingServer(int want) : arrivals(want) {
    server.server().HandleAsync(kBidi, [this](ServerStream stream) {
      std::make_shared<Parked>(std::move(stream), mu, threads)->Start();
      arrivals.Arrived();
    });
    server.Start();
  }

  Arrivals arrivals;
  std::mutex mu;
  std::set<std::thread::id> threads;
  // Last: it stops first, while what its handlers use is still there.
  testsupport::GrpcTestServer server;
};

// Every call is open at once, so most of them arrive while no request of the server's is waiting for a call.
TEST_P(ServerQueuesTest, ManyMoreOpenCallsThanRequestsWaitingForThemAllArrive) {
  constexpr int kCalls = 300;
  ParkingServer parking(kCalls);
  ClientConn conn = Conn(parking.server);

  std::vector<ClientStream> streams;
  for (int i = 0; i < kCalls; ++i) {
    auto stream = conn.NewStream(base::Context::Background(), kBidi);
    ASSERT_TRUE(stream) << stream.error().Text();
    streams.push_back(std::move(*stream));
  }
  ASSERT_TRUE(parking.arrivals.WaitAll());
  for (int i = 0; i < kCalls; ++i) {
    EchoRequest req;
    req.set_text("call " + std::to_string(i));
    ASSERT_TRUE(streams[i].Send(req));
    ASSERT_TRUE(streams[i].CloseSend());
  }
  for (int i = 0; i < kCalls; ++i) {
    EchoResponse resp;
    auto r = streams[i].Recv(resp);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(resp.text(), "echo: call " + std::to_string(i));
    auto end = streams[i].Recv(resp);
    ASSERT_FALSE(end);
    EXPECT_TRUE(base::Is(end.error(), kEOF)) << end.error().Text();
  }
}

// The client goes away from a call parked on an asynchronous receive: the receive ends with Canceled (not
// the end of the client's messages) and so does the call's context.
TEST_P(ServerQueuesTest, AClientGoingAwayEndsAParkedCallsReceiveAndContext) {
  std::promise<base::Result<void>> received;
  std::promise<base::Context> parked;
  testsupport::GrpcTestServer server;
  auto req = std::make_shared<EchoRequest>();
  server.server().HandleAsync(kBidi, [&](ServerStream stream) {
    auto held = std::make_shared<ServerStream>(std::move(stream));
    base::Context ctx = held->Context();
    held->RecvAsync(req.get(), [held, &received](base::Result<void> r) {
      received.set_value(r);
      held->Finish(r);
    });
    parked.set_value(ctx);
  });
  server.Start();
  ClientConn conn = Conn(server);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = conn.NewStream(ctx, kBidi);
  ASSERT_TRUE(stream);
  auto parked_future = parked.get_future();
  ASSERT_EQ(parked_future.wait_for(30s), std::future_status::ready);
  base::Context server_ctx = parked_future.get();
  EXPECT_FALSE(server_ctx.Done());
  cancel();

  auto received_future = received.get_future();
  ASSERT_EQ(received_future.wait_for(30s), std::future_status::ready);
  auto r = received_future.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), base::StatusCode::kCanceled) << r.error().Text();
  ASSERT_TRUE(server_ctx.Done());
  EXPECT_TRUE(base::Is(*server_ctx.Err(), base::kCanceled)) << server_ctx.Err()->Text();
}

// Stopping a server whose calls are open, with reads pending on blocked handlers and on parked streams,
// ends every one of them and returns.
TEST_P(ServerQueuesTest, StoppingWithOpenCallsAndPendingReadsEndsThemAll) {
  constexpr int kEach = 20;
  Arrivals arrivals(2 * kEach);
  std::atomic<int> blocked_ended{0};
  std::atomic<int> parked_ended{0};
  auto server = std::make_unique<testsupport::GrpcTestServer>();
  server->server().Handle(kBlocking, [&](ServerStream& stream) -> base::Result<void> {
    arrivals.Arrived();
    EchoRequest req;
    auto r = stream.Recv(req);
    if (!r) ++blocked_ended;
    return r;
  });
  server->server().HandleAsync(kBidi, [&](ServerStream stream) {
    auto held = std::make_shared<ServerStream>(std::move(stream));
    auto req = std::make_shared<EchoRequest>();
    held->RecvAsync(req.get(), [held, req, &parked_ended](base::Result<void> r) {
      if (!r) ++parked_ended;
      held->Finish(r);
    });
    arrivals.Arrived();
  });
  server->Start();
  ClientConn conn = Conn(*server);

  std::vector<ClientStream> streams;
  for (int i = 0; i < kEach; ++i) {
    for (const char* method : {kBlocking, kBidi}) {
      auto stream = conn.NewStream(base::Context::Background(), method);
      ASSERT_TRUE(stream);
      streams.push_back(std::move(*stream));
    }
  }
  ASSERT_TRUE(arrivals.WaitAll());
  auto stopped = base::AsyncForTest([&] { server.reset(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(blocked_ended.load(), kEach);
  EXPECT_EQ(parked_ended.load(), kEach);
  for (auto& s : streams) {
    EchoResponse resp;
    auto r = s.Recv(resp);
    ASSERT_FALSE(r);
    EXPECT_FALSE(base::Is(r.error(), kEOF)) << r.error().Text();
  }
}

INSTANTIATE_TEST_SUITE_P(All, ServerQueuesTest,
                         ::testing::Values(Transport::kTcp, Transport::kInProcess, Transport::kInProcessInline),
                         testsupport::TransportName);

// The header goes out with whichever operation sends first (an explicit send, the first message, the last
// message together with the end, or the end alone), and the end carries the trailer and the whole status.
TEST_P(ServerQueuesTest, HeaderTrailerAndStatusArriveWholeHoweverTheCallEnds) {
  enum class Ending { kMessageThenError, kEndAlone, kLastMessageWithTheEnd, kSentHeaderThenError };
  struct Case {
    const char* name;
    Ending ending;
    std::vector<std::string> want_messages;
    base::StatusCode want_code;
    std::string want_message;
    std::string want_details;
  };
  const std::string details("\x08\x09\x00\xff", 4);
  const Case cases[] = {
      {"header with the first message, error with details", Ending::kMessageThenError, {"first"},
       base::StatusCode::kFailedPrecondition, "not now", details},
      {"header with the end alone", Ending::kEndAlone, {}, base::StatusCode::kOk, "", ""},
      {"last message with the end", Ending::kLastMessageWithTheEnd, {"last"}, base::StatusCode::kOk, "", ""},
      {"header sent before an error", Ending::kSentHeaderThenError, {}, base::StatusCode::kPermissionDenied,
       "no", ""},
  };
  // Binary values travel as they are, the text ones as sent.
  const std::string binary("\x00\x01\xfe\xff", 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::GrpcTestServer server;
    server.server().Handle(kBidi, [&](ServerStream& stream) -> base::Result<void> {
      Metadata header;
      header.Append("x-header", c.name);
      header.Append("x-header-bin", binary);
      Metadata trailer;
      trailer.Append("x-trailer", "t1");
      trailer.Append("x-trailer", "t2");
      stream.SetTrailer(trailer);
      EchoResponse resp;
      switch (c.ending) {
        case Ending::kMessageThenError:
          if (auto r = stream.SetHeader(header); !r) return r;
          resp.set_text("first");
          if (auto r = stream.Send(resp); !r) return r;
          return std::unexpected(NewStatusError(c.want_code, c.want_message, c.want_details));
        case Ending::kEndAlone:
          return stream.SetHeader(header);
        case Ending::kLastMessageWithTheEnd:
          if (auto r = stream.SetHeader(header); !r) return r;
          resp.set_text("last");
          // What a unary answer does; no stream of the public interface ends that way.
          return ServerCallCore::SendLast(stream, resp);
        case Ending::kSentHeaderThenError:
          if (auto r = stream.SendHeader(header); !r) return r;
          return std::unexpected(NewStatusError(c.want_code, c.want_message));
      }
      return base::Ok();
    });
    server.Start();
    ClientConn conn = Conn(server);
    auto stream = conn.NewStream(base::Context::Background(), kBidi);
    ASSERT_TRUE(stream);
    auto header = stream->Header();
    ASSERT_TRUE(header) << header.error().Text();
    EXPECT_EQ(header->Get("x-header"), std::vector<std::string>{c.name});
    EXPECT_EQ(header->Get("x-header-bin"), std::vector<std::string>{binary});
    std::vector<std::string> got;
    base::Result<void> r;
    for (EchoResponse resp; (r = stream->Recv(resp));) got.push_back(resp.text());
    EXPECT_EQ(got, c.want_messages);
    if (c.want_code == base::StatusCode::kOk) {
      EXPECT_TRUE(base::Is(r.error(), kEOF)) << r.error().Text();
    } else {
      EXPECT_EQ(StatusCodeOf(r.error()), c.want_code) << r.error().Text();
      EXPECT_EQ(StatusMessage(r.error()), c.want_message);
      EXPECT_EQ(ToGrpcStatus(r.error()).error_details(), c.want_details);
    }
    EXPECT_EQ(stream->Trailer().Get("x-trailer"), (std::vector<std::string>{"t1", "t2"}));
  }
}

// Calls over many connections arriving together are all served, and their completions run on the server's one
// poller thread: a second one would only take turns at the library's poller with it.
TEST(ServerQueuesSpreadTest, CallsOverManyConnectionsRunOnTheServersOnePoller) {
  constexpr int kConns = 16;
  ParkingServer parking(kConns);

  std::vector<ClientConn> conns;
  std::vector<ClientStream> streams;
  for (int i = 0; i < kConns; ++i) {
    // A channel of its own, not one shared with the others: each is a connection of its own.
    conns.push_back(Dial("127.0.0.1:" + std::to_string(parking.server.port()),
                         {.int_args = {{"grpc.use_local_subchannel_pool", 1}}}, {}));
    auto stream = conns.back().NewStream(base::Context::Background(), kBidi);
    ASSERT_TRUE(stream);
    streams.push_back(std::move(*stream));
  }
  ASSERT_TRUE(parking.arrivals.WaitAll());
  // Sent from threads of their own, so that the server sees the messages at about the same time.
  std::vector<std::future<base::Result<void>>> sent;
  for (int i = 0; i < kConns; ++i) {
    sent.push_back(base::AsyncForTest([&, i]() -> base::Result<void> {
      EchoRequest req;
      req.set_text(std::to_string(i));
      if (auto r = streams[i].Send(req); !r) return r;
      return streams[i].CloseSend();
    }));
  }
  for (int i = 0; i < kConns; ++i) {
    ASSERT_EQ(sent[i].wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(sent[i].get());
    EchoResponse resp;
    auto r = streams[i].Recv(resp);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(resp.text(), "echo: " + std::to_string(i));
  }
  std::lock_guard lock(parking.mu);
  EXPECT_EQ(parking.threads.size(), 1u);
}

// The name of the calling thread.
std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// A server that says its waiting calls never block runs their middleware and handler on the thread their
// completions run on, and no worker wakes for them; a blocking handler of the same server still gets a
// worker, and a server that does not say so hands every call to one.
TEST(ServerQueuesInlineTest, WaitingCallsThatNeverBlockRunWhereTheirCompletionsRun) {
  constexpr int kCalls = 20;
  for (bool never_block : {true, false}) {
    SCOPED_TRACE(never_block ? "never blocks" : "may block");
    std::mutex mu;
    std::vector<std::string> middleware_threads;
    std::set<std::thread::id> handler_ids, completion_ids;
    std::set<std::string> handler_threads;
    std::string blocking_thread;
    Arrivals arrivals(kCalls);
    ServerOptions options;
    options.waiting_calls_never_block = never_block;
    options.middleware = {[&](ServerStream& stream) -> base::Result<void> {
      const Metadata* md = IncomingMetadata(stream.Context());
      if (md != nullptr && !md->Get("x-refuse").empty()) {
        return std::unexpected(NewStatusError(base::StatusCode::kPermissionDenied, "refused"));
      }
      std::lock_guard lock(mu);
      middleware_threads.push_back(ThreadName());
      return base::Ok();
    }};
    testsupport::GrpcTestServer server(std::move(options));
    server.server().HandleAsync(kBidi, [&](ServerStream stream) {
      {
        std::lock_guard lock(mu);
        handler_ids.insert(std::this_thread::get_id());
        handler_threads.insert(ThreadName());
      }
      std::make_shared<Parked>(std::move(stream), mu, completion_ids)->Start();
      arrivals.Arrived();
    });
    server.server().Handle(kBlocking, [&](ServerStream& stream) -> base::Result<void> {
      EchoRequest req;
      if (auto r = stream.Recv(req); !r) return r;
      {
        std::lock_guard lock(mu);
        blocking_thread = ThreadName();
      }
      EchoResponse resp;
      resp.set_text("blocking: " + req.text());
      return stream.Send(resp);
    });
    server.Start();
    ClientConn conn = server.TcpConn();

    for (int i = 0; i < kCalls; ++i) {
      auto stream = conn.NewStream(base::Context::Background(), kBidi);
      ASSERT_TRUE(stream) << stream.error().Text();
      EchoRequest req;
      req.set_text(std::to_string(i));
      ASSERT_TRUE(stream->Send(req));
      ASSERT_TRUE(stream->CloseSend());
      EchoResponse resp;
      auto r = stream->Recv(resp);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(resp.text(), "echo: " + std::to_string(i));
    }
    ASSERT_TRUE(arrivals.WaitAll());
    {
      // A call its middleware refuses ends with the refusal, and the server goes on serving.
      Metadata md;
      md.Set("x-refuse", {"1"});
      auto stream = conn.NewStream(WithOutgoingMetadata(base::Context::Background(), md), kBidi);
      ASSERT_TRUE(stream) << stream.error().Text();
      EchoResponse resp;
      auto r = stream->Recv(resp);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Code(), base::StatusCode::kPermissionDenied) << r.error().Text();
    }
    {
      // A blocking handler on the thread that receives the calls would hold up every call of the server.
      auto stream = conn.NewStream(base::Context::Background(), kBlocking);
      ASSERT_TRUE(stream) << stream.error().Text();
      EchoRequest req;
      req.set_text("x");
      ASSERT_TRUE(stream->Send(req));
      ASSERT_TRUE(stream->CloseSend());
      EchoResponse resp;
      auto r = stream->Recv(resp);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(resp.text(), "blocking: x");
    }

    std::lock_guard lock(mu);
    EXPECT_EQ(blocking_thread, "rpc-handler");
    ASSERT_EQ(middleware_threads.size(), static_cast<size_t>(kCalls) + 1);
    // The blocking call's middleware ran on its worker.
    EXPECT_EQ(middleware_threads.back(), "rpc-handler");
    middleware_threads.pop_back();
    const std::string expected = never_block ? "rpc-poller" : "rpc-handler";
    EXPECT_EQ(handler_threads, std::set<std::string>{expected});
    EXPECT_EQ(std::set<std::string>(middleware_threads.begin(), middleware_threads.end()),
              std::set<std::string>{expected});
    // The server's one poller ran every handler and every completion.
    if (never_block) {
      EXPECT_EQ(handler_ids.size(), 1u);
      EXPECT_EQ(completion_ids, handler_ids);
    }
  }
}

}  // namespace
}  // namespace pillar::rpc
