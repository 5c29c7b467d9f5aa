#include "pillar/rpc/server_call_internal.h"

#include <google/protobuf/message.h>

#include <chrono>
#include <utility>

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
    : StreamCore(*env.codec, *env.stats, Side::kServer),
      registered_(env.registered),
      unknown_method_(env.registered ? nullptr : std::make_unique<const std::string>(method)),
      method_(unknown_method_ ? unknown_method_.get() : &method),
      root_(RootContext(std::move(arrival), *env.joined)),
      ctx_(root_.first),
      reactor_(reactor) {
  for (StatsHandler* s : stats_) s->CallStarted(Side::kServer, StatsMethod());
}

ServerCallCore::~ServerCallCore() { root_.second(); }

bool ServerCallCore::BeginOpLocked(bool internal) {
  if (reactor_ == nullptr || finish_issued_ || (finish_requested_ && !internal)) return false;
  ++in_op_;
  return true;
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

// Why an operation cannot go on: the client went away (Canceled), or it finished sending (`kEOF`).
base::Error ServerCallCore::EndedError() {
  bool cancelled;
  CallOps* reactor = nullptr;
  {
    base::MutexLock lock(&mu_);
    cancelled = cancelled_;
    if (!cancelled && BeginOpLocked(/*internal=*/false)) reactor = reactor_;
  }
  if (reactor != nullptr) {
    // gRPC may know of the cancellation before `OnCancel` runs.
    cancelled = reactor->IsCancelled();
    EndOp();
  }
  if (cancelled) return ContextError(root_.first);
  return kEOF;
}

void ServerCallCore::StartReadLocked(base::MutexLock& lock) {
  CallOps* reactor = reactor_;
  lock.Native().unlock();
  reactor->Read(&read_buf_);
  EndOp();
  lock.Native().lock();
}

std::optional<ServerCallCore::SharedQueue> ServerCallCore::ShareQueue() {
  base::MutexLock lock(&mu_);
  if (reactor_ == nullptr) return std::nullopt;
  auto [cq, server] = reactor_->Queue();
  if (cq == nullptr) return std::nullopt;
  // The call counts for its server until gRPC is done with it, after the reactor went: the count never drops
  // to nothing before this one is added.
  return SharedQueue{.cq = cq, .counted = std::make_unique<CountedCall>(*server)};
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

void ServerCallCore::StartWriteLocked(base::MutexLock& lock, bool more) {
  bool apply_header = !header_sent_;
  header_sent_ = true;
  CallOps* reactor = reactor_;
  lock.Native().unlock();
  if (apply_header) ApplyHeader();
  reactor->Write(&write_buf_, more);
  EndOp();
  lock.Native().lock();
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
  for (StatsHandler* s : stats_) s->MessageSent(Side::kServer, StatsMethod());
  Finish(grpc::Status::OK);
  return base::Ok();
}

void ServerCallCore::OnWriteDone(bool ok) {
  WriteOutcome written;
  std::optional<grpc::Status> finish;
  {
    base::MutexLock lock(&mu_);
    written = CompleteWriteLocked(ok, lock);
    finish = TakeDeferredFinishLocked();
  }
  changed_.SignalAll();
  // The end of the call goes after the last message, never beside it.
  if (finish) IssueFinish(std::move(*finish));
  RunWriteOutcome(written);
}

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
    if (!BeginOpLocked(/*internal=*/false)) return std::unexpected(base::Error("transport: the stream is done"));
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
  for (StatsHandler* s : stats_) s->CallFinished(Side::kServer, StatsMethod(), status);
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
  Ending ending;
  {
    base::MutexLock lock(&mu_);
    // gRPC's call and context go once this returns.
    if (!peer_) peer_ = std::make_unique<const std::string>(reactor_->Peer());
    reactor_ = nullptr;
    ending = EndLocked();
  }
  changed_.SignalAll();
  RunEnding(ending);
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

base::Result<void> ServerStream::Send(const google::protobuf::Message& msg) { return core_->EncodeAndSend(msg); }

base::Result<void> ServerStream::Send(const RawFrame& frame) { return core_->EncodeAndSend(frame); }

void ServerStream::RecvAsync(google::protobuf::Message* target, DoneCallback done) {
  core_->RecvAsync(target, nullptr, std::move(done));
}
void ServerStream::RecvAsync(RawFrame* target, DoneCallback done) {
  core_->RecvAsync(nullptr, target, std::move(done));
}

void ServerStream::SendAsync(const google::protobuf::Message& msg, DoneCallback done) {
  core_->EncodeAndSendAsync(msg, std::move(done));
}

void ServerStream::SendAsync(RawFrame frame, DoneCallback done) {
  core_->EncodeAndSendAsync(frame, std::move(done));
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
