#pragma once

#include <grpcpp/completion_queue.h>

#include <thread>

namespace pillar::rpc::internal {

// Something waiting on a completion queue (the tag of one gRPC operation). The queue's poller thread runs
// `Proceed` with the operation's outcome. `Proceed` must never block: it holds up every call on that queue.
class CqTag {
 public:
  virtual void Proceed(bool ok) = 0;

 protected:
  ~CqTag() = default;
};

// Runs `cq`'s completions on the calling thread (each tag is a `CqTag*`) until the queue is shut down and
// drained. While it runs, `CurrentQueue()` on this thread returns `cq`.
void PollQueue(grpc::CompletionQueue* cq);

// The queue the calling thread polls, or nullptr when it is not a poller thread.
grpc::CompletionQueue* CurrentQueue();

// The queue for a new client call: the calling thread's own when it polls one of the process's client queues
// (a client call started from another client call's reaction stays on its thread), else one of those queues,
// picked in turn. They are made on first use, polled by one thread each and never shut down: a server shuts
// its own queues down when it stops, and gRPC aborts on an operation started on a shut-down queue, so a client
// call never lives on a server's queue.
grpc::CompletionQueue* ClientQueue();

// A thread that runs `PollQueue(cq)`, with every signal blocked: signals are for the threads that wait for
// them, and a poller must never be the one interrupted.
std::thread StartPollerThread(grpc::CompletionQueue* cq);

}  // namespace pillar::rpc::internal
