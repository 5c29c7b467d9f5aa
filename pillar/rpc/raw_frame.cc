/*
 * Converts between strings and byte buffers: `FromBytes` copies into one slice, and `Bytes` joins
 * all slices, giving an empty string when the buffer is invalid or cannot be dumped.
 */
#include "pillar/rpc/raw_frame.h"

#include <grpcpp/support/slice.h>

#include <vector>

namespace pillar::rpc {

RawFrame RawFrame::FromBytes(std::string_view bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return RawFrame{grpc::ByteBuffer(&slice, 1)};
}

std::string RawFrame::Bytes() const {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!data.Valid() || !data.Dump(&slices).ok()) return out;
  out.reserve(data.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace pillar::rpc
