#pragma once

namespace pillar::rpc {

// Keeps gRPC's shared queue for callback reactions alive for the whole process.
//
// On this platform gRPC runs callback reactions on one queue shared by every server and channel, made when
// the first of them needs it and torn down when the last one goes. Tearing it down while another server or
// channel is being made frees the queue twice (seen under AddressSanitizer when servers come and go in one
// process). A server that is never destroyed holds one reference to it, so it is made once and never torn
// down. Call before making any server or channel; cheap after the first call.
void PinCallbackQueue();

}  // namespace pillar::rpc
