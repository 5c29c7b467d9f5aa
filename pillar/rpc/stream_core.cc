/*
 * Moves one call's messages between user threads and gRPC completions. Receives drain `inbox_`,
 * and a completed read starts the next one while there is room; sends take the write slot or queue
 * in `outbox_`, from which a completed write starts the next. `mu_` guards both sides. Code that
 * settles something under the lock collects the callbacks in an outcome struct or a `failed` list,
 * to be run after unlocking, because callbacks and `Decode` run without `mu_`. Blocking calls wait
 * on `changed_` and recheck the state.
 */
#include "pillar/rpc/stream_core_internal.h"

#include <google/protobuf/message.h>

#include <utility>

#include "pillar/rpc/core_call_internal.h"
#include "pillar/rpc/status.h"

namespace pillar::rpc::internal {

namespace {

// How far reading runs ahead of the receiver, and how much a sender may queue before it waits.
constexpr size_t kQueueMessages = 16;
// Limits are tested before a message is added, so a queue can pass this by one message: with 60
// KiB queued there is room, a 100 KiB message makes it 160 KiB, and the next one has to wait.
constexpr size_t kQueueBytes = 64 * 1024;

// What `SendAsync` fails with when the stream's send queue is full: the sender waits for room with
// `WhenSendable` and sends again.
base::Error SendQueueFullError() {
  return NewStatusError(base::StatusCode::kResourceExhausted, "grpc: the send queue is full");
}

}  // namespace

StreamCore::StreamCore(const Codec& codec, const std::vector<StatsHandler*>& stats, Side side)
    : codec_(codec), stats_(stats), side_(side) {}

StreamCore::~StreamCore() = default;

bool StreamCore::InboxHasRoomLocked() const {
  return inbox_.empty() || (inbox_.size() < kQueueMessages && inbox_bytes_ < kQueueBytes);
}

bool StreamCore::OutboxHasRoomLocked() const {
  return outbox_.empty() || (outbox_.size() < kQueueMessages && outbox_bytes_ < kQueueBytes);
}

void StreamCore::RunPutOffLocked(base::MutexLock& lock) {
  if (!HasPutOff()) return;
  // The lock is released here, so a caller must recheck whatever it read before the call.
  lock.Native().unlock();
  RunPutOff();
  lock.Native().lock();
}

base::Error StreamCore::ContextError(const base::Context& ctx) {
  base::Error err = ctx.Err().value_or(base::kCanceled);
  bool deadline = base::Is(err, base::kDeadlineExceeded);
  return err.WithCode(deadline ? base::StatusCode::kDeadlineExceeded : base::StatusCode::kCanceled);
}

StreamCore::PendingRecv StreamCore::TakePendingRecvLocked() {
  PendingRecv recv = std::move(pending_recv_);
  // A moved-from function need not be empty, and `pending_recv_.done` is the test for a waiting
  // receive, so the slot is reset.
  pending_recv_ = PendingRecv();
  return recv;
}

void StreamCore::MaybeStartReadLocked(base::MutexLock& lock) {
  if (read_pending_ || reads_over_ || !InboxHasRoomLocked()) return;
  if (!BeginOpLocked(/*internal=*/false)) {
    reads_over_ = true;
    return;
  }
  // Set before `StartReadLocked`, which releases `mu_`: another thread could otherwise start a
  // second read into `read_buf_`.
  read_pending_ = true;
  StartReadLocked(lock);
}

grpc::ByteBuffer StreamCore::TakeInboxLocked(base::MutexLock& lock) {
  grpc::ByteBuffer buf = std::move(inbox_.front());
  inbox_.erase(inbox_.begin());
  inbox_bytes_ -= buf.Length();
  MaybeStartReadLocked(lock);
  return buf;
}

base::DoneRegistration StreamCore::WakeWaitersOnDone(const std::optional<base::Context>& ctx) {
  if (!ctx) return base::DoneRegistration();
  // Taking `mu_` before signalling closes the gap between a waiter's check and its sleep. Callers
  // register before they lock and drop the registration after they unlock, since this callback
  // needs the mutex.
  return ctx->OnDone([this] {
    base::MutexLock lock(&mu_);
    changed_.SignalAll();
  });
}

base::Result<void> StreamCore::Decode(std::optional<grpc::ByteBuffer> buf, google::protobuf::Message* msg,
                                      RawFrame* frame) {
  if (!buf) return std::unexpected(ReadEndError());
  // Counted before decoding, so a message that fails to decode is reported too. A raw frame then
  // skips the receive hooks, which take a decoded message.
  for (StatsHandler* s : stats_) s->MessageReceived(side_, StatsMethod());
  if (frame != nullptr) return codec_.Unmarshal(*buf, *frame);
  if (auto r = codec_.Unmarshal(*buf, *msg); !r) {
    return std::unexpected(NewStatusError(base::StatusCode::kInternal,
                                          "grpc: failed to unmarshal the received message: " + r.error().Text()));
  }
  for (const RecvHook& hook : RecvHooks()) {
    if (auto r = hook(*msg); !r) return r;
  }
  return base::Ok();
}

base::Result<void> StreamCore::Recv(google::protobuf::Message* msg, RawFrame* frame) {
  const std::optional<base::Context> ctx = WaitContext();
  base::DoneRegistration wake = WakeWaitersOnDone(ctx);
  std::optional<grpc::ByteBuffer> buf;
  {
    base::MutexLock lock(&mu_);
    if (pending_recv_.done) return base::Fail("concurrent receive on one stream");
    MaybeStartReadLocked(lock);
    RunPutOffLocked(lock);
    changed_.Wait(lock, [&] { return !inbox_.empty() || reads_over_ || (ctx && ctx->Done()); });
    // Messages already read are delivered even if reading or the context has ended. With no
    // message and reading not over, the context ended the wait, so `ctx` is set. Otherwise `buf`
    // stays empty and `Decode` returns the end.
    if (!inbox_.empty()) {
      buf = TakeInboxLocked(lock);
    } else if (!reads_over_) {
      return std::unexpected(ContextError(*ctx));
    }
  }
  return Decode(std::move(buf), msg, frame);
}

void StreamCore::RecvAsync(google::protobuf::Message* msg, RawFrame* frame, DoneCallback done) {
  PendingRecv recv{.msg = msg, .frame = frame, .done = std::move(done)};
  std::optional<grpc::ByteBuffer> buf;
  {
    base::MutexLock lock(&mu_);
    if (pending_recv_.done) {
      lock.Native().unlock();
      recv.done(base::Fail("concurrent receive on one stream"));
      return;
    }
    if (inbox_.empty() && !reads_over_) {
      // No hold on the core is needed while it waits: the derived core is kept until gRPC is done with the
      // call, which hands the receive its end if no message did.
      pending_recv_ = std::move(recv);
      MaybeStartReadLocked(lock);
      // `mu_` may have been released meanwhile, so a completion may already have taken the
      // receive; a read still pending will settle it.
      if (!reads_over_ || !pending_recv_.done || read_pending_) return;
      // Starting found the call over: the receive gets the end of reading.
      recv = TakePendingRecvLocked();
    }
    if (!inbox_.empty()) {
      buf = TakeInboxLocked(lock);
    } else if (DeferReadEndLocked(recv)) {
      return;
    }
  }
  recv.done(Decode(std::move(buf), recv.msg, recv.frame));
}

StreamCore::ReadOutcome StreamCore::CompleteReadLocked(bool ok, base::MutexLock& lock) {
  ReadOutcome out;
  // Cleared first, or `MaybeStartReadLocked` below would return without reading on. The message is
  // also moved out before that call, since the next read fills `read_buf_`.
  read_pending_ = false;
  if (ok) {
    out.buf = std::move(read_buf_);
    read_buf_.Clear();
    // A receive is left waiting only while the inbox is empty, so handing it this message directly
    // keeps the order.
    if (pending_recv_.done) {
      out.recv = TakePendingRecvLocked();
    } else {
      inbox_bytes_ += out.buf->Length();
      inbox_.push_back(std::move(*out.buf));
      out.buf.reset();
    }
    MaybeStartReadLocked(lock);
  } else {
    reads_over_ = true;
    out.recv = TakePendingRecvLocked();
    // A receive kept by the derived core is told later; the reset stops `DeliverRead` from telling
    // it as well.
    if (out.recv.done && DeferReadEndLocked(out.recv)) out.recv = PendingRecv();
  }
  return out;
}

void StreamCore::DeliverRead(ReadOutcome read) {
  if (read.recv.done) read.recv.done(Decode(std::move(read.buf), read.recv.msg, read.recv.frame));
}

void StreamCore::ReadCompleted(bool ok) {
  ReadOutcome read;
  {
    base::MutexLock lock(&mu_);
    read = CompleteReadLocked(ok, lock);
  }
  changed_.SignalAll();
  DeliverRead(std::move(read));
}

void StreamCore::DropOutboxLocked(WriteCallbacks& failed) {
  for (auto& o : outbox_) {
    // Blocking sends have no callback: they do not wait for their message to be written.
    if (o.done) failed.push_back(std::move(o.done));
  }
  outbox_.clear();
  outbox_bytes_ = 0;
}

void StreamCore::FillWriteSlotLocked(Outgoing next, bool more, base::MutexLock& lock) {
  write_buf_ = std::move(next.buf);
  write_done_ = std::move(next.done);
  write_pending_ = true;
  StartWriteLocked(lock, more);
}

void StreamCore::MaybeStartWriteLocked(base::MutexLock& lock, WriteCallbacks& failed) {
  if (write_pending_) return;
  if (outbox_.empty()) {
    OutboxDrainedLocked(lock);
    return;
  }
  if (writes_over_ || !BeginOpLocked(/*internal=*/true)) {
    writes_over_ = true;
    DropOutboxLocked(failed);
    return;
  }
  Outgoing next = std::move(outbox_.front());
  outbox_.erase(outbox_.begin());
  outbox_bytes_ -= next.buf.Length();
  // Messages queued together go out together: all but the last are corked, and the last one flushes them.
  FillWriteSlotLocked(std::move(next), /*more=*/!outbox_.empty(), lock);
}

void StreamCore::SendOrQueueLocked(Outgoing next, base::MutexLock& lock, WriteCallbacks& failed) {
  // A nonempty outbox keeps the new message behind older ones. With a write in flight, the start
  // below does nothing and the completion sends the next.
  if (write_pending_ || !outbox_.empty()) {
    outbox_bytes_ += next.buf.Length();
    outbox_.push_back(std::move(next));
    MaybeStartWriteLocked(lock, failed);
    return;
  }
  // Straight into the write slot: the queue (and its allocation) is only for writes that overlap.
  if (writes_over_ || !BeginOpLocked(/*internal=*/true)) {
    writes_over_ = true;
    if (next.done) failed.push_back(std::move(next.done));
    return;
  }
  FillWriteSlotLocked(std::move(next), /*more=*/false, lock);
}

base::Result<void> StreamCore::Send(grpc::ByteBuffer buf) {
  const std::optional<base::Context> ctx = WaitContext();
  base::DoneRegistration wake = WakeWaitersOnDone(ctx);
  WriteCallbacks failed;
  {
    base::MutexLock lock(&mu_);
    // The queue bounds how far a sender runs ahead of the transport (and of a peer that does not read).
    if (!OutboxHasRoomLocked()) RunPutOffLocked(lock);
    changed_.Wait(lock, [&] { return OutboxHasRoomLocked() || writes_over_ || (ctx && ctx->Done()); });
    if (SendsOverLocked()) {
      lock.Native().unlock();
      return std::unexpected(EndedError());
    }
    if (!OutboxHasRoomLocked()) return std::unexpected(ContextError(*ctx));
    SendOrQueueLocked(Outgoing{.buf = std::move(buf)}, lock, failed);
  }
  for (auto& f : failed) f(false);
  // A failed write shows at the next send; the end of the call waits for the queued ones.
  for (StatsHandler* s : stats_) s->MessageSent(side_, StatsMethod());
  return base::Ok();
}

void StreamCore::SendAsync(grpc::ByteBuffer buf, DoneCallback done) {
  WriteCallbacks failed;
  {
    base::MutexLock lock(&mu_);
    if (SendsOverLocked()) {
      lock.Native().unlock();
      done(std::unexpected(EndedError()));
      return;
    }
    if (!OutboxHasRoomLocked()) {
      lock.Native().unlock();
      done(std::unexpected(SendQueueFullError()));
      return;
    }
    // The callback keeps the core alive until the outcome is told. Unlike `Send`, which counts a
    // message once accepted, this counts it after the write succeeded.
    SendOrQueueLocked(Outgoing{.buf = std::move(buf),
                               .done = [self = shared_from_this(), done = std::move(done)](bool ok) mutable {
                                 if (!ok) return done(std::unexpected(self->EndedError()));
                                 for (StatsHandler* s : self->stats_) s->MessageSent(self->side_, self->StatsMethod());
                                 done(base::Ok());
                               }},
                      lock, failed);
  }
  for (auto& f : failed) f(false);
}

StreamCore::WriteOutcome StreamCore::CompleteWriteLocked(bool ok, base::MutexLock& lock) {
  WriteOutcome out;
  out.ok = ok;
  write_pending_ = false;
  // gRPC is done with the message: an idle call should not keep its last one.
  write_buf_.Clear();
  out.done = std::move(write_done_);
  write_done_ = nullptr;
  // Set before the next start, so that queued messages go to `failed` instead of being written
  // after a lost one.
  if (!ok) writes_over_ = true;
  // The next queued message goes out from this completion.
  MaybeStartWriteLocked(lock, out.failed);
  // With 16 small messages queued, starting the next leaves 15 and so room. The waiters are
  // released together, though there may be a single free place. Blocking senders wait on
  // `changed_`, which the caller has to signal.
  if (writes_over_ || OutboxHasRoomLocked()) out.room.swap(room_waiters_);
  return out;
}

void StreamCore::RunWriteOutcome(WriteOutcome& out) {
  // Oldest first, so that callbacks come in the order of the sends.
  if (out.done) out.done(out.ok);
  for (auto& f : out.failed) f(false);
  TellRoom(out.room);
}

// The inbox stays, so messages already read can still be received before the end. `write_done_` is
// taken out, so a write completion that arrives later finds no callback and the send is told once.
StreamCore::Ending StreamCore::EndLocked() {
  Ending ending;
  reads_over_ = true;
  writes_over_ = true;
  ending.recv = TakePendingRecvLocked();
  if (write_done_) ending.failed.push_back(std::move(write_done_));
  write_done_ = nullptr;
  DropOutboxLocked(ending.failed);
  ending.room.swap(room_waiters_);
  return ending;
}

void StreamCore::RunEnding(Ending& ending) {
  if (ending.recv.done) ending.recv.done(Decode(std::nullopt, ending.recv.msg, ending.recv.frame));
  for (auto& f : ending.failed) f(false);
  TellRoom(ending.room);
}

void StreamCore::WhenSendable(DoneCallback done) {
  {
    base::MutexLock lock(&mu_);
    // Checked and queued under one lock: otherwise the completion that makes room could slip in
    // between and the waiter would miss it.
    if (!SendsOverLocked() && !OutboxHasRoomLocked()) {
      room_waiters_.push_back(std::move(done));
      return;
    }
  }
  std::vector<DoneCallback> now;
  now.push_back(std::move(done));
  TellRoom(now);
}

void StreamCore::TellRoom(std::vector<DoneCallback>& waiters) {
  if (waiters.empty()) return;
  bool over;
  {
    base::MutexLock lock(&mu_);
    // Read once under `mu_`, which is released before the callbacks run. Success reserves nothing:
    // another sender may fill the queue first, and `SendAsync` then fails with ResourceExhausted.
    over = SendsOverLocked();
  }
  for (auto& w : waiters) {
    if (over) {
      w(std::unexpected(EndedError()));
    } else {
      w(base::Ok());
    }
  }
  waiters.clear();
}

}  // namespace pillar::rpc::internal
