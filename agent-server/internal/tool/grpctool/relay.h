#pragma once

#include <memory>
#include <utility>

#include "base/error.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

namespace agent_server::tool::grpctool {

// Relays an incoming call to an outgoing stream as raw frames, in both directions, without holding a thread
// while either side waits: the caller's frames go to `out` and its half-close becomes `out`'s; `out`'s
// header, frames, trailer and status come back and end `in`. When `in` fails or its context ends, `out` is
// cancelled. Both streams' codecs must pass raw frames (`RawCodec`, `RawCodecWithProtoFallback`).
//
// Takes both streams over and returns at once; they end on their own.
void RelayRawFrames(pillar::rpc::ServerStream in, pillar::rpc::ClientStream out);

// Queues `msg` on `stream` as soon as its send queue has room, then runs `next`: a relay goes on with its next
// message while this one is written, instead of waiting a write's round trip per message, and the queue's
// bound still holds it back. A write that fails afterwards makes the stream's later sends fail and shows in
// how its call ends. `next` gets the reason instead when the stream sends no more. `next` may run at once on
// the calling thread (see `base::SerialSteps`) or on a gRPC thread, and must not block.
template <class Stream, class Msg>
void SendQueued(const std::shared_ptr<Stream>& stream, Msg msg, pillar::rpc::DoneCallback next) {
  stream->WhenSendable([stream, msg = std::move(msg), next = std::move(next)](base::Result<void> room) mutable {
    if (!room) {
      next(std::move(room));
      return;
    }
    // The only sender of this direction found room, so the message is queued now; its write's outcome
    // reaches the sender through the stream.
    stream->SendAsync(std::move(msg), [](base::Result<void>) {});
    next(base::Ok());
  });
}

}  // namespace agent_server::tool::grpctool
