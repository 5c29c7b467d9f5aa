/*
 * Drives the relay end to end over two real servers. A client talks to `front_`, whose handlers
 * open the same method on `back_` and join the two streams; the back end answers with the text it
 * got behind a prefix, so an answer shows that a message crossed the relay both ways. The tests
 * look at what must survive the crossing: order, header, trailer, half-close, status and
 * cancellation. Those where a stall is the likely failure run under a deadline or a bounded wait,
 * so that they fail instead of hanging.
 */
#include "agent-server/internal/tool/grpctool/relay.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <string>
#include <thread>

#include "agent-server/internal/tool/grpctool/raw_codec.h"
#include "echotest/echo.pb.h"
#include "pillar/rpc/status.h"
#include "tests/support/grpc_server.h"

namespace agent_server::tool::grpctool {
namespace {

using namespace std::chrono_literals;
using echotest::EchoRequest;
using echotest::EchoResponse;

constexpr char kBidi[] = "/echotest.Echo/Bidi";
constexpr char kHeaderFirst[] = "/echotest.Echo/ServerStream";

// Client -> front (relays every call) -> back (the real handler).
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    back_.server().Handle(kBidi, [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
      pillar::rpc::Metadata header;
      header.Append("x-back", "h");
      if (auto r = stream.SetHeader(header); !r) return r;
      pillar::rpc::Metadata trailer;
      trailer.Append("x-back-trailer", "t");
      stream.SetTrailer(trailer);
      for (;;) {
        EchoRequest req;
        if (auto r = stream.Recv(req); !r) {
          // Lets a test see how the back end's receiving ended. A promise takes one value and a
          // second `set_value` throws, so a test can make one kBidi call that ends through a
          // failed receive.
          back_recv_end_.set_value(r);
          if (base::Is(r.error(), pillar::rpc::kEOF)) return base::Ok();
          return r;
        }
        // Ends the call before any answer to this message, so the caller's next receive gets the
        // status itself.
        if (req.text() == "fail") {
          return std::unexpected(pillar::rpc::NewStatusError(base::StatusCode::kFailedPrecondition, "back says no"));
        }
        EchoResponse resp;
        resp.set_text("back: " + req.text());
        if (auto r = stream.Send(resp); !r) return r;
      }
    });
    // Sends its header, then waits for the caller's message before answering.
    back_.server().Handle(kHeaderFirst, [](pillar::rpc::ServerStream& stream) -> base::Result<void> {
      pillar::rpc::Metadata header;
      header.Append("x-early", "now");
      if (auto r = stream.SendHeader(header); !r) return r;
      EchoRequest req;
      if (auto r = stream.Recv(req); !r) return r;
      EchoResponse resp;
      resp.set_text("after header: " + req.text());
      return stream.Send(resp);
    });
    back_.Start();

    pillar::rpc::ClientOptions to_back;
    // Raw frames on both sides of the relay: the test's protobuf messages are encoded by the
    // client and decoded only by the back end's handlers.
    to_back.codec = &RawCodec::Get();
    back_conn_.emplace(back_.TcpConn(std::move(to_back)));
    pillar::rpc::ServerOptions front_options;
    front_options.codec = &RawCodecWithProtoFallback::Get();
    front_.emplace(std::move(front_options));
    // Serves both methods, because it opens the outgoing call under the incoming call's own method
    // name. The context and the method are read before `in` is moved into the relay.
    auto relay = [this](pillar::rpc::ServerStream in) {
      auto out = back_conn_->NewStream(in.Context(), in.Method());
      if (!out) {
        // The relay never took this call over, so it has to be ended here, with the reason the
        // back end's stream could not be opened.
        in.Finish(base::Result<void>(std::unexpected(out.error())));
        return;
      }
      RelayRawFrames(std::move(in), std::move(*out));
    };
    front_->server().HandleAsync(kBidi, relay);
    front_->server().HandleAsync(kHeaderFirst, relay);
    front_->Start();
  }

  // Members are destroyed in reverse order: `front_`, whose handlers use `back_conn_`, goes before
  // the connection, and the connection before the server it leads to.
  testsupport::GrpcTestServer back_;
  std::promise<base::Result<void>> back_recv_end_;
  std::optional<pillar::rpc::ClientConn> back_conn_;
  std::optional<testsupport::GrpcTestServer> front_;
};

TEST_F(RelayTest, MessagesHeaderTrailerAndEndPassThrough) {
  auto stream = front_->TcpConn().NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
  for (const char* text : {"a", "b", "c"}) {
    EchoRequest req;
    req.set_text(text);
    ASSERT_TRUE(stream->Send(req));
    EchoResponse resp;
    ASSERT_TRUE(stream->Recv(resp));
    EXPECT_EQ(resp.text(), std::string("back: ") + text);
  }
  auto header = stream->Header();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->Get("x-back"), std::vector<std::string>{"h"});
  ASSERT_TRUE(stream->CloseSend());
  EchoResponse resp;
  // The half-close reaches the back end as the end of its input; its handler then returns success,
  // which the caller sees as kEOF. The trailer is read only after this end.
  auto end = stream->Recv(resp);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), pillar::rpc::kEOF)) << end.error().Text();
  EXPECT_EQ(stream->Trailer().Get("x-back-trailer"), std::vector<std::string>{"t"});
}

TEST_F(RelayTest, ABurstLargerThanTheQueuesAndWindowsArrivesWholeAndInOrder) {
  // The caller sends without waiting for answers, far more than the relay's send queues and the transport's
  // windows hold, while it reads on another thread: the relay takes frames as fast as its queues have room,
  // and holds back (without a thread) when they are full.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto stream = front_->TcpConn().NewStream(ctx, kBidi);
  ASSERT_TRUE(stream);
  constexpr int kMessages = 400;
  // 400 messages of 4096 bytes make 1,638,400 bytes of payload towards the back end. The answers
  // carry only the short text.
  const std::string filler(4096, 'f');
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      EchoRequest req;
      req.set_text(std::to_string(i));
      req.set_payload(filler);
      if (!stream->Send(req)) return;
    }
    (void)stream->CloseSend();
  });
  int received = 0;
  EchoResponse resp;
  base::Result<void> r;
  while ((r = stream->Recv(resp))) {
    // `received` is both the count and the number expected next, so a lost, repeated or swapped
    // answer shows at the first mismatch.
    if (resp.text() != "back: " + std::to_string(received)) {
      ADD_FAILURE() << "answer " << received << " is " << resp.text();
      // The sender may be blocked in `Send`; ending the call lets it return, so that the join
      // below does not hang.
      stream->Cancel();
      break;
    }
    ++received;
  }
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  sender.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), pillar::rpc::kEOF)) << r.error().Text();
  EXPECT_EQ(received, kMessages);
  cancel();
}

TEST_F(RelayTest, AHeaderSentBeforeAnyMessageReachesTheCallerAtOnce) {
  // The back end answers only after the caller has seen its header and sent: a held header deadlocks.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto stream = front_->TcpConn().NewStream(ctx, kHeaderFirst);
  ASSERT_TRUE(stream);
  // Asked for before anything is sent, so only a header passed on by itself can answer; otherwise
  // the deadline ends the wait.
  auto header = stream->Header();
  ASSERT_TRUE(header) << header.error().Text();
  EXPECT_EQ(header->Get("x-early"), std::vector<std::string>{"now"});
  EchoRequest req;
  req.set_text("q");
  ASSERT_TRUE(stream->Send(req));
  EchoResponse resp;
  ASSERT_TRUE(stream->Recv(resp));
  EXPECT_EQ(resp.text(), "after header: q");
  auto end = stream->Recv(resp);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), pillar::rpc::kEOF)) << end.error().Text();
  cancel();
}

TEST_F(RelayTest, StatusOfTheBackComesBack) {
  auto stream = front_->InProcessConn().NewStream(base::Context::Background(), kBidi);
  ASSERT_TRUE(stream);
  EchoRequest req;
  req.set_text("fail");
  ASSERT_TRUE(stream->Send(req));
  EchoResponse resp;
  auto r = stream->Recv(resp);
  ASSERT_FALSE(r);
  // The whole text is compared: the code and the description must both cross the relay with
  // nothing added.
  EXPECT_EQ(r.error().Text(), "rpc error: code = FailedPrecondition desc = back says no");
}

TEST_F(RelayTest, CallerCancellingCancelsTheBack) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = front_->TcpConn().NewStream(ctx, kBidi);
  ASSERT_TRUE(stream);
  EchoRequest req;
  req.set_text("x");
  ASSERT_TRUE(stream->Send(req));
  EchoResponse resp;
  // The answer proves that the call is established through to the back end's handler before it is
  // cancelled.
  ASSERT_TRUE(stream->Recv(resp));
  cancel();
  auto fut = back_recv_end_.get_future();
  // A bounded wait, since `get` alone would block for good if the cancellation never reached the
  // back end.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto end = fut.get();
  ASSERT_FALSE(end);
  // The code tells a cancellation from a half-close, which would have ended the receive with kEOF.
  EXPECT_EQ(end.error().Code(), base::StatusCode::kCanceled);
}

}  // namespace
}  // namespace agent_server::tool::grpctool
