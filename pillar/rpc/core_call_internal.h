#pragma once

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "pillar/rpc/metadata.h"

// What the calls we drive on gRPC's core share: reaching the core's objects behind the C++ library's, the
// metadata a call sends, and completions that run on the thread that caused them.

namespace grpc::internal {

// The C++ library's byte buffer is its core's byte buffer behind a pointer, and it names this class as the one
// allowed to reach that pointer: our core calls read into and send from the buffers the call's core keeps.
class GrpcByteBufferPeer {
 public:
  explicit GrpcByteBufferPeer(ByteBuffer* buf) : buf_(buf) {}
  grpc_byte_buffer* c_buffer() { return buf_->c_buffer(); }
  grpc_byte_buffer** c_buffer_ptr() { return buf_->c_buffer_ptr(); }

 private:
  ByteBuffer* buf_;
};

}  // namespace grpc::internal

namespace grpc::testing {

// Likewise for a channel: the class the C++ channel lets reach its core's channel, on which our client calls
// are made.
class ChannelTestPeer {
 public:
  explicit ChannelTestPeer(Channel* channel) : channel_(channel) {}
  grpc_channel* channel() const { return channel_->c_channel_; }

 private:
  Channel* channel_;
};

}  // namespace grpc::testing

namespace pillar::rpc::internal {

// Where the library sends a status' binary details.
inline constexpr std::string_view kStatusDetailsKey = "grpc-status-details-bin";

inline grpc_slice SliceOf(std::string_view s) { return grpc_slice_from_static_buffer(s.data(), s.size()); }

inline std::string_view ViewOf(const grpc_slice& s) {
  return std::string_view(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(s)), GRPC_SLICE_LENGTH(s));
}

inline Metadata CopyMetadataArray(const grpc_metadata_array& arr) {
  Metadata md;
  for (size_t i = 0; i < arr.count; ++i) md.Append(ViewOf(arr.metadata[i].key), std::string(ViewOf(arr.metadata[i].value)));
  return md;
}

// A call's core sends this metadata from the strings here until the operation completed.
struct OutMetadata {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<grpc_metadata> array;
  // Builds `array` over `entries`; nothing may be added afterwards.
  void Seal() {
    array.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      array[i] = grpc_metadata{};
      array[i].key = SliceOf(entries[i].first);
      array[i].value = SliceOf(entries[i].second);
    }
  }
};

// Starts `ops` on `call`. Our calls start one operation of a kind at a time and nothing after the call's end:
// a refusal is a fault of the runtime, and a call left waiting for a completion that never comes would never
// go (nor let its server stop), so the process ends.
void StartBatch(grpc_call* call, const grpc_op* ops, size_t n, void* tag);
// Adds the sending of the initial metadata `md` (none when null, which must be sealed) to `ops`.
void AddInitialMetadataOp(const OutMetadata* md, grpc_op* ops, size_t& n);

// A completion that gRPC's callback queue handed over on the thread that completed the operation, and that
// waits there for its turn: gRPC runs it inside the operation's start (or the cancellation, or the peer's
// write), where the starter may hold locks of its own.
struct PutOff : grpc_completion_queue_functor {
  void (*resume)(PutOff* self, bool ok) = nullptr;
  bool ok = false;
  PutOff* next = nullptr;
};

// Runs `p` once the thread that completed it is back at the top of its poller's loop, without waking any
// other thread; a thread that is no poller of ours hands it to the process's completion thread.
void PutOffCompletion(PutOff* p, bool ok);
// Runs what this thread put off; a poller does before it waits for anything.
void RunPutOff();
bool HasPutOff();
// While a thread polls (a queue's poller, or a stopping thread draining a queue), it takes the completions it
// causes: set and restored around the loop, which runs them between the completions it polls.
bool SetTakingPutOff(bool taking);

// The process's callback queue for the operations of in-process calls, made at first use and never shut down;
// null when the process could not start the threads that take the completions put off elsewhere.
grpc_completion_queue* InlineQueue();

// The tags of one call's operations on a callback queue, one per kind of operation (an index of `Op`). gRPC runs
// each completion on the thread that completed the operation, mostly one that started an operation, so that no
// other thread wakes. Completions that come on two threads at once take their turns: the owner sees them one
// at a time, as from a poller. `Owner::Completed(op, ok)` returns true when the owner went with that
// completion (nothing can come after it).
//
// `put_off`: a completion waits for its thread to be back at the top of its loop (`PutOffCompletion`); else it
// runs at once, inside whatever gRPC call caused it (for owners whose completions only hand over).
template <class Owner, class Op, size_t kOps>
class InlineTags {
 public:
  InlineTags(Owner* owner, bool put_off) : owner_(owner) {
    for (size_t i = 0; i < kOps; ++i) {
      Functor& f = functors_[i];
      f.tags = this;
      f.op = static_cast<Op>(i);
      f.functor_run = put_off ? &RunPutOff : &RunNow;
      f.resume = &Resume;
      // The completions only take their turn or are put off: neither blocks.
      f.inlineable = 1;
    }
  }
  InlineTags(const InlineTags&) = delete;
  InlineTags& operator=(const InlineTags&) = delete;

  void* Tag(Op op) { return &functors_[static_cast<size_t>(op)]; }

 private:
  struct Functor : PutOff {
    InlineTags* tags = nullptr;
    Op op{};
  };
  static void RunNow(grpc_completion_queue_functor* f, int ok) {
    auto* self = static_cast<Functor*>(f);
    self->tags->InTurn(self->op, ok != 0);
  }
  static void RunPutOff(grpc_completion_queue_functor* f, int ok) {
    PutOffCompletion(static_cast<Functor*>(f), ok != 0);
  }
  static void Resume(PutOff* p, bool ok) {
    auto* self = static_cast<Functor*>(p);
    self->tags->InTurn(self->op, ok);
  }

  void InTurn(Op op, bool ok) {
    {
      base::MutexLock lock(&mu_);
      queued_[count_++] = {op, ok};
      if (running_) return;
      running_ = true;
    }
    for (;;) {
      std::pair<Op, bool> next;
      {
        base::MutexLock lock(&mu_);
        if (count_ == 0) {
          running_ = false;
          return;
        }
        next = queued_[0];
        std::copy(queued_.begin() + 1, queued_.begin() + count_, queued_.begin());
        --count_;
      }
      if (owner_->Completed(next.first, next.second)) return;
    }
  }

  Owner* const owner_;
  std::array<Functor, kOps> functors_;
  base::Mutex mu_;
  // One operation of each kind is in flight at most.
  std::array<std::pair<Op, bool>, kOps> queued_ ABSL_GUARDED_BY(mu_);
  size_t count_ ABSL_GUARDED_BY(mu_) = 0;
  bool running_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace pillar::rpc::internal
