#pragma once

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/channel.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/core_call_internal.h"
#include "pillar/rpc/cq_poller_internal.h"
#include "pillar/rpc/server_call_internal.h"
#include "pillar/rpc/stream_core_internal.h"

namespace pillar::rpc {

namespace internal {
enum class ClientOp { kStart, kHeader, kRead, kWrite, kClose, kFinish };
}  // namespace internal

// A call that passed the middleware and the credentials, ready to start.
struct PreparedCall {
  ClientCall call;
  Metadata credentials;
  grpc::Channel* channel = nullptr;
};

struct ClientConn::Impl {
  // `in_process`: the provider's channel leads to a server in this process, whose streams complete on the
  // thread that caused their completions.
  Impl(ChannelProvider provider, ClientOptions options, bool in_process = false);
  ~Impl();

  // The provider's channel, asked for at first use.
  base::Result<grpc::Channel*> Channel(const base::Context& ctx);
  base::Result<PreparedCall> Prepare(const base::Context& ctx, std::string_view method);
  void Configure(grpc::ClientContext& cctx, const ClientCall& call, const Metadata& credentials);
  base::Result<void> Unary(const base::Context& ctx, std::string_view method,
                           const std::function<base::Result<void>(grpc::ByteBuffer&)>& marshal,
                           const std::function<base::Result<void>(grpc::ByteBuffer&)>& unmarshal,
                           google::protobuf::Message* typed_resp);

  const ChannelProvider provider;
  const ClientOptions options;
  const bool in_process;
  const Codec* const codec;
  base::Mutex mu;
  std::shared_ptr<grpc::Channel> channel ABSL_GUARDED_BY(mu);
};

// One client stream: gRPC's core call, and the state its user's threads share with it. Its messages flow as at
// the server's end (`internal::StreamCore`); what is the client's own is the start, the half-close, the header and
// how the call's outcome reaches the receivers.
//
// The operations of a stream over the network complete on a queue: that of a server call the stream runs
// beside (`CallOptions::beside`), or one of the process's client queues; each completion runs on that queue's
// poller thread, one at a time. Those of an in-process stream complete on the thread that caused them (the
// peer's thread that wrote the message it receives, say), once that thread is back in its poller's loop, and
// take their turns: a relayed message goes on without waking a thread per hop. Operations are started outside
// `mu_` by whichever thread needs them. The start of the call takes the write slot until it completed, and
// reading (and the wait for the status) begins once the header's wait completed.
//
// Owned by the `ClientStream` handle and, until gRPC completed its last operation, by itself. The status is
// asked for once reading is over or the handle goes (which cancels the call).
class ClientStreamCore final : public internal::StreamCore,
                               public internal::OwnTag<ClientStreamCore, internal::ClientOp::kStart>,
                               public internal::OwnTag<ClientStreamCore, internal::ClientOp::kHeader>,
                               public internal::OwnTag<ClientStreamCore, internal::ClientOp::kRead>,
                               public internal::OwnTag<ClientStreamCore, internal::ClientOp::kWrite>,
                               public internal::OwnTag<ClientStreamCore, internal::ClientOp::kClose>,
                               public internal::OwnTag<ClientStreamCore, internal::ClientOp::kFinish> {
 public:
  ClientStreamCore(ClientCall call, const Codec& codec, std::shared_ptr<ClientConn::Impl> conn);
  ~ClientStreamCore() override;

  static base::Result<ClientStream> Start(PreparedCall prepared, std::shared_ptr<ClientConn::Impl> conn,
                                          const Codec& codec, const CallOptions& opts);

  const base::Context& Context() const { return call_.Context(); }

  base::Result<void> CloseSend();
  base::Result<Metadata> Header();
  void HeaderAsync(std::move_only_function<void(base::Result<Metadata>)> done);
  Metadata Trailer();
  void Cancel();
  void ReleaseHold();
  // Lets go of the self-hold (and of the queue's count) once gRPC is done with the call; without `mu_`.
  void MaybeRelease();
  // Called by the handle after an operation: a release a starting thread left due.
  void ReleaseIfDue() {
    if (release_due_.load(std::memory_order_acquire)) MaybeRelease();
  }

 private:
  using Op = internal::ClientOp;
  template <class, auto>
  friend class internal::OwnTag;

  using InlineTags = internal::InlineTags<ClientStreamCore, Op, 6>;
  friend InlineTags;

  template <Op kOp>
  void* TagOf() {
    if (inline_tags_) return inline_tags_->Tag(kOp);
    return static_cast<internal::CqTag*>(static_cast<internal::OwnTag<ClientStreamCore, kOp>*>(this));
  }
  // A completion, one at a time; true when the core let go of its own hold (nothing else can complete).
  bool Completed(Op op, bool ok);
  // Starts `ops` on the call; nothing of the batch is touched after the start.
  void StartBatch(const grpc_op* ops, size_t n, void* tag);
  // The call's metadata goes with the first operation that sends anything: adds it to `ops` unless sent.
  void AddMetadataOp(grpc_op* ops, size_t& n);
  void HeaderArrived(bool ok);
  void ReadDone(bool ok);
  void WriteDone(bool ok);
  void Done();

  bool BeginOpLocked(bool internal) override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void EndOp() override;
  void StartReadLocked(base::MutexLock& lock) override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void StartWriteLocked(base::MutexLock& lock, bool more) override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The half-close goes out once every queued write has.
  void OutboxDrainedLocked(base::MutexLock& lock) override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether sending is over: a write failed, or the stream was closed or released.
  bool SendsOverLocked() const override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return writes_over_ || close_wanted_ || release_requested_;
  }
  // What a send gets once sending is over: its outcome comes from receiving.
  base::Error EndedError() override { return kEOF; }
  base::Error ReadEndError() override { return FinalError(); }
  // The end of reading is reported with the call's status, which gRPC gives only after reading ended: an
  // asynchronous receive cannot wait for it, so the end of the call tells it.
  bool DeferReadEndLocked(PendingRecv& recv) override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::vector<RecvHook>& RecvHooks() override { return call_.recv_hooks(); }
  std::string_view StatsMethod() const override { return call_.Method(); }

  // Starts what waited for the header's wait to complete: a read, and the wait for the status once reading is
  // over or the handle went. Returns with `mu_` held.
  void StartAfterHeaderLocked(base::MutexLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether gRPC is done with everything started, so that the self-hold (and the queue's count) may go.
  bool IdleLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Once idle, moves the self-hold and the queue's count into `self` and `counted`, which the caller drops
  // after letting go of `mu_` (dropping the hold may free the core).
  void TakeHoldIfIdleLocked(std::shared_ptr<ClientStreamCore>& self, std::unique_ptr<CountedCall>& counted)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Ends a start; marks a release due when it found the call done.
  void EndOpLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Starts the wait for the call's status once reading is over or the handle went, after the header's wait.
  void MaybeFinishLocked(base::MutexLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Runs the `HeaderAsync` callbacks once the header is known.
  void TellHeader();
  // Waits for the call's status: `kEOF` for OK, its error otherwise.
  base::Error FinalError();

  ClientCall call_;
  // Kept alive for the stream: its channel, and the stats handlers the stream reports to.
  const std::shared_ptr<ClientConn::Impl> conn_;
  grpc_call* c_call_ = nullptr;
  // The tags of an in-process stream, whose operations complete on the callback queue.
  std::unique_ptr<InlineTags> inline_tags_;
  // The call's metadata, kept until the core is gone; sent by the first operation that sends anything, which
  // sets `metadata_sent_` (the start, or the first write or the half-close when it goes with them).
  internal::OutMetadata metadata_;
  bool metadata_sent_ = false;
  // The message of the write in flight.
  grpc_byte_buffer* sending_ = nullptr;
  // What gRPC fills in: the header once its wait completed, the rest once the status came.
  grpc_metadata_array header_md_;
  grpc_metadata_array trailer_md_;
  grpc_status_code status_code_ = GRPC_STATUS_OK;
  grpc_slice status_details_;
  const char* error_string_ = nullptr;
  // A count on the server whose queue the stream shares: its stop waits until the stream is done with it.
  std::unique_ptr<CountedCall> queue_counted_;

  std::shared_ptr<ClientStreamCore> self_ ABSL_GUARDED_BY(mu_);
  std::atomic<bool> release_due_ = false;
  // Starts in progress, and operations started whose completion has not run.
  int in_op_ ABSL_GUARDED_BY(mu_) = 0;
  int outstanding_ ABSL_GUARDED_BY(mu_) = 0;
  bool release_requested_ ABSL_GUARDED_BY(mu_) = false;
  // The header's wait completed: reads and the wait for the status may start.
  bool header_waited_ ABSL_GUARDED_BY(mu_) = false;
  // A read wanted before that, started once it completed.
  bool read_deferred_ ABSL_GUARDED_BY(mu_) = false;
  bool finish_started_ ABSL_GUARDED_BY(mu_) = false;

  // Asynchronous receivers told of the end of reading once the status is known.
  std::vector<PendingRecv> end_receivers_ ABSL_GUARDED_BY(mu_);
  std::vector<std::move_only_function<void(base::Result<Metadata>)>> header_waiters_ ABSL_GUARDED_BY(mu_);
  bool close_wanted_ ABSL_GUARDED_BY(mu_) = false;
  bool close_started_ ABSL_GUARDED_BY(mu_) = false;

  std::optional<Metadata> header_ ABSL_GUARDED_BY(mu_);
  bool header_done_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<grpc::Status> status_ ABSL_GUARDED_BY(mu_);
  Metadata trailer_ ABSL_GUARDED_BY(mu_);

  // Last: cancels the call when its context ends; dropped before anything it touches.
  base::DoneRegistration cancel_;
};

}  // namespace pillar::rpc
