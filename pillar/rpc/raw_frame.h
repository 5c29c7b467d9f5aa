#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <string>
#include <string_view>

namespace pillar::rpc {

// One message as it travels on the wire, undecoded. Relaying a frame shares its slices; nothing is copied.
// A value type; thread-compatible.
struct RawFrame {
  grpc::ByteBuffer data;

  static RawFrame FromBytes(std::string_view bytes);
  // The bytes, copied into one string.
  std::string Bytes() const;
  size_t Size() const { return data.Length(); }
};

}  // namespace pillar::rpc
