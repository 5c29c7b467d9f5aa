/*
 * Moves message bytes between gRPC buffers and raw frames for two codecs that differ only in how
 * they treat protobuf messages. Both pass frames through the same two helpers, so a relayed
 * message is handled alike under either codec. Given a typed message, one codec returns an error
 * naming its type, while the other hands it to the protobuf serializer or parser.
 */
#include "agent-server/internal/tool/grpctool/raw_codec.h"

#include <google/protobuf/message.h>

namespace agent_server::tool::grpctool {

namespace {

base::Result<void> MarshalFrame(const RawFrame& frame, grpc::ByteBuffer& out) {
  // An empty frame is zero bytes on the wire, but gRPC needs a buffer that exists.
  if (!frame.data.Valid()) {
    out = grpc::ByteBuffer(nullptr, 0);
    return base::Ok();
  }
  out = frame.data;
  return base::Ok();
}

base::Result<void> UnmarshalFrame(grpc::ByteBuffer& in, RawFrame& frame) {
  // Replaces whatever the frame held, so a frame reused between calls keeps nothing of the earlier
  // message. The bytes are not parsed, so their content cannot make this step fail.
  frame.data = std::move(in);
  return base::Ok();
}

}  // namespace

const RawCodec& RawCodec::Get() {
  // Allocated on first use and never deleted, so pointers and references to it stay valid even
  // while other statics are destroyed at exit.
  static const auto& codec = *new RawCodec();
  return codec;
}

base::Result<void> RawCodec::Marshal(const google::protobuf::Message& msg, grpc::ByteBuffer&) const {
  return base::Fail("RawCodec.Marshal(): unexpected source message type: " + pillar::rpc::MessageTypeName(msg));
}

base::Result<void> RawCodec::Marshal(const RawFrame& frame, grpc::ByteBuffer& out) const {
  return MarshalFrame(frame, out);
}

base::Result<void> RawCodec::Unmarshal(grpc::ByteBuffer&, google::protobuf::Message& msg) const {
  return base::Fail("RawCodec.Unmarshal(): unexpected target message type: " + pillar::rpc::MessageTypeName(msg));
}

base::Result<void> RawCodec::Unmarshal(grpc::ByteBuffer& in, RawFrame& frame) const {
  return UnmarshalFrame(in, frame);
}

const RawCodecWithProtoFallback& RawCodecWithProtoFallback::Get() {
  static const auto& codec = *new RawCodecWithProtoFallback();
  return codec;
}

base::Result<void> RawCodecWithProtoFallback::Marshal(const google::protobuf::Message& msg,
                                                      grpc::ByteBuffer& out) const {
  return pillar::rpc::SerializeMessage(msg, out);
}

base::Result<void> RawCodecWithProtoFallback::Marshal(const RawFrame& frame, grpc::ByteBuffer& out) const {
  return MarshalFrame(frame, out);
}

base::Result<void> RawCodecWithProtoFallback::Unmarshal(grpc::ByteBuffer& in, google::protobuf::Message& msg) const {
  return pillar::rpc::ParseMessage(in, msg);
}

// The target's type picks this overload: a `RawFrame` gets the bytes unparsed even from the codec
// that can parse.
base::Result<void> RawCodecWithProtoFallback::Unmarshal(grpc::ByteBuffer& in, RawFrame& frame) const {
  return UnmarshalFrame(in, frame);
}

}  // namespace agent_server::tool::grpctool
