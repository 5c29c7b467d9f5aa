#pragma once

#include <string_view>

#include "pillar/rpc/codec.h"
#include "pillar/rpc/raw_frame.h"

namespace agent_server::tool::grpctool {

// One message as it travels on the wire, undecoded: what relayed calls pass between streams.
using RawFrame = pillar::rpc::RawFrame;

// Passes raw frames and nothing else: a message of any other type fails to encode or decode. Named "proto"
// so that peers see an ordinary protobuf call. Stateless; use `RawCodec::Get()`.
class RawCodec final : public pillar::rpc::Codec {
 public:
  static const RawCodec& Get();

  std::string_view Name() const override { return "proto"; }
  std::string_view String() const { return "proto"; }
  base::Result<void> Marshal(const google::protobuf::Message& msg, grpc::ByteBuffer& out) const override;
  base::Result<void> Marshal(const RawFrame& frame, grpc::ByteBuffer& out) const override;
  base::Result<void> Unmarshal(grpc::ByteBuffer& in, google::protobuf::Message& msg) const override;
  base::Result<void> Unmarshal(grpc::ByteBuffer& in, RawFrame& frame) const override;
};

// Passes raw frames as they are and encodes every other message with the standard protobuf encoding. Named
// "proto". Stateless; use `RawCodecWithProtoFallback::Get()`.
class RawCodecWithProtoFallback final : public pillar::rpc::Codec {
 public:
  static const RawCodecWithProtoFallback& Get();

  std::string_view Name() const override { return "proto"; }
  std::string_view String() const { return "proto"; }
  base::Result<void> Marshal(const google::protobuf::Message& msg, grpc::ByteBuffer& out) const override;
  base::Result<void> Marshal(const RawFrame& frame, grpc::ByteBuffer& out) const override;
  base::Result<void> Unmarshal(grpc::ByteBuffer& in, google::protobuf::Message& msg) const override;
  base::Result<void> Unmarshal(grpc::ByteBuffer& in, RawFrame& frame) const override;
};

}  // namespace agent_server::tool::grpctool
