#pragma once

#include <string_view>

#include "base/error.h"
#include "pillar/rpc/raw_frame.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace pillar::rpc {

// Turns what a stream sends and receives into wire bytes and back. A stream sends and receives either
// protobuf messages or raw frames; the codec decides which of them it accepts. Stateless implementations
// are shared by every call; all methods are thread-safe.
class Codec {
 public:
  virtual ~Codec() = default;
  // The name peers see in the content type.
  virtual std::string_view Name() const = 0;
  virtual base::Result<void> Marshal(const google::protobuf::Message& msg, grpc::ByteBuffer& out) const = 0;
  virtual base::Result<void> Marshal(const RawFrame& frame, grpc::ByteBuffer& out) const = 0;
  // `in` may be consumed.
  virtual base::Result<void> Unmarshal(grpc::ByteBuffer& in, google::protobuf::Message& msg) const = 0;
  virtual base::Result<void> Unmarshal(grpc::ByteBuffer& in, RawFrame& frame) const = 0;
};

// The framework's standard protobuf encoding, named "proto". Raw frames are refused.
const Codec& ProtoCodec();

// Helpers for codecs: the standard protobuf wire encoding of a message.
base::Result<void> SerializeMessage(const google::protobuf::Message& msg, grpc::ByteBuffer& out);
base::Result<void> ParseMessage(grpc::ByteBuffer& in, google::protobuf::Message& msg);

// How messages print in codec errors: "*" followed by the last component of the schema package and the
// message name, nested names joined by "_" ("*rpc.ConnectRequest_Header").
std::string MessageTypeName(const google::protobuf::Message& msg);

}  // namespace pillar::rpc
