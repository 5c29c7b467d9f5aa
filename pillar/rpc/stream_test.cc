// Stream edges: the client's header wait, the server's header racing its sends, and the bound of the
// asynchronous send queues.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/threads_for_test.h"
#include "echotest/echo.pb.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/status.h"
#include "tests/support/echo_exchange.h"
#include "tests/support/grpc_server.h"
#include "tests/support/transport_test.h"

namespace pillar::rpc {
namespace {

using namespace std::chrono_literals;
using echotest::EchoRequest;
using echotest::EchoResponse;

constexpr char kBidi[] = "/echotest.Echo/Bidi";
constexpr char kServerStream[] = "/echotest.Echo/ServerStream";

using testsupport::Transport;

class StreamTest : public testsupport::TransportTest {};

TEST_P(StreamTest, HeaderReturnsWhenTheCallEndsWithoutOne) {
  testsupport::GrpcTestServer server;
  server.server().Handle(kBidi, [](ServerStream&) -> base::Result<void> {
    return std::unexpected(NewStatusError(base::StatusCode::kPermissionDenied, "go away"));
  });
  server.server().Handle(kServerStream, [](ServerStream& stream) -> base::Result<void> {
    stream.Context().Wait();
    return std::unexpected(*stream.Context().Err());
  });
  server.Start();
  ClientConn conn = Conn(server);

  struct Case {
    const char* name;
    const char* method;
    std::chrono::milliseconds timeout;
    base::StatusCode want;
  };
  const Case cases[] = {
      {"handler fails at once", kBidi, 0ms, base::StatusCode::kPermissionDenied},
      {"unknown method", "/echotest.Echo/Missing", 0ms, base::StatusCode::kUnimplemented},
      {"deadline with nothing sent", kServerStream, 200ms, base::StatusCode::kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel;
    if (c.timeout > 0ms) std::tie(ctx, cancel) = base::WithTimeout(ctx, c.timeout);
    auto stream = conn.NewStream(ctx, c.method);
    ASSERT_TRUE(stream);
    auto header = base::AsyncForTest([&] { return stream->Header(); });
    ASSERT_EQ(header.wait_for(30s), std::future_status::ready);
    // An empty header, or the call's error when none came at all (transports differ).
    auto h = header.get();
    if (h) {
      EXPECT_TRUE(h->empty());
    } else {
      EXPECT_EQ(h.error().Code(), c.want) << h.error().Text();
    }
    // What the header wait read ahead is still the call's end for `Recv`.
    EchoResponse resp;
    auto end = stream->Recv(resp);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Code(), c.want) << end.error().Text();
    cancel();
  }
}

TEST_P(StreamTest, CancellingTheContextFreesAHeaderWait) {
  testsupport::GrpcTestServer server;
  server.server().Handle(kBidi, [](ServerStream& stream) -> base::Result<void> {
    stream.Context().Wait();
    return base::Ok();
  });
  server.Start();
  ClientConn conn = Conn(server);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = conn.NewStream(ctx, kBidi);
  ASSERT_TRUE(stream);
  auto header = base::AsyncForTest([&] { return stream->Header(); });
  EXPECT_EQ(header.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(header.wait_for(30s), std::future_status::ready);
  auto h = header.get();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Code(), base::StatusCode::kCanceled) << h.error().Text();
}

TEST_P(StreamTest, SendHeaderRacingASendKeepsTheHeaderWhole) {
  testsupport::GrpcTestServer server;
  server.server().Handle(kBidi, [](ServerStream& stream) -> base::Result<void> {
    EchoRequest req;
    if (auto r = stream.Recv(req); !r) return r;
    std::latch go(2);
    std::thread header([&] {
      Metadata md;
      for (int i = 0; i < 8; ++i) md.Append("x-entry-" + std::to_string(i), std::to_string(i));
      go.arrive_and_wait();
      // Either the header goes first, or the send took it with the first message: then this one fails.
      (void)stream.SendHeader(md);
    });
    EchoResponse resp;
    resp.set_number(req.number());
    go.arrive_and_wait();
    auto sent = stream.Send(resp);
    header.join();
    return sent;
  });
  server.Start();
  ClientConn conn = Conn(server);
  int whole = 0;
  for (int i = 0; i < 150; ++i) {
    auto stream = conn.NewStream(base::Context::Background(), kBidi);
    ASSERT_TRUE(stream);
    auto resp = testsupport::ExchangeNumber(*stream, i);
    ASSERT_TRUE(resp) << i << ": " << resp.error().Text();
    EXPECT_EQ(resp->number(), i);
    auto header = stream->Header();
    ASSERT_TRUE(header);
    // All of the header's entries or none of them: never some.
    size_t entries = 0;
    for (int k = 0; k < 8; ++k) entries += header->Get("x-entry-" + std::to_string(k)).size();
    EXPECT_TRUE(entries == 0 || entries == 8) << entries;
    if (entries == 8) ++whole;
    EchoResponse after;
    auto end = stream->Recv(after);
    ASSERT_FALSE(end);
    EXPECT_TRUE(base::Is(end.error(), kEOF)) << end.error().Text();
  }
  // The header thread wins some of the races.
  EXPECT_GT(whole, 0);
}

// Sends `count` big messages without waiting for each to be written, pacing itself with `WhenSendable`; counts
// the sends the queue refused.
template <class Stream, class Msg>
class PacedSender : public std::enable_shared_from_this<PacedSender<Stream, Msg>> {
 public:
  PacedSender(Stream& stream, Msg msg, int count) : stream_(stream), msg_(std::move(msg)), left_(count) {}

  void Run() {
    while (left_ > 0) {
      bool refused = false;
      stream_.SendAsync(msg_, [&, self = this->shared_from_this()](base::Result<void> r) {
        if (!r && r.error().Code() == base::StatusCode::kResourceExhausted) {
          refused = true;
          return;
        }
        if (!r) failed_ = true;
      });
      if (failed_) return;
      if (!refused) {
        --left_;
        continue;
      }
      ++refusals_;
      std::promise<base::Result<void>> room;
      stream_.WhenSendable([&](base::Result<void> r) { room.set_value(r); });
      if (!room.get_future().get()) return;
    }
  }

  int refusals() const { return refusals_; }
  bool failed() const { return failed_; }

 private:
  Stream& stream_;
  Msg msg_;
  int left_;
  std::atomic<int> refusals_{0};
  std::atomic<bool> failed_{false};
};

TEST_P(StreamTest, AsyncSendsToAReaderThatDoesNotReadAreBounded) {
  std::promise<std::pair<int, int>> counts;
  std::promise<void> client_done;
  std::shared_future<void> client_gone = client_done.get_future().share();
  // Declared after what its handler uses: it stops the handler before that goes away.
  testsupport::GrpcTestServer server;
  server.server().Handle(kServerStream, [&](ServerStream& stream) -> base::Result<void> {
    EchoResponse resp;
    resp.set_text(std::string(64 * 1024, 'z'));
    int accepted = 0, refused = 0;
    for (int i = 0; i < 4000; ++i) {
      stream.SendAsync(resp, [&](base::Result<void> r) {
        if (r) return;
        if (r.error().Code() == base::StatusCode::kResourceExhausted) ++refused;
      });
    }
    accepted = 4000 - refused;
    counts.set_value({accepted, refused});
    client_gone.wait();
    return base::Ok();
  });
  server.Start();
  ClientConn conn = Conn(server);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = conn.NewStream(ctx, kServerStream);
  ASSERT_TRUE(stream);
  auto fut = counts.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto [accepted, refused] = fut.get();
  // What the transport's flow-control windows hold, plus the queue: nowhere near 4,000 messages.
  EXPECT_LT(accepted, 100);
  EXPECT_GT(refused, 3900);
  cancel();
  client_done.set_value();
}

TEST_P(StreamTest, APacedAsyncSenderDeliversEverythingInOrder) {
  constexpr int kCount = 300;
  std::atomic<int> server_refusals{0};
  testsupport::GrpcTestServer server;
  server.server().Handle(kServerStream, [&](ServerStream& stream) -> base::Result<void> {
    EchoResponse resp;
    resp.set_text(std::string(16 * 1024, 's'));
    auto sender = std::make_shared<PacedSender<ServerStream, EchoResponse>>(stream, resp, kCount);
    sender->Run();
    server_refusals = sender->refusals();
    return sender->failed() ? base::Fail("a send failed") : base::Ok();
  });
  // The reader waits until the sender found its queue full once: a reader that keeps up (in process, it
  // can) would never let it fill.
  std::promise<void> go;
  std::shared_future<void> read = go.get_future().share();
  server.server().Handle(kBidi, [&](ServerStream& stream) -> base::Result<void> {
    if (read.wait_for(30s) != std::future_status::ready) return base::Fail("the sender never filled its queue");
    int n = 0;
    for (;;) {
      EchoRequest req;
      if (auto r = stream.Recv(req); !r) {
        if (!base::Is(r.error(), kEOF)) return r;
        break;
      }
      ++n;
    }
    EchoResponse resp;
    resp.set_number(n);
    return stream.Send(resp);
  });
  server.Start();
  ClientConn conn = Conn(server);

  auto down = conn.NewStream(base::Context::Background(), kServerStream);
  ASSERT_TRUE(down);
  int received = 0;
  for (;;) {
    EchoResponse resp;
    auto r = down->Recv(resp);
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), kEOF)) << r.error().Text();
      break;
    }
    ++received;
  }
  EXPECT_EQ(received, kCount);

  auto up = conn.NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(up);
  EchoRequest req;
  req.set_text(std::string(16 * 1024, 'c'));
  auto sender = std::make_shared<PacedSender<ClientStream, EchoRequest>>(*up, req, kCount);
  auto sending = base::AsyncForTest([&] {
    sender->Run();
    return base::Ok();
  });
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       sender->refusals() == 0 && std::chrono::steady_clock::now() < deadline &&
       sending.wait_for(0s) != std::future_status::ready;) {
    std::this_thread::sleep_for(1ms);
  }
  go.set_value();
  ASSERT_EQ(sending.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(sender->failed());
  EXPECT_GT(sender->refusals(), 0);
  ASSERT_TRUE(up->CloseSend());
  EchoResponse resp;
  ASSERT_TRUE(up->Recv(resp));
  EXPECT_EQ(resp.number(), kCount);
}

TEST(StreamEndTest, WhenSendableReportsTheEndOfTheCall) {
  // Over TCP, where flow control holds the writes of a client that does not read.
  std::promise<void> filled;
  std::promise<base::Result<void>> room_end;
  testsupport::GrpcTestServer server;
  server.server().Handle(kServerStream, [&](ServerStream& stream) -> base::Result<void> {
    EchoResponse resp;
    resp.set_text(std::string(64 * 1024, 'z'));
    // Fill the queue towards a client that does not read, wait for room, and again: room comes while the
    // transport takes messages in, until flow control stops it; then only the end of the call comes.
    for (bool told = false;;) {
      // Refused (the queue is full) or over (the call ended): either way it is time to wait.
      for (;;) {
        auto refused = std::make_shared<std::atomic<bool>>(false);
        stream.SendAsync(resp, [refused](base::Result<void> r) {
          if (!r) *refused = true;
        });
        if (refused->load()) break;
      }
      if (!told) filled.set_value();
      told = true;
      std::promise<base::Result<void>> room;
      stream.WhenSendable([&](base::Result<void> r) { room.set_value(r); });
      if (auto r = room.get_future().get(); !r) {
        room_end.set_value(r);
        return r;
      }
    }
  });
  server.Start();
  ClientConn conn = server.TcpConn();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = conn.NewStream(ctx, kServerStream);
  ASSERT_TRUE(stream);
  ASSERT_EQ(filled.get_future().wait_for(30s), std::future_status::ready);
  cancel();
  auto fut = room_end.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamTest,
                         ::testing::Values(Transport::kTcp, Transport::kInProcess, Transport::kInProcessInline));

}  // namespace
}  // namespace pillar::rpc
