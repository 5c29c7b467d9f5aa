#pragma once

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

}  // namespace agent_server::tool::grpctool
