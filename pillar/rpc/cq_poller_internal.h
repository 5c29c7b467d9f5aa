#pragma once

#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/codegen/completion_queue_tag.h>

#include <thread>

#include "base/error.h"

namespace pillar::rpc::internal {

// Something waiting on a completion queue (the tag of one gRPC operation). The queue's poller thread runs
// `Proceed` with the operation's outcome. `Proceed` must never block: it holds up every call on that queue.
//
// A tag may be given to gRPC's C++ operations, which hand it back as it is, or to its core's operations
// directly: what the queue returns then is the tag itself, which the C++ queue asks to finalize the result.
class CqTag : public grpc::internal::CompletionQueueTag {
 public:
  virtual void Proceed(bool ok) = 0;

  bool FinalizeResult(void** tag, bool* /*status*/) final {
    *tag = this;
    return true;
  }
};

// Runs `cq`'s completions on the calling thread (each tag is a `CqTag*`) until the queue is shut down and
// drained.
void PollQueue(grpc::CompletionQueue* cq);

// A thread that runs `PollQueue(cq)`, with every signal blocked: signals are for the threads that wait for
// them, and a poller must never be the one interrupted. An error when the system has no thread to give.
base::Result<std::thread> StartPollerThread(grpc::CompletionQueue* cq);

}  // namespace pillar::rpc::internal
