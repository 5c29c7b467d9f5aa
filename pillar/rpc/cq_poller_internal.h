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

// A completion-queue tag that is a base of the object whose operation it stands for, so that tags cost the
// object no pointer back to it: `Proceed` hands the completion to `Owner::Completed(kOp, ok)`.
template <class Owner, auto kOp>
class OwnTag : public CqTag {
 public:
  void Proceed(bool ok) final { (void)static_cast<Owner*>(this)->Completed(kOp, ok); }
};

// Runs `cq`'s completions on the calling thread (each tag is a `CqTag*`) until the queue is shut down and
// drained.
void PollQueue(grpc::CompletionQueue* cq);

// A thread that runs `PollQueue(cq)`, with every signal blocked: signals are for the threads that wait for
// them, and a poller must never be the one interrupted. An error when the system has no thread to give.
base::Result<std::thread> StartPollerThread(grpc::CompletionQueue* cq);

// A queue of the process's own for the client calls that run beside no server call, taken in turn from a few,
// each with its poller thread. Made at first use and never shut down; an error when no poller could be
// started.
base::Result<grpc::CompletionQueue*> ClientQueue();

}  // namespace pillar::rpc::internal
