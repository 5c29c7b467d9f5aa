#include "pillar/rpc/server_call_internal.h"

#include <google/protobuf/message.h>

#include <chrono>
#include <utility>

#include "pillar/rpc/encode_send_internal.h"

namespace pillar::rpc {

namespace {

// Turns gRPC's absolute deadline into one on the steady clock, which contexts use.
std::optional<base::SteadyTime> SteadyDeadline(std::chrono::system_clock::time_point deadline) {
  auto sys_now = std::chrono::system_clock::now();
  // gRPC reports "no deadline" as a time far in the future.
  if (deadline - sys_now > std::chrono::hours(24 * 365 * 100)) return std::nullopt;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - sys_now);
}

std::pair<base::Context, base::CancelFunc> RootContext(ServerCallCore::Arrival arrival, const base::Context& joined) {
  base::Context base = WithIncomingMetadata(base::Context::Background(), std::move(arrival.metadata));
  auto root = base::WithCancelJoined(base, joined);
  if (auto deadline = SteadyDeadline(arrival.deadline)) {
    // The joined context goes when nothing holds it any more, its tie to `joined` with it.
    return base::WithDeadline(root.first, *deadline);
  }
  return root;
}

}  // namespace

ServerCallCore::ServerCallCore(Env env, Arrival arrival, const std::string& method, CallOps* reactor)
    : env_(env),
      unknown_method_(env.registered ? nullptr : std::make_unique<const std::string>(method)),
      method_(unknown_method_ ? unknown_method_.get() : &method),
      root_(RootContext(std::move(arrival), *env.joined)),
      ctx_(root_.first),
      reactor_(reactor) {
  for (StatsHandler* s : *env_.stats) s->CallStarted(Side::kServer, StatsMethod());
}

ServerCallCore::~ServerCallCore() { root_.second(); }

namespace {

// How far reading runs ahead of the handler, and how much a sender may queue before it waits.
constexpr size_t kQueueMessages = 16;
constexpr size_t kQueueBytes = 64 * 1024;

}  // namespace

bool ServerCallCore::BeginOpLocked(bool internal) {
  if (reactor_ == nullptr || finish_issued_ || (finish_requested_ && !internal)) return false;
  ++in_op_;
  return true;
}

bool ServerCallCore::InboxHasRoomLocked() const {
  return inbox_.empty() || (inbox_.size() < kQueueMessages && inbox_bytes_ < kQueueBytes);
}

bool ServerCallCore::OutboxHasRoomLocked() const {
  return outbox_.empty() || (outbox_.size() < kQueueMessages && outbox_bytes_ < kQueueBytes);
}

void ServerCallCore::EndOp() {
  std::optional<grpc::Status> finish;
  {
    base::MutexLock lock(&mu_);
    --in_op_;
    finish = TakeDeferredFinishLocked();
  }
  if (finish) IssueFinish(std::move(*finish));
}

std::optional<grpc::Status> ServerCallCore::TakeDeferredFinishLocked() {
  if (in_op_ > 0 || write_pending_ || !outbox_.empty() || !deferred_finish_) return std::nullopt;
  std::optional<grpc::Status> finish = std::move(*deferred_finish_);
  deferred_finish_.reset();
  finish_issued_ = true;
  return finish;
}

base::Error ServerCallCore::ContextError(const base::Context& ctx) {
  base::Error err = ctx.Err().value_or(base::kCanceled);
  bool deadline = base::Is(err, base::kDeadlineExceeded);
  return err.WithCode(deadline ? base::StatusCode::kDeadlineExceeded : base::StatusCode::kCanceled);
}

// Why an operation cannot go on: the client went away (Canceled), or it finished sending (`kEOF`).
base::Error ServerCallCore::EndedError() {
  bool cancelled;
  CallOps* reactor = nullptr;
  {
    base::MutexLock lock(&mu_);
    cancelled = cancelled_;
    if (!cancelled && BeginOpLocked()) reactor = reactor_;
  }
  if (reactor != nullptr) {
    // gRPC may know of the cancellation before `OnCancel` runs.
    cancelled = reactor->IsCancelled();
    EndOp();
  }
  if (cancelled) return ContextError(root_.first);
  return kEOF;
}

void ServerCallCore::MaybeStartReadLocked(base::MutexLock& lock) {
  if (read_pending_ || reads_over_ || !InboxHasRoomLocked()) return;
  if (!BeginOpLocked()) {
    reads_over_ = true;
    return;
  }
  read_pending_ = true;
  CallOps* reactor = reactor_;
  lock.Native().unlock();
  reactor->Read(&read_buf_);
  EndOp();
  lock.Native().lock();
}

base::Result<void> ServerCallCore::Decode(std::optional<grpc::ByteBuffer> buf, google::protobuf::Message* msg,
                                          RawFrame* frame) {
  if (!buf) return std::unexpected(EndedError());
  for (StatsHandler* s : *env_.stats) s->MessageReceived(Side::kServer, StatsMethod());
  if (frame != nullptr) return env_.codec->Unmarshal(*buf, *frame);
  if (auto r = env_.codec->Unmarshal(*buf, *msg); !r) {
    return std::unexpected(NewStatusError(base::StatusCode::kInternal,
                                          "grpc: failed to unmarshal the received message: " + r.error().Text()));
  }
  for (const RecvHook& hook : recv_hooks_) {
    if (auto r = hook(*msg); !r) return r;
  }
  return base::Ok();
}

base::Result<void> ServerCallCore::Recv(google::protobuf::Message* msg, RawFrame* frame) {
  const base::Context ctx = ctx_;
  auto wake = ctx.OnDone([this] {
    base::MutexLock lock(&mu_);
    changed_.SignalAll();
  });
  std::optional<grpc::ByteBuffer> buf;
  {
    base::MutexLock lock(&mu_);
    if (pending_recv_.done) return base::Fail("concurrent receive on one stream");
    MaybeStartReadLocked(lock);
    changed_.Wait(lock, [&] { return !inbox_.empty() || reads_over_ || ctx.Done(); });
    if (!inbox_.empty()) {
      buf = std::move(inbox_.front());
      inbox_.erase(inbox_.begin());
      inbox_bytes_ -= buf->Length();
      MaybeStartReadLocked(lock);
    } else if (!reads_over_) {
      return std::unexpected(ContextError(ctx));
    }
  }
  return Decode(std::move(buf), msg, frame);
}

void ServerCallCore::RecvAsync(google::protobuf::Message* msg, RawFrame* frame, DoneCallback done) {
  std::optional<grpc::ByteBuffer> buf;
  {
    base::MutexLock lock(&mu_);
    if (pending_recv_.done) {
      lock.Native().unlock();
      done(base::Fail("concurrent receive on one stream"));
      return;
    }
    if (!inbox_.empty()) {
      buf = std::move(inbox_.front());
      inbox_.erase(inbox_.begin());
      inbox_bytes_ -= buf->Length();
      MaybeStartReadLocked(lock);
    } else if (!reads_over_) {
      // No hold on the core is needed while it waits: the reactor holds it until `OnDone`, which hands the
      // receive its end if no message did.
      pending_recv_ = PendingRecv{.msg = msg, .frame = frame, .done = std::move(done)};
      MaybeStartReadLocked(lock);
      // Starting may have found the call over: hand the receive its end at once.
      if (!reads_over_ || !pending_recv_.done || read_pending_) return;
      PendingRecv recv = TakePendingRecvLocked();
      lock.Native().unlock();
      recv.done(Decode(std::nullopt, recv.msg, recv.frame));
      return;
    }
  }
  done(Decode(std::move(buf), msg, frame));
}

void ServerCallCore::ReadAhead() {
  base::MutexLock lock(&mu_);
  MaybeStartReadLocked(lock);
}

void ServerCallCore::DeliverOnly(const grpc::ByteBuffer& request) {
  base::MutexLock lock(&mu_);
  if (request.Valid()) {
    inbox_bytes_ += request.Length();
    inbox_.push_back(request);
  }
  reads_over_ = true;
}

ServerCallCore::PendingRecv ServerCallCore::TakePendingRecvLocked() {
  PendingRecv recv = std::move(pending_recv_);
  pending_recv_ = PendingRecv();
  return recv;
}

void ServerCallCore::OnReadDone(bool ok) {
  PendingRecv recv;
  std::optional<grpc::ByteBuffer> buf;
  {
    base::MutexLock lock(&mu_);
    read_pending_ = false;
    if (ok) {
      buf = std::move(read_buf_);
      read_buf_.Clear();
      if (pending_recv_.done) {
        recv = TakePendingRecvLocked();
      } else {
        inbox_bytes_ += buf->Length();
        inbox_.push_back(std::move(*buf));
        buf.reset();
      }
      // Read on ahead while there is room, from this reaction: no thread needs to wake for it.
      MaybeStartReadLocked(lock);
    } else {
      reads_over_ = true;
      recv = TakePendingRecvLocked();
    }
  }
  changed_.SignalAll();
  if (recv.done) recv.done(Decode(std::move(buf), recv.msg, recv.frame));
}

void ServerCallCore::ApplyHeader() {
  // Called by the thread that won `header_sent_`, inside an op or right before `Finish`.
  std::unique_ptr<Metadata> md;
  CallOps* reactor;
  {
    base::MutexLock lock(&mu_);
    md = std::move(header_);
    reactor = reactor_;
  }
  if (!md || reactor == nullptr) return;
  for (const auto& [k, values] : *md) {
    if (IsReservedKey(k)) continue;
    for (const auto& v : values) reactor->AddHeader(k, v);
  }
}

void ServerCallCore::MaybeStartWriteLocked(base::MutexLock& lock,
                                           std::vector<std::move_only_function<void(bool)>>& failed) {
  if (write_pending_ || outbox_.empty()) return;
  if (writes_over_ || !BeginOpLocked(/*internal=*/true)) {
    writes_over_ = true;
    for (auto& o : outbox_) {
      if (o.done) failed.push_back(std::move(o.done));
    }
    outbox_.clear();
    outbox_bytes_ = 0;
    return;
  }
  Outgoing next = std::move(outbox_.front());
  outbox_.erase(outbox_.begin());
  outbox_bytes_ -= next.buf.Length();
  StartWriteLocked(std::move(next), lock);
}

void ServerCallCore::SendOrQueueLocked(Outgoing next, base::MutexLock& lock,
                                       std::vector<std::move_only_function<void(bool)>>& failed) {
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
  StartWriteLocked(std::move(next), lock);
}

void ServerCallCore::StartWriteLocked(Outgoing next, base::MutexLock& lock) {
  write_buf_ = std::move(next.buf);
  write_done_ = std::move(next.done);
  write_pending_ = true;
  bool apply_header = !header_sent_;
  header_sent_ = true;
  CallOps* reactor = reactor_;
  lock.Native().unlock();
  if (apply_header) ApplyHeader();
  reactor->Write(&write_buf_);
  EndOp();
  lock.Native().lock();
}

base::Result<void> ServerCallCore::Send(grpc::ByteBuffer buf) {
  const base::Context ctx = ctx_;
  auto wake = ctx.OnDone([this] {
    base::MutexLock lock(&mu_);
    changed_.SignalAll();
  });
  std::vector<std::move_only_function<void(bool)>> failed;
  {
    base::MutexLock lock(&mu_);
    // The queue bounds how far a sender runs ahead of the transport (and of a client that does not read).
    changed_.Wait(lock, [&] { return OutboxHasRoomLocked() || writes_over_ || ctx.Done(); });
    if (SendsOverLocked()) {
      lock.Native().unlock();
      return std::unexpected(EndedError());
    }
    if (!OutboxHasRoomLocked()) return std::unexpected(ContextError(ctx));
    SendOrQueueLocked(Outgoing{.buf = std::move(buf)}, lock, failed);
  }
  for (auto& f : failed) f(false);
  // A failed write shows at the next send; the end of the call waits for the queued ones.
  for (StatsHandler* s : *env_.stats) s->MessageSent(Side::kServer, StatsMethod());
  return base::Ok();
}

base::Result<void> ServerCallCore::SendLast(grpc::ByteBuffer buf) {
  {
    base::MutexLock lock(&mu_);
    if (SendsOverLocked()) {
      lock.Native().unlock();
      return std::unexpected(EndedError());
    }
    last_write_.emplace(std::move(buf));
  }
  for (StatsHandler* s : *env_.stats) s->MessageSent(Side::kServer, StatsMethod());
  Finish(grpc::Status::OK);
  return base::Ok();
}

void ServerCallCore::SendAsync(grpc::ByteBuffer buf, DoneCallback done) {
  std::vector<std::move_only_function<void(bool)>> failed;
  {
    base::MutexLock lock(&mu_);
    if (SendsOverLocked()) {
      lock.Native().unlock();
      done(std::unexpected(EndedError()));
      return;
    }
    if (!OutboxHasRoomLocked()) {
      lock.Native().unlock();
      done(std::unexpected(internal::SendQueueFullError()));
      return;
    }
    SendOrQueueLocked(
        Outgoing{
        .buf = std::move(buf),
        .done = [self = shared_from_this(), done = std::move(done)](bool ok) mutable {
          if (!ok) {
            done(std::unexpected(self->EndedError()));
            return;
          }
          for (StatsHandler* s : *self->env_.stats) s->MessageSent(Side::kServer, self->StatsMethod());
          done(base::Ok());
        }},
        lock, failed);
  }
  for (auto& f : failed) f(false);
}

void ServerCallCore::OnWriteDone(bool ok) {
  std::move_only_function<void(bool)> done;
  std::vector<std::move_only_function<void(bool)>> failed;
  std::vector<DoneCallback> room;
  std::optional<grpc::Status> finish;
  {
    base::MutexLock lock(&mu_);
    write_pending_ = false;
    // gRPC is done with the message: an idle call should not keep its last one.
    write_buf_.Clear();
    done = std::move(write_done_);
    write_done_ = nullptr;
    if (!ok) writes_over_ = true;
    // The next queued message goes out from this reaction.
    MaybeStartWriteLocked(lock, failed);
    finish = TakeDeferredFinishLocked();
    if (writes_over_ || OutboxHasRoomLocked()) room.swap(room_waiters_);
  }
  changed_.SignalAll();
  // The end of the call goes after the last message, never beside it.
  if (finish) IssueFinish(std::move(*finish));
  if (done) done(ok);
  for (auto& f : failed) f(false);
  TellRoom(room);
}

void ServerCallCore::TellRoom(std::vector<DoneCallback>& waiters) { internal::SendRoom::Tell(*this, waiters); }

void ServerCallCore::WhenSendable(DoneCallback done) { internal::SendRoom::WhenSendable(*this, std::move(done)); }

base::Result<void> ServerCallCore::SetHeader(const Metadata& md, bool send_now) {
  // Refused before anything is kept: gRPC would refuse the operation that sends the header, which no caller
  // could then learn of.
  if (auto r = CheckSendable(md, "header"); !r) return r;
  CallOps* reactor;
  {
    base::MutexLock lock(&mu_);
    if (header_sent_) return base::Fail("transport: the stream is done or WriteHeader was already called");
    if (!header_) header_ = std::make_unique<Metadata>();
    header_->Merge(md);
    if (!send_now) return base::Ok();
    if (!BeginOpLocked()) return std::unexpected(base::Error("transport: the stream is done"));
    header_sent_ = true;
    // The header takes the write slot until gRPC has sent it: a write started meanwhile would carry the
    // header itself (gRPC then aborts on the second send), and one that follows must not race the entries
    // being added.
    write_pending_ = true;
    reactor = reactor_;
  }
  ApplyHeader();
  reactor->SendHeader();
  EndOp();
  return base::Ok();
}

void ServerCallCore::SetTrailer(const Metadata& md) {
  // An entry gRPC cannot send is left out: it would refuse the end of the call with it, and the end must go.
  Metadata sendable;
  for (const auto& [k, values] : md) {
    for (const auto& v : values) {
      if (CanSend(k, v)) sendable.Append(k, v);
    }
  }
  base::MutexLock lock(&mu_);
  if (!trailer_) trailer_ = std::make_unique<Metadata>();
  trailer_->Merge(sendable);
}

void ServerCallCore::AddFinishHook(FinishHook hook) {
  base::MutexLock lock(&mu_);
  finish_hooks_.push_back(std::move(hook));
}

bool ServerCallCore::Finished() {
  base::MutexLock lock(&mu_);
  return finish_requested_;
}

void ServerCallCore::Finish(grpc::Status status) {
  std::vector<FinishHook> hooks;
  {
    base::MutexLock lock(&mu_);
    if (finish_requested_) return;
    finish_requested_ = true;
    hooks = std::move(finish_hooks_);
    finish_hooks_.clear();
  }
  // Whoever waits for room to send learns that there will be none.
  std::vector<DoneCallback> room;
  {
    base::MutexLock lock(&mu_);
    room.swap(room_waiters_);
  }
  TellRoom(room);
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)(status);
  // Hooks own what they captured (context registrations, spans): release it with the call.
  hooks.clear();
  for (StatsHandler* s : *env_.stats) s->CallFinished(Side::kServer, StatsMethod(), status);
  std::optional<grpc::Status> issue;
  {
    base::MutexLock lock(&mu_);
    if (reactor_ != nullptr && !finish_issued_) {
      deferred_finish_ = std::make_unique<grpc::Status>(std::move(status));
      issue = TakeDeferredFinishLocked();
    }
  }
  if (issue) IssueFinish(std::move(*issue));
  // The call's context ends with the call, as handlers and watchers of it expect.
  root_.second();
  changed_.SignalAll();
}

void ServerCallCore::IssueFinish(grpc::Status status) {
  bool apply_header;
  std::unique_ptr<Metadata> trailer;
  CallOps* reactor;
  bool with_last = false;
  {
    base::MutexLock lock(&mu_);
    apply_header = !header_sent_;
    header_sent_ = true;
    trailer = std::move(trailer_);
    reactor = reactor_;
    if (last_write_) {
      // Nothing else writes once the end is issued.
      write_buf_ = std::move(*last_write_);
      last_write_.reset();
      with_last = true;
    }
  }
  if (apply_header) ApplyHeader();
  if (trailer) {
    for (const auto& [k, values] : *trailer) {
      if (IsReservedKey(k)) continue;
      for (const auto& v : values) reactor->AddTrailer(k, v);
    }
  }
  // The last touch of the reactor: gRPC may free it as soon as this returns.
  if (with_last) {
    reactor->WriteLastAndEnd(&write_buf_, std::move(status));
  } else {
    reactor->End(std::move(status));
  }
}

void ServerCallCore::OnCancel() {
  {
    base::MutexLock lock(&mu_);
    cancelled_ = true;
  }
  root_.second();
  changed_.SignalAll();
}

const std::string& ServerCallCore::Peer() {
  base::MutexLock lock(&mu_);
  // Once the call is over the peer was read at its end.
  if (!peer_) peer_ = std::make_unique<const std::string>(reactor_->Peer());
  return *peer_;
}

void ServerCallCore::OnDone() {
  PendingRecv recv;
  std::vector<DoneCallback> room;
  std::vector<std::move_only_function<void(bool)>> failed;
  {
    base::MutexLock lock(&mu_);
    // gRPC's call and context go once this returns.
    if (!peer_) peer_ = std::make_unique<const std::string>(reactor_->Peer());
    reactor_ = nullptr;
    reads_over_ = true;
    writes_over_ = true;
    recv = TakePendingRecvLocked();
    if (write_done_) failed.push_back(std::move(write_done_));
    write_done_ = nullptr;
    for (auto& o : outbox_) {
      if (o.done) failed.push_back(std::move(o.done));
    }
    outbox_.clear();
    outbox_bytes_ = 0;
    room.swap(room_waiters_);
  }
  changed_.SignalAll();
  if (recv.done) recv.done(Decode(std::nullopt, recv.msg, recv.frame));
  for (auto& f : failed) f(false);
  TellRoom(room);
}

std::optional<std::pair<ServerStream, base::Result<void>>> MiddlewareDeferral::Park(ServerStream stream,
                                                                                    Continue next) {
  base::MutexLock lock(&mu_);
  if (resumed_) return std::make_pair(std::move(stream), std::move(result_));
  stream_.emplace(std::move(stream));
  next_ = std::move(next);
  return std::nullopt;
}

void MiddlewareDeferral::Resume(base::Result<void> result) {
  std::optional<ServerStream> stream;
  Continue next;
  {
    base::MutexLock lock(&mu_);
    if (resumed_) return;
    resumed_ = true;
    if (!stream_) {
      result_ = std::move(result);
      return;
    }
    stream = std::move(stream_);
    stream_.reset();
    next = std::move(next_);
  }
  next(std::move(*stream), std::move(result));
}

std::move_only_function<void(base::Result<void>)> ServerCallCore::Defer() {
  auto deferral = std::make_shared<MiddlewareDeferral>();
  deferral_ = deferral;
  return [deferral = std::move(deferral)](base::Result<void> result) { deferral->Resume(std::move(result)); };
}

// ServerStream: a handle that forwards to the core.

ServerStream::ServerStream(std::shared_ptr<ServerCallCore> core) : core_(std::move(core)) {}
ServerStream::ServerStream(ServerStream&&) noexcept = default;
ServerStream& ServerStream::operator=(ServerStream&& other) noexcept {
  if (this != &other) {
    if (core_) core_->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "handler dropped the call unfinished"));
    core_ = std::move(other.core_);
  }
  return *this;
}
ServerStream::~ServerStream() {
  if (core_) core_->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "handler dropped the call unfinished"));
}

const base::Context& ServerStream::Context() const { return core_->Context(); }
void ServerStream::SetContext(base::Context ctx) { core_->SetContext(std::move(ctx)); }
const std::string& ServerStream::Method() const { return core_->Method(); }
const std::string& ServerStream::Peer() const { return core_->Peer(); }

base::Result<void> ServerStream::Recv(google::protobuf::Message& msg) { return core_->Recv(&msg, nullptr); }
base::Result<void> ServerStream::Recv(RawFrame& frame) { return core_->Recv(nullptr, &frame); }

base::Result<void> ServerStream::Send(const google::protobuf::Message& msg) { return internal::EncodeAndSend(*core_, msg); }

base::Result<void> ServerStream::Send(const RawFrame& frame) { return internal::EncodeAndSend(*core_, frame); }

void ServerStream::RecvAsync(google::protobuf::Message* target, DoneCallback done) {
  core_->RecvAsync(target, nullptr, std::move(done));
}
void ServerStream::RecvAsync(RawFrame* target, DoneCallback done) {
  core_->RecvAsync(nullptr, target, std::move(done));
}

void ServerStream::SendAsync(const google::protobuf::Message& msg, DoneCallback done) {
  internal::EncodeAndSendAsync(*core_, msg, std::move(done));
}

void ServerStream::SendAsync(RawFrame frame, DoneCallback done) {
  internal::EncodeAndSendAsync(*core_, frame, std::move(done));
}

void ServerStream::WhenSendable(DoneCallback done) { core_->WhenSendable(std::move(done)); }

base::Result<void> ServerStream::SetHeader(const Metadata& md) { return core_->SetHeader(md, false); }
base::Result<void> ServerStream::SendHeader(const Metadata& md) { return core_->SetHeader(md, true); }
void ServerStream::SetTrailer(const Metadata& md) { core_->SetTrailer(md); }

void ServerStream::Finish(const grpc::Status& status) { core_->Finish(status); }
void ServerStream::Finish(const base::Result<void>& result) { core_->Finish(ToGrpcStatus(result)); }
bool ServerStream::Finished() const { return core_->Finished(); }

void ServerStream::AddRecvHook(RecvHook hook) { core_->AddRecvHook(std::move(hook)); }
void ServerStream::AddFinishHook(FinishHook hook) { core_->AddFinishHook(std::move(hook)); }
std::move_only_function<void(base::Result<void>)> ServerStream::DeferMiddleware() { return core_->Defer(); }

}  // namespace pillar::rpc
