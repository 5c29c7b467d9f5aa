#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <utility>

#include "base/error.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/status.h"

namespace pillar::rpc::internal {

// What `SendAsync` fails with when the stream's send queue is full: the sender waits for room with
// `WhenSendable` and sends again.
inline base::Error SendQueueFullError() {
  return NewStatusError(base::StatusCode::kResourceExhausted, "grpc: the send queue is full");
}

// Both ends of a stream send the same way: encode with the call's codec, then hand the bytes to the call's
// core. `Core` is the client or the server call core; `T` a message or a `RawFrame`.
template <class Core, class T>
base::Result<void> EncodeAndSend(Core& core, const T& value) {
  grpc::ByteBuffer buf;
  if (auto r = core.codec().Marshal(value, buf); !r) return r;
  return core.Send(std::move(buf));
}

// The asynchronous form: an encoding failure is reported through `done`, like a failed send.
template <class Core, class T>
void EncodeAndSendAsync(Core& core, const T& value, DoneCallback done) {
  grpc::ByteBuffer buf;
  if (auto r = core.codec().Marshal(value, buf); !r) return done(r);
  core.SendAsync(std::move(buf), std::move(done));
}

}  // namespace pillar::rpc::internal
