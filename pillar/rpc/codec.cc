/*
 * Converts protobuf messages to and from gRPC byte buffers. The codec object holds no state and
 * hands message work to two free functions, which other codecs can call directly; its raw frame
 * overloads fail without touching the buffer. Encoding and parsing failures come back as error
 * results naming the full message type.
 */
#include "pillar/rpc/codec.h"

#include <fmt/core.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>

namespace pillar::rpc {

namespace {

class ProtoCodecImpl final : public Codec {
 public:
  std::string_view Name() const override { return "proto"; }
  base::Result<void> Marshal(const google::protobuf::Message& msg, grpc::ByteBuffer& out) const override {
    return SerializeMessage(msg, out);
  }
  base::Result<void> Marshal(const RawFrame&, grpc::ByteBuffer&) const override {
    return base::Fail("failed to marshal, message is *grpctool.RawFrame, want proto.Message");
  }
  base::Result<void> Unmarshal(grpc::ByteBuffer& in, google::protobuf::Message& msg) const override {
    return ParseMessage(in, msg);
  }
  base::Result<void> Unmarshal(grpc::ByteBuffer&, RawFrame&) const override {
    return base::Fail("failed to unmarshal, message is *grpctool.RawFrame, want proto.Message");
  }
};

}  // namespace

const Codec& ProtoCodec() {
  // Allocated once and never deleted, so the reference stays usable even while other statics are
  // being destroyed at exit.
  static const auto& codec = *new ProtoCodecImpl();
  return codec;
}

base::Result<void> SerializeMessage(const google::protobuf::Message& msg, grpc::ByteBuffer& out) {
  bool own = false;
  grpc::Status st = grpc::SerializationTraits<google::protobuf::Message>::Serialize(msg, &out, &own);
  if (!st.ok()) return base::Fail(fmt::format("proto: marshal {}: {}", msg.GetTypeName(), st.error_message()));
  return base::Ok();
}

// On failure `msg` may hold the fields read before the bad bytes, so callers must not use it.
// Missing proto2 required fields also count as failure.
base::Result<void> ParseMessage(grpc::ByteBuffer& in, google::protobuf::Message& msg) {
  msg.Clear();
  grpc::ProtoBufferReader reader(&in);
  if (!msg.ParseFromZeroCopyStream(&reader)) {
    return base::Fail(fmt::format("proto: cannot parse invalid wire-format data into {}", msg.GetTypeName()));
  }
  return base::Ok();
}

std::string MessageTypeName(const google::protobuf::Message& msg) {
  const google::protobuf::Descriptor* d = msg.GetDescriptor();
  std::string name = d->name();
  // Walks outward, prepending each enclosing message: Header inside ConnectRequest becomes
  // ConnectRequest_Header.
  for (const auto* outer = d->containing_type(); outer != nullptr; outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  std::string_view pkg = d->file()->package();
  // Keeps what follows the last dot: "a.b.rpc" gives "rpc", and a package without dots stays
  // whole.
  if (auto dot = pkg.rfind('.'); dot != std::string_view::npos) pkg.remove_prefix(dot + 1);
  if (pkg.empty()) return "*" + name;
  return fmt::format("*{}.{}", pkg, name);
}

}  // namespace pillar::rpc
