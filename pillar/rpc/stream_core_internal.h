#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "pillar/rpc/codec.h"
#include "pillar/rpc/raw_frame.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/stats.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace pillar::rpc::internal {

// The message flow of one call, the same at both ends: reading runs ahead of the receiver into a bounded
// inbox, writes queue in a bounded outbox behind the one in flight, and the end of the call hands every
// waiting receive, send and sender its outcome. The client's and the server's call cores derive from it and
// say how an operation is started on their gRPC call, what ending means on their side, and what a receive
// gets once reading is over.
//
// Operations on gRPC are started outside `mu_` by whichever thread needs them, between `BeginOpLocked` and
// `EndOp` of the derived core (which decides when starts must stop). One read and one write (or header) are in
// flight at most. Completions come back through `ReadCompleted` and `CompleteWriteLocked`/`RunWriteOutcome`.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  const Codec& codec() const { return codec_; }

  // Receiving: the decoded message or the reason there is none.
  base::Result<void> Recv(google::protobuf::Message* msg, RawFrame* frame);
  void RecvAsync(google::protobuf::Message* msg, RawFrame* frame, DoneCallback done);
  base::Result<void> Send(grpc::ByteBuffer buf);
  void SendAsync(grpc::ByteBuffer buf, DoneCallback done);
  // Runs `done` once the send queue has room (at once when it has), or with the stream's end once it sends no
  // more.
  void WhenSendable(DoneCallback done);

  // Encodes with the call's codec, then sends; `T` is a message or a `RawFrame`.
  template <class T>
  base::Result<void> EncodeAndSend(const T& value) {
    grpc::ByteBuffer buf;
    if (auto r = codec_.Marshal(value, buf); !r) return r;
    return Send(std::move(buf));
  }
  // The asynchronous form: an encoding failure is reported through `done`, like a failed send.
  template <class T>
  void EncodeAndSendAsync(const T& value, DoneCallback done) {
    grpc::ByteBuffer buf;
    if (auto r = codec_.Marshal(value, buf); !r) return done(r);
    SendAsync(std::move(buf), std::move(done));
  }

 protected:
  // A receive waiting for the next message: where to decode it and whom to tell.
  struct PendingRecv {
    google::protobuf::Message* msg = nullptr;
    RawFrame* frame = nullptr;
    DoneCallback done;
  };
  // A write: the message and, for an asynchronous send, whom to tell when it went out.
  struct Outgoing {
    grpc::ByteBuffer buf;
    std::move_only_function<void(bool ok)> done;
  };
  using WriteCallbacks = std::vector<std::move_only_function<void(bool)>>;
  // What a completed read hands on, once `mu_` is released.
  struct ReadOutcome {
    PendingRecv recv;
    std::optional<grpc::ByteBuffer> buf;
  };
  // What a completed write hands on, once `mu_` is released.
  struct WriteOutcome {
    bool ok = false;
    std::move_only_function<void(bool)> done;
    WriteCallbacks failed;
    std::vector<DoneCallback> room;
  };
  // What the end of the call hands on, once `mu_` is released.
  struct Ending {
    PendingRecv recv;
    WriteCallbacks failed;
    std::vector<DoneCallback> room;
  };

  // `stats` must outlive the core.
  StreamCore(const Codec& codec, const std::vector<StatsHandler*>& stats, Side side);
  virtual ~StreamCore();

  // What the derived core decides.
  //
  // Whether an operation may start now; counted until `EndOp`. `internal`: a start the runtime makes on its own
  // behalf (a queued write) rather than for a new request of the user.
  virtual bool BeginOpLocked(bool internal) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) = 0;
  virtual void EndOp() = 0;
  // Starts gRPC's read into `read_buf_` (the op has begun): releases `mu_` around the start, ends the op and
  // takes `mu_` again.
  virtual void StartReadLocked(base::MutexLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) = 0;
  // Starts gRPC's write of `write_buf_` (the op has begun), like `StartReadLocked`. `more`: further messages
  // are queued behind it, so the transport may hold it back and send it with them (corked).
  virtual void StartWriteLocked(base::MutexLock& lock, bool more) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) = 0;
  // Nothing is in flight and nothing queued: what follows the last write (the client's half-close).
  virtual void OutboxDrainedLocked(base::MutexLock& /*lock*/) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {}
  // Whether the stream sends no more.
  virtual bool SendsOverLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) = 0;
  // What a send gets once sending is over; called without `mu_`.
  virtual base::Error EndedError() = 0;
  // What a receive gets once reading is over; called without `mu_`.
  virtual base::Error ReadEndError() = 0;
  // A receive that meets the end of reading before the call's outcome is known may be kept by the derived core
  // (and told later): true when it took `recv`.
  virtual bool DeferReadEndLocked(PendingRecv& /*recv*/) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return false; }
  // Blocking receives and sends also end with this context (then with `ContextError`); none when they end only
  // with the call.
  virtual std::optional<base::Context> WaitContext() const { return std::nullopt; }
  virtual std::vector<RecvHook>& RecvHooks() = 0;
  // The method as observers see it.
  virtual std::string_view StatsMethod() const = 0;

  // Starts a read if none is pending, reading is not over and the inbox has room.
  void MaybeStartReadLocked(base::MutexLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The completion of the pending read: the message goes to the waiting receive or the inbox, and reading goes
  // on ahead from here while there is room, so that no thread needs to wake for it.
  ReadOutcome CompleteReadLocked(bool ok, base::MutexLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void DeliverRead(ReadOutcome read);
  // `CompleteReadLocked` and `DeliverRead`, for a core with nothing of its own to do on a read's completion.
  void ReadCompleted(bool ok);
  // Starts the first queued write when none is in flight, or tells the derived core that the outbox drained.
  // Callbacks of writes that can no longer start go to `failed`, to be run without the lock.
  void MaybeStartWriteLocked(base::MutexLock& lock, WriteCallbacks& failed) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Starts `next` at once when no write is in flight or queued (without queueing it), else queues it.
  void SendOrQueueLocked(Outgoing next, base::MutexLock& lock, WriteCallbacks& failed)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The completion of the write in flight: the next queued one starts from here.
  WriteOutcome CompleteWriteLocked(bool ok, base::MutexLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void RunWriteOutcome(WriteOutcome& out);
  // The call is over: nothing more is read or written, and whoever waits learns it from `RunEnding`.
  Ending EndLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void RunEnding(Ending& ending);
  // Runs the callbacks of `WhenSendable`: success while the stream can still send, its end otherwise.
  void TellRoom(std::vector<DoneCallback>& waiters);
  // The waiting asynchronous receive, taken out; empty when there is none.
  PendingRecv TakePendingRecvLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Result<void> Decode(std::optional<grpc::ByteBuffer> buf, google::protobuf::Message* msg, RawFrame* frame);
  // Why a blocking operation ended with `ctx` before it could complete.
  static base::Error ContextError(const base::Context& ctx);
  bool OutboxHasRoomLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Before a wait: runs the completions this thread put off (a poller that blocks would otherwise wait for
  // its own), without `mu_`, which they take.
  void RunPutOffLocked(base::MutexLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Codec& codec_;
  const std::vector<StatsHandler*>& stats_;
  const Side side_;

  base::Mutex mu_;
  base::CondVar changed_;

  // Read side. gRPC fills `read_buf_`; messages nobody has asked for yet wait in `inbox_`, and reading goes
  // on ahead of the receiver while the inbox has room, so that a burst costs the receiver no wake-up per
  // message.
  grpc::ByteBuffer read_buf_ ABSL_GUARDED_BY(mu_);
  bool read_pending_ ABSL_GUARDED_BY(mu_) = false;
  bool reads_over_ ABSL_GUARDED_BY(mu_) = false;
  // Vectors rather than deques: an empty one costs nothing, and an idle stream's queues are empty.
  std::vector<grpc::ByteBuffer> inbox_ ABSL_GUARDED_BY(mu_);
  size_t inbox_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  PendingRecv pending_recv_ ABSL_GUARDED_BY(mu_);

  // Write side: one write in flight (`write_buf_`), the next ones queued in `outbox_`, so that a sender goes
  // on while the transport takes its message; a blocking sender waits only when the queue is full.
  grpc::ByteBuffer write_buf_ ABSL_GUARDED_BY(mu_);
  std::move_only_function<void(bool ok)> write_done_ ABSL_GUARDED_BY(mu_);
  bool write_pending_ ABSL_GUARDED_BY(mu_) = false;
  bool writes_over_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<Outgoing> outbox_ ABSL_GUARDED_BY(mu_);
  size_t outbox_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  // Senders waiting for the queue to have room (`WhenSendable`).
  std::vector<DoneCallback> room_waiters_ ABSL_GUARDED_BY(mu_);

 private:
  bool InboxHasRoomLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The first message of the inbox, taken out; reading goes on ahead.
  grpc::ByteBuffer TakeInboxLocked(base::MutexLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Wakes the blocked operations when `ctx` ends, while the registration is held.
  base::DoneRegistration WakeWaitersOnDone(const std::optional<base::Context>& ctx);
  // Fails every queued write: their callbacks go to `failed`.
  void DropOutboxLocked(WriteCallbacks& failed) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Puts `next` in the write slot and starts it; the op has begun.
  void FillWriteSlotLocked(Outgoing next, bool more, base::MutexLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
};

}  // namespace pillar::rpc::internal
