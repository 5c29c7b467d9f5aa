#pragma once

namespace pillar::rpc {

// Keeps gRPC's shared queue for callback reactions alive for the whole process.
//
// On this platform gRPC runs callback reactions on one queue shared by every server and channel that uses them
// (here: servers with unary methods), made when the first of them needs it and torn down when the last one
// goes. Tearing it down while another server is being made frees the queue twice (seen under AddressSanitizer
// when servers come and go in one process). A server that is never destroyed holds one reference to it, so it
// is made once and never torn down. Call before making a server with callback methods; cheap after the first
// call.
//
// Only such a server pins it: the queue's threads wait in the library's poller like ours, take turns at it,
// and each message they read for a call on our queues costs a wake-up of that queue's poller. A process
// without unary methods (a relay) has no such threads.
void PinCallbackQueue();

}  // namespace pillar::rpc
