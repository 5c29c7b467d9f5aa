/*
 * Checks both codecs, first by calling them directly on buffers and then by running them inside a
 * real server. The direct tests cover empty and binary frames, the refusal of typed messages and
 * the protobuf fallback. The server tests show what the choice of codec means for handlers: with
 * the fallback, relayed and typed methods work side by side, while the raw-only codec makes a
 * typed call fail.
 */
#include "agent-server/internal/tool/grpctool/raw_codec.h"

#include <gtest/gtest.h>

#include "echotest/echo.pb.h"
#include "pillar/rpc/status.h"
#include "tests/support/grpc_server.h"

namespace agent_server::tool::grpctool {
namespace {

using echotest::EchoRequest;
using echotest::EchoResponse;

TEST(RawCodecTest, NamesAreProto) {
  EXPECT_EQ(RawCodec::Get().Name(), "proto");
  EXPECT_EQ(RawCodec::Get().String(), "proto");
  EXPECT_EQ(RawCodecWithProtoFallback::Get().Name(), "proto");
  EXPECT_EQ(RawCodecWithProtoFallback::Get().String(), "proto");
}

TEST(RawCodecTest, EmptyFrameIsZeroBytesBothWays) {
  // Goes through the base class pointer, as a caller that knows only `Codec` would, so the
  // overrides of both codecs are exercised.
  for (const pillar::rpc::Codec* codec :
       std::initializer_list<const pillar::rpc::Codec*>{&RawCodec::Get(), &RawCodecWithProtoFallback::Get()}) {
    grpc::ByteBuffer out;
    ASSERT_TRUE(codec->Marshal(RawFrame{}, out));
    EXPECT_TRUE(out.Valid());
    EXPECT_EQ(out.Length(), 0u);
    // Starts with content so that the final check proves an empty message overwrites the frame
    // instead of leaving it as it was.
    RawFrame back = RawFrame::FromBytes("stale");
    grpc::ByteBuffer empty(nullptr, 0);
    ASSERT_TRUE(codec->Unmarshal(empty, back));
    EXPECT_EQ(back.Bytes(), "");
  }
}

TEST(RawCodecTest, FramesPassUnchanged) {
  // The explicit length of 7 keeps the trailing zero byte: built from the literal alone, the
  // string would stop before it at 6 bytes. The 0xff byte is not valid UTF-8, so any treatment as
  // text would show.
  const std::string bytes("\x0a\x03hey\xff\x00", 7);
  grpc::ByteBuffer out;
  ASSERT_TRUE(RawCodec::Get().Marshal(RawFrame::FromBytes(bytes), out));
  RawFrame back;
  ASSERT_TRUE(RawCodec::Get().Unmarshal(out, back));
  EXPECT_EQ(back.Bytes(), bytes);
}

TEST(RawCodecTest, RawCodecRefusesMessages) {
  EchoRequest req;
  grpc::ByteBuffer buf;
  auto m = RawCodec::Get().Marshal(req, buf);
  ASSERT_FALSE(m);
  // The whole text is compared, so a change to the wording in the codec or to how
  // `MessageTypeName` writes a type, leading asterisk included, breaks this test.
  EXPECT_EQ(m.error().Text(), "RawCodec.Marshal(): unexpected source message type: *echotest.EchoRequest");
  grpc::ByteBuffer in(nullptr, 0);
  auto u = RawCodec::Get().Unmarshal(in, req);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "RawCodec.Unmarshal(): unexpected target message type: *echotest.EchoRequest");
}

TEST(RawCodecTest, FallbackEncodesMessagesLikeTheStandardCodec) {
  EchoRequest req;
  req.set_text("abc");
  req.set_number(-5);
  grpc::ByteBuffer buf;
  ASSERT_TRUE(RawCodecWithProtoFallback::Get().Marshal(req, buf));
  // The same bytes, read back as a raw frame, are the standard encoding of the message.
  grpc::ByteBuffer copy = buf;
  RawFrame frame;
  ASSERT_TRUE(RawCodecWithProtoFallback::Get().Unmarshal(copy, frame));
  EXPECT_EQ(frame.Bytes(), req.SerializeAsString());
  EchoRequest back;
  // Decodes the original buffer, as the raw read above was given its own copy.
  ASSERT_TRUE(RawCodecWithProtoFallback::Get().Unmarshal(buf, back));
  EXPECT_EQ(back.text(), "abc");
  EXPECT_EQ(back.number(), -5);
}

TEST(RawCodecTest, ServerWithFallbackRelaysFramesAndServesMessages) {
  pillar::rpc::ServerOptions options;
  options.codec = &RawCodecWithProtoFallback::Get();
  testsupport::GrpcTestServer server(std::move(options));
  // A relayed method: frames pass through undecoded.
  server.server().Handle("/echotest.Echo/Bidi", [](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    // Sends each frame back before reading the next. The client's half-close arrives as `kEOF` and
    // is turned into success; any other error ends the call with that error.
    for (;;) {
      RawFrame frame;
      if (auto r = stream.Recv(frame); !r) {
        if (base::Is(r.error(), pillar::rpc::kEOF)) return base::Ok();
        return r;
      }
      if (auto r = stream.Send(frame); !r) return r;
    }
  });
  // An ordinary method on the same server.
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      "/echotest.Echo/Unary", [](const base::Context&, const EchoRequest& req, EchoResponse& resp) -> base::Result<void> {
        resp.set_text(req.text() + "!");
        return base::Ok();
      });
  server.Start();
  pillar::rpc::ClientConn conn = server.TcpConn();

  auto stream = conn.NewStream(base::Context::Background(), "/echotest.Echo/Bidi");
  ASSERT_TRUE(stream);
  EchoRequest req;
  req.set_text("relayed");
  // The client is given no codec and sends an ordinary typed message, so only the server side
  // treats it as raw.
  ASSERT_TRUE(stream->Send(req));
  EchoResponse resp;  // Same field numbers: the relayed bytes read as a response.
  ASSERT_TRUE(stream->Recv(resp));
  EXPECT_EQ(resp.text(), "relayed");
  ASSERT_TRUE(stream->CloseSend());
  // Closing the sending side lets the handler's loop return Ok, which the client sees as `kEOF`
  // rather than as a failure.
  EXPECT_TRUE(base::Is(stream->Recv(resp).error(), pillar::rpc::kEOF));

  req.set_text("plain");
  // `resp` still holds "relayed" from the stream, so reading "plain!" also shows that the reply
  // replaced it.
  ASSERT_TRUE(conn.Invoke(base::Context::Background(), "/echotest.Echo/Unary", req, resp));
  EXPECT_EQ(resp.text(), "plain!");
}

TEST(RawCodecTest, RawOnlyServerFailsTypedHandlers) {
  pillar::rpc::ServerOptions options;
  options.codec = &RawCodec::Get();
  testsupport::GrpcTestServer server(std::move(options));
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      "/echotest.Echo/Unary", [](const base::Context&, const EchoRequest&, EchoResponse&) -> base::Result<void> {
        // The handler would succeed if it ran, so the error checked below can only come from
        // around it, where the codec refuses typed messages.
        return base::Ok();
      });
  server.Start();
  EchoRequest req;
  EchoResponse resp;
  auto r = server.TcpConn().Invoke(base::Context::Background(), "/echotest.Echo/Unary", req, resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), base::StatusCode::kInternal);
}

}  // namespace
}  // namespace agent_server::tool::grpctool
