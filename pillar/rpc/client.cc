#include "pillar/rpc/client.h"

#include <fmt/core.h>
#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>

#include <grpc/support/alloc.h>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/mutex.h"
#include "base/probe.h"
#include "pillar/rpc/client_internal.h"

namespace pillar::rpc {

namespace {

base::Error ContextStatusError(const base::Context& ctx) {
  base::Error err = ctx.Err().value_or(base::kCanceled);
  bool deadline = base::Is(err, base::kDeadlineExceeded);
  return NewStatusError(deadline ? base::StatusCode::kDeadlineExceeded : base::StatusCode::kCanceled, err.Text());
}

// How far apart gRPC's timer for a call's deadline and the context's own timer may fire. gRPC gets the
// deadline converted to the system clock, and its timers have millisecond grain.
constexpr auto kDeadlineSkew = std::chrono::milliseconds(20);

// The error a finished call reports. A call ended by its own context reports the context's reason, not the
// transport's wording of it.
base::Error CallError(const base::Context& ctx, const grpc::Status& status) {
  const grpc::StatusCode code = status.error_code();
  if (code != grpc::StatusCode::CANCELLED && code != grpc::StatusCode::DEADLINE_EXCEEDED) {
    return FromGrpcStatus(status);
  }
  if (ctx.Done()) return ContextStatusError(ctx);
  // gRPC enforces the context's deadline with a timer of its own, which may fire before the context's: the
  // call then ended because the context's deadline came, whichever timer noticed it first.
  if (auto deadline = ctx.Deadline();
      code == grpc::StatusCode::DEADLINE_EXCEEDED && deadline &&
      std::chrono::steady_clock::now() + kDeadlineSkew >= *deadline) {
    return NewStatusError(base::StatusCode::kDeadlineExceeded, base::kDeadlineExceeded.Text());
  }
  return FromGrpcStatus(status);
}

void RunFinishHooks(std::vector<FinishHook>& hooks, const grpc::Status& status) {
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)(status);
  hooks.clear();
}

void AddMetadata(grpc::ClientContext& cctx, const Metadata& md) {
  for (const auto& [k, values] : md) {
    if (IsReservedKey(k)) continue;
    for (const auto& v : values) cctx.AddMetadata(k, v);
  }
}

}  // namespace

ClientCall::ClientCall(base::Context ctx, std::string method) : ctx_(std::move(ctx)), method_(std::move(method)) {}
ClientCall::~ClientCall() = default;
ClientCall::ClientCall(ClientCall&&) noexcept = default;
ClientCall& ClientCall::operator=(ClientCall&&) noexcept = default;

ClientConn::Impl::Impl(ChannelProvider p, ClientOptions opts, bool in_process)
    : provider(std::move(p)),
      options(std::move(opts)),
      in_process(in_process),
      codec(options.codec != nullptr ? options.codec : &ProtoCodec()) {}

ClientConn::Impl::~Impl() = default;

base::Result<grpc::Channel*> ClientConn::Impl::Channel(const base::Context& ctx) {
  {
    base::MutexLock lock(&mu);
    if (channel) return channel.get();
  }
  // The provider may block (waiting for an in-process server to start): never under the lock.
  auto made = provider(ctx);
  if (!made) return std::unexpected(made.error());
  base::MutexLock lock(&mu);
  if (!channel) channel = *made;
  return channel.get();
}

base::Result<PreparedCall> ClientConn::Impl::Prepare(const base::Context& ctx, std::string_view method) {
  PreparedCall prepared{.call = ClientCall(ctx, std::string(method))};
  for (StatsHandler* s : options.stats) s->CallStarted(Side::kClient, method);
  auto refuse = [&](base::Error err) -> base::Result<PreparedCall> {
    grpc::Status status = ToGrpcStatus(err);
    RunFinishHooks(prepared.call.finish_hooks(), status);
    for (StatsHandler* s : options.stats) s->CallFinished(Side::kClient, method, status);
    return std::unexpected(std::move(err));
  };
  for (const ClientMiddleware& mw : options.middleware) {
    if (auto r = mw(prepared.call); !r) return refuse(std::move(r).error());
  }
  for (const auto& creds : options.credentials) {
    if (creds->RequireTransportSecurity() && !options.transport_secure) {
      return refuse(NewStatusError(base::StatusCode::kUnauthenticated,
                                "grpc: the credentials require transport level security"));
    }
    auto md = creds->GetRequestMetadata(prepared.call.Context(), method);
    if (!md) {
      if (IsStatusError(md.error())) return refuse(std::move(md).error());
      return refuse(NewStatusError(base::StatusCode::kUnauthenticated,
                                "transport: per-RPC creds failed due to error: " + md.error().Text()));
    }
    prepared.credentials.Merge(*md);
  }
  const base::Context& call_ctx = prepared.call.Context();
  if (call_ctx.Done()) return refuse(ContextStatusError(call_ctx));
  // gRPC would refuse to start the call over one entry it cannot send.
  if (const Metadata* md = OutgoingMetadata(call_ctx)) {
    if (auto r = CheckSendable(*md, "grpc: outgoing metadata"); !r) return refuse(std::move(r).error());
  }
  if (auto r = CheckSendable(prepared.credentials, "grpc: per-RPC credentials"); !r) return refuse(std::move(r).error());
  auto channel = Channel(call_ctx);
  if (!channel) {
    if (IsStatusError(channel.error())) return refuse(std::move(channel).error());
    return refuse(NewStatusError(base::StatusCode::kUnavailable, channel.error().Text()));
  }
  prepared.channel = *channel;
  return prepared;
}

void ClientConn::Impl::Configure(grpc::ClientContext& cctx, const ClientCall& call, const Metadata& credentials) {
  const base::Context& ctx = call.Context();
  if (auto deadline = ctx.Deadline()) {
    auto left = *deadline - std::chrono::steady_clock::now();
    cctx.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  if (const Metadata* md = OutgoingMetadata(ctx)) AddMetadata(cctx, *md);
  AddMetadata(cctx, credentials);
}

ClientConn::ClientConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<void> ClientConn::Impl::Unary(const base::Context& ctx, std::string_view method,
                                           const std::function<base::Result<void>(grpc::ByteBuffer&)>& marshal,
                                           const std::function<base::Result<void>(grpc::ByteBuffer&)>& unmarshal,
                                           google::protobuf::Message* typed_resp) {
  auto prepared = Prepare(ctx, method);
  if (!prepared) return std::unexpected(prepared.error());
  ClientCall& call = prepared->call;
  auto finish = [&](const base::Result<void>& result) {
    grpc::Status status = ToGrpcStatus(result);
    RunFinishHooks(call.finish_hooks(), status);
    for (StatsHandler* s : options.stats) s->CallFinished(Side::kClient, method, status);
    return result;
  };
  grpc::ByteBuffer request;
  if (auto r = marshal(request); !r) {
    return finish(std::unexpected(
        NewStatusError(base::StatusCode::kInternal, "grpc: error while marshaling: " + r.error().Text())));
  }
  grpc::ClientContext cctx;
  Configure(cctx, prepared->call, prepared->credentials);
  grpc::ByteBuffer response;
  grpc::Status status;
  {
    // The call runs on this thread, which waits on a queue of its own, as the stock synchronous client does:
    // no other thread wakes per call. Cancelling through the context ends the wait at once with CANCELLED.
    auto cancel = call.Context().OnDone([&cctx] { cctx.TryCancel(); });
    const std::string& name = call.Method();
    status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        prepared->channel, grpc::internal::RpcMethod(name.c_str(), grpc::internal::RpcMethod::NORMAL_RPC), &cctx,
        request, &response);
    for (StatsHandler* s : options.stats) s->MessageSent(Side::kClient, method);
  }
  if (!status.ok()) return finish(std::unexpected(CallError(call.Context(), status)));
  for (StatsHandler* s : options.stats) s->MessageReceived(Side::kClient, method);
  if (auto r = unmarshal(response); !r) {
    return finish(std::unexpected(
        NewStatusError(base::StatusCode::kInternal, "grpc: failed to unmarshal the received message: " + r.error().Text())));
  }
  if (typed_resp != nullptr) {
    for (const RecvHook& hook : call.recv_hooks()) {
      if (auto r = hook(*typed_resp); !r) return finish(r);
    }
  }
  return finish(base::Ok());
}

base::Result<void> ClientConn::Invoke(const base::Context& ctx, std::string_view method,
                                      const google::protobuf::Message& req, google::protobuf::Message& resp,
                                      CallOptions opts) const {
  const Codec& codec = opts.codec != nullptr ? *opts.codec : *impl_->codec;
  return impl_->Unary(
      ctx, method, [&](grpc::ByteBuffer& out) { return codec.Marshal(req, out); },
      [&](grpc::ByteBuffer& in) { return codec.Unmarshal(in, resp); }, &resp);
}

base::Result<void> ClientConn::Invoke(const base::Context& ctx, std::string_view method, const RawFrame& req,
                                      RawFrame& resp, CallOptions opts) const {
  const Codec& codec = opts.codec != nullptr ? *opts.codec : *impl_->codec;
  return impl_->Unary(
      ctx, method, [&](grpc::ByteBuffer& out) { return codec.Marshal(req, out); },
      [&](grpc::ByteBuffer& in) { return codec.Unmarshal(in, resp); }, nullptr);
}

// Streams.

namespace {

void AddEntries(internal::OutMetadata& out, const Metadata& md) {
  for (const auto& [k, values] : md) {
    if (IsReservedKey(k)) continue;
    for (const auto& v : values) out.entries.emplace_back(k, v);
  }
}

// The context's deadline on gRPC's monotonic clock, which its timers keep: no conversion to the wall clock.
gpr_timespec DeadlineOf(const base::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return gpr_inf_future(GPR_CLOCK_REALTIME);
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - std::chrono::steady_clock::now());
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(left.count(), GPR_TIMESPAN));
}

}  // namespace

ClientStreamCore::ClientStreamCore(ClientCall call, const Codec& codec, std::shared_ptr<ClientConn::Impl> conn)
    : StreamCore(codec, conn->options.stats, Side::kClient), call_(std::move(call)), conn_(std::move(conn)) {
  grpc_metadata_array_init(&header_md_);
  grpc_metadata_array_init(&trailer_md_);
  status_details_ = grpc_empty_slice();
}

ClientStreamCore::~ClientStreamCore() {
  // Nothing may cancel the call once it is gone.
  cancel_ = base::DoneRegistration();
  grpc_metadata_array_destroy(&header_md_);
  grpc_metadata_array_destroy(&trailer_md_);
  grpc_slice_unref(status_details_);
  if (error_string_ != nullptr) gpr_free(const_cast<char*>(error_string_));
  if (sending_ != nullptr) grpc_byte_buffer_destroy(sending_);
  if (c_call_ != nullptr) grpc_call_unref(c_call_);
}

base::Result<ClientStream> ClientStreamCore::Start(PreparedCall prepared, std::shared_ptr<ClientConn::Impl> conn,
                                                   const Codec& codec, const CallOptions& opts) {
  auto refuse = [&](base::Error err) -> base::Result<ClientStream> {
    grpc::Status status = ToGrpcStatus(err);
    RunFinishHooks(prepared.call.finish_hooks(), status);
    for (StatsHandler* s : conn->options.stats) s->CallFinished(Side::kClient, prepared.call.Method(), status);
    return std::unexpected(std::move(err));
  };
  grpc_completion_queue* cq = nullptr;
  bool in_line = false;
  if (conn->in_process) {
    // A process that could not start the threads for them completes its in-process streams as the others.
    cq = internal::InlineQueue();
    in_line = cq != nullptr;
  }
  std::optional<ServerCallCore::SharedQueue> shared;
  if (!in_line && opts.beside != nullptr) shared = ServerCallCore::ShareQueue(*opts.beside);
  if (shared) cq = shared->cq->cq();
  if (cq == nullptr) {
    auto queue = internal::ClientQueue();
    if (!queue) return refuse(NewStatusError(base::StatusCode::kUnavailable, queue.error().Text()));
    cq = (*queue)->cq();
  }
  auto core = std::make_shared<ClientStreamCore>(std::move(prepared.call), codec, conn);
  if (shared) core->queue_counted_ = std::move(shared->counted);
  if (in_line) core->inline_tags_ = std::make_unique<InlineTags>(core.get(), /*put_off=*/true);
  const base::Context& ctx = core->call_.Context();
  if (const Metadata* md = OutgoingMetadata(ctx)) AddEntries(core->metadata_, *md);
  AddEntries(core->metadata_, prepared.credentials);
  core->metadata_.Seal();
  const std::string& method = core->call_.Method();
  grpc_slice method_slice = grpc_slice_from_copied_buffer(method.data(), method.size());
  core->c_call_ = grpc_channel_create_call(grpc::testing::ChannelTestPeer(prepared.channel).channel(), nullptr,
                                         GRPC_PROPAGATE_DEFAULTS, cq, method_slice, nullptr, DeadlineOf(ctx), nullptr);
  grpc_slice_unref(method_slice);
  // Before the start: whatever ends the call from here on completes its operations.
  core->cancel_ = ctx.OnDone([raw = core.get()] { raw->Cancel(); });
  const bool corked = opts.metadata_with_first_message;
  {
    base::MutexLock lock(&core->mu_);
    core->self_ = core;
    // The start sends the call's metadata from the write slot, unless the first write carries it: the start
    // then completes nothing.
    core->write_pending_ = !corked;
    core->outstanding_ = corked ? 1 : 2;
  }
  base::probe::Here("rpc.client_start");
  if (!corked) {
    grpc_op op[1];
    size_t n = 0;
    core->AddMetadataOp(op, n);
    core->StartBatch(op, n, core->TagOf<Op::kStart>());
  }
  base::probe::Here("rpc.client_started");
  // Asked for at once: a server that sends its header and then waits for the client must be heard.
  grpc_op header{};
  header.op = GRPC_OP_RECV_INITIAL_METADATA;
  header.data.recv_initial_metadata.recv_initial_metadata = &core->header_md_;
  core->StartBatch(&header, 1, core->TagOf<Op::kHeader>());
  return ClientStream(core);
}

void ClientStreamCore::StartBatch(const grpc_op* ops, size_t n, void* tag) {
  internal::StartBatch(c_call_, ops, n, tag);
}

void ClientStreamCore::AddMetadataOp(grpc_op* ops, size_t& n) {
  if (metadata_sent_) return;
  metadata_sent_ = true;
  internal::AddInitialMetadataOp(&metadata_, ops, n);
}

bool ClientStreamCore::Completed(Op op, bool ok) {
  switch (op) {
    case Op::kStart:
    case Op::kWrite:
      if (sending_ != nullptr) {
        grpc_byte_buffer_destroy(sending_);
        sending_ = nullptr;
      }
      WriteDone(ok);
      break;
    case Op::kClose:
      break;
    case Op::kHeader:
      HeaderArrived(ok);
      break;
    case Op::kRead:
      base::probe::Here("rpc.client_read");
      ReadDone(ok);
      break;
    case Op::kFinish:
      Done();
      break;
  }
  // The count and the release in one step: once the lock is let go with the count at zero, a thread that
  // holds the handle may release the hold and free the core, so this thread must not touch it again.
  std::shared_ptr<ClientStreamCore> self;
  std::unique_ptr<CountedCall> counted;
  {
    base::MutexLock lock(&mu_);
    --outstanding_;
    TakeHoldIfIdleLocked(self, counted);
  }
  return self != nullptr;
}

bool ClientStreamCore::BeginOpLocked(bool /*internal*/) {
  if (release_requested_ || status_) return false;
  ++in_op_;
  return true;
}

void ClientStreamCore::EndOpLocked() {
  --in_op_;
  // The thread that started the last operation may see the call done before its poller could let go: it
  // leaves that to the next touch of the handle.
  if (self_ && IdleLocked()) release_due_.store(true, std::memory_order_release);
}

void ClientStreamCore::EndOp() {
  {
    base::MutexLock lock(&mu_);
    EndOpLocked();
  }
  MaybeRelease();
}

bool ClientStreamCore::IdleLocked() const { return status_.has_value() && outstanding_ == 0 && in_op_ == 0; }

void ClientStreamCore::TakeHoldIfIdleLocked(std::shared_ptr<ClientStreamCore>& self,
                                            std::unique_ptr<CountedCall>& counted) {
  if (!self_ || !IdleLocked()) return;
  self = std::move(self_);
  counted = std::move(queue_counted_);
}

void ClientStreamCore::MaybeRelease() {
  std::shared_ptr<ClientStreamCore> self;
  std::unique_ptr<CountedCall> counted;
  {
    base::MutexLock lock(&mu_);
    TakeHoldIfIdleLocked(self, counted);
  }
  // The queue's server may stop once the count is gone; the last handle may free the core.
}

void ClientStreamCore::ReleaseHold() {
  {
    base::MutexLock lock(&mu_);
    if (release_requested_) return;
    release_requested_ = true;
    MaybeFinishLocked(lock);
  }
  MaybeRelease();
}

void ClientStreamCore::Cancel() { grpc_call_cancel(c_call_, nullptr); }

base::Error ClientStreamCore::FinalError() {
  base::MutexLock lock(&mu_);
  if (!status_) RunPutOffLocked(lock);
  changed_.Wait(lock, [&] { return status_.has_value(); });
  if (status_->ok()) return kEOF;
  return CallError(call_.Context(), *status_);
}

void ClientStreamCore::StartReadLocked(base::MutexLock& lock) {
  if (!header_waited_) {
    // The library's read would wait for the header too, beside the wait that is pending.
    read_deferred_ = true;
    EndOpLocked();
    return;
  }
  ++outstanding_;
  // The core puts a new buffer where it is told to: an old one there would be lost.
  read_buf_.Clear();
  grpc_op op{};
  op.op = GRPC_OP_RECV_MESSAGE;
  op.data.recv_message.recv_message = grpc::internal::GrpcByteBufferPeer(&read_buf_).c_buffer_ptr();
  lock.Native().unlock();
  StartBatch(&op, 1, TagOf<Op::kRead>());
  lock.Native().lock();
  EndOpLocked();
}

void ClientStreamCore::MaybeFinishLocked(base::MutexLock& lock) {
  if (!header_waited_ || finish_started_ || !(reads_over_ || release_requested_)) return;
  finish_started_ = true;
  ++outstanding_;
  ++in_op_;
  grpc_op op{};
  op.op = GRPC_OP_RECV_STATUS_ON_CLIENT;
  op.data.recv_status_on_client.trailing_metadata = &trailer_md_;
  op.data.recv_status_on_client.status = &status_code_;
  op.data.recv_status_on_client.status_details = &status_details_;
  op.data.recv_status_on_client.error_string = &error_string_;
  lock.Native().unlock();
  StartBatch(&op, 1, TagOf<Op::kFinish>());
  lock.Native().lock();
  EndOpLocked();
}

void ClientStreamCore::HeaderArrived(bool ok) {
  {
    base::MutexLock lock(&mu_);
    // Not ok: the call failed, or gRPC took the response for one without a header because the header came
    // together with the end. The end of the call reads whatever header did arrive.
    if (ok && !header_done_) {
      header_ = internal::CopyMetadataArray(header_md_);
      header_done_ = true;
    }
    header_waited_ = true;
    if (read_deferred_) {
      read_deferred_ = false;
      if (BeginOpLocked(/*internal=*/true)) {
        StartReadLocked(lock);
      } else {
        read_pending_ = false;
        reads_over_ = true;
      }
    }
    MaybeFinishLocked(lock);
  }
  changed_.SignalAll();
  if (ok) TellHeader();
}

bool ClientStreamCore::DeferReadEndLocked(PendingRecv& recv) {
  if (status_) return false;
  end_receivers_.push_back(std::move(recv));
  return true;
}

void ClientStreamCore::ReadDone(bool ok) {
  ReadOutcome read;
  {
    base::MutexLock lock(&mu_);
    // The server half-closed: the read succeeds without a message.
    if (ok && !read_buf_.Valid()) ok = false;
    // The header precedes every message.
    if (ok && !header_done_) {
      header_ = internal::CopyMetadataArray(header_md_);
      header_done_ = true;
    }
    read = CompleteReadLocked(ok, lock);
    // Reading is over: the call is ending, and its status is all that is left to learn.
    MaybeFinishLocked(lock);
  }
  changed_.SignalAll();
  if (ok) TellHeader();
  DeliverRead(std::move(read));
}

void ClientStreamCore::OutboxDrainedLocked(base::MutexLock& lock) {
  if (!close_wanted_ || close_started_ || writes_over_ || !BeginOpLocked(/*internal=*/true)) return;
  close_started_ = true;
  ++outstanding_;
  grpc_op ops[2];
  size_t n = 0;
  AddMetadataOp(ops, n);
  grpc_op& op = ops[n++];
  op = grpc_op{};
  op.op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
  lock.Native().unlock();
  StartBatch(ops, n, TagOf<Op::kClose>());
  lock.Native().lock();
  EndOpLocked();
}

void ClientStreamCore::StartWriteLocked(base::MutexLock& lock, bool more) {
  ++outstanding_;
  grpc_op ops[2];
  size_t n = 0;
  AddMetadataOp(ops, n);
  // The queue keeps its buffer, which the core would empty.
  grpc_byte_buffer* buf = grpc::internal::GrpcByteBufferPeer(&write_buf_).c_buffer();
  sending_ = buf != nullptr ? grpc_byte_buffer_copy(buf) : grpc_raw_byte_buffer_create(nullptr, 0);
  grpc_op& op = ops[n++];
  op = grpc_op{};
  op.op = GRPC_OP_SEND_MESSAGE;
  op.flags = more ? GRPC_WRITE_BUFFER_HINT : 0;
  op.data.send_message.send_message = sending_;
  lock.Native().unlock();
  base::probe::Here("rpc.client_write");
  StartBatch(ops, n, TagOf<Op::kWrite>());
  base::probe::Here("rpc.client_written");
  lock.Native().lock();
  EndOpLocked();
}

void ClientStreamCore::WriteDone(bool ok) {
  WriteOutcome written;
  {
    base::MutexLock lock(&mu_);
    written = CompleteWriteLocked(ok, lock);
  }
  changed_.SignalAll();
  RunWriteOutcome(written);
}

void ClientStreamCore::HeaderAsync(std::move_only_function<void(base::Result<Metadata>)> done) {
  {
    base::MutexLock lock(&mu_);
    if (!header_done_ && !status_) {
      header_waiters_.push_back(std::move(done));
      // As in `Header`: a pending read is what shows the end of a call that sends no header.
      MaybeStartReadLocked(lock);
      return;
    }
  }
  done(Header());
}

void ClientStreamCore::TellHeader() {
  std::vector<std::move_only_function<void(base::Result<Metadata>)>> waiters;
  {
    base::MutexLock lock(&mu_);
    if (!header_done_ && !status_) return;
    waiters.swap(header_waiters_);
  }
  for (auto& w : waiters) w(Header());
}

base::Result<void> ClientStreamCore::CloseSend() {
  WriteCallbacks failed;
  {
    base::MutexLock lock(&mu_);
    if (close_wanted_) return base::Ok();
    close_wanted_ = true;
    MaybeStartWriteLocked(lock, failed);
  }
  for (auto& f : failed) f(false);
  return base::Ok();
}

base::Result<Metadata> ClientStreamCore::Header() {
  const base::Context& ctx = call_.Context();
  auto wake = ctx.OnDone([this] {
    base::MutexLock lock(&mu_);
    changed_.SignalAll();
  });
  base::MutexLock lock(&mu_);
  // The end of a call that sends no header shows only to a pending read (the wait for the status starts once
  // reading is over): read ahead, as `Recv` would; a message that arrives waits in the inbox.
  MaybeStartReadLocked(lock);
  RunPutOffLocked(lock);
  changed_.Wait(lock, [&] { return header_done_ || status_.has_value() || ctx.Done(); });
  if (!header_done_ && !status_) return std::unexpected(ContextStatusError(ctx));
  if (header_) return *header_;
  if (status_ && !status_->ok()) return std::unexpected(CallError(call_.Context(), *status_));
  return Metadata();
}

Metadata ClientStreamCore::Trailer() {
  base::MutexLock lock(&mu_);
  return trailer_;
}

void ClientStreamCore::Done() {
  std::string error_details;
  for (size_t i = 0; i < trailer_md_.count; ++i) {
    if (internal::ViewOf(trailer_md_.metadata[i].key) == internal::kStatusDetailsKey) {
      error_details = internal::ViewOf(trailer_md_.metadata[i].value);
    }
  }
  const grpc::Status status(static_cast<grpc::StatusCode>(status_code_), std::string(internal::ViewOf(status_details_)),
                            std::move(error_details));
  // The end is reported before anyone can learn it: whoever saw the stream end knows that its middleware and
  // statistics have seen it too.
  RunFinishHooks(call_.finish_hooks(), status);
  for (StatsHandler* s : stats_) s->CallFinished(Side::kClient, call_.Method(), status);
  std::vector<PendingRecv> end_receivers;
  Ending ending;
  {
    base::MutexLock lock(&mu_);
    status_ = status;
    trailer_ = internal::CopyMetadataArray(trailer_md_);
    ending = EndLocked();
    end_receivers = std::move(end_receivers_);
    end_receivers_.clear();
    if (ending.recv.done) end_receivers.push_back(std::move(ending.recv));
    ending.recv = PendingRecv();
    if (!header_done_) {
      // A failed call without any header reports its error from `Header`.
      Metadata md = internal::CopyMetadataArray(header_md_);
      if (status.ok() || !md.empty()) header_ = std::move(md);
      header_done_ = true;
    }
  }
  changed_.SignalAll();
  TellHeader();
  for (auto& recv : end_receivers) recv.done(Decode(std::nullopt, recv.msg, recv.frame));
  RunEnding(ending);
  // Nothing cancels a finished call.
  cancel_ = base::DoneRegistration();
}

ClientStream::ClientStream(std::shared_ptr<ClientStreamCore> core) : core_(std::move(core)) {}
ClientStream::ClientStream(ClientStream&&) noexcept = default;
ClientStream& ClientStream::operator=(ClientStream&& other) noexcept {
  if (this != &other) {
    if (core_) {
      core_->Cancel();
      core_->ReleaseHold();
    }
    core_ = std::move(other.core_);
  }
  return *this;
}
ClientStream::~ClientStream() {
  if (core_) {
    core_->Cancel();
    core_->ReleaseHold();
  }
}

const base::Context& ClientStream::Context() const { return core_->Context(); }

namespace {

// Runs an operation of the handle, then lets the core go if the operation's start found the call done.
template <class F>
auto Touch(ClientStreamCore& core, F op) {
  if constexpr (std::is_void_v<decltype(op())>) {
    op();
    core.ReleaseIfDue();
  } else {
    auto r = op();
    core.ReleaseIfDue();
    return r;
  }
}

}  // namespace

base::Result<void> ClientStream::Send(const google::protobuf::Message& msg) {
  return Touch(*core_, [&] { return core_->EncodeAndSend(msg); });
}
base::Result<void> ClientStream::Send(const RawFrame& frame) {
  return Touch(*core_, [&] { return core_->EncodeAndSend(frame); });
}
base::Result<void> ClientStream::CloseSend() {
  return Touch(*core_, [&] { return core_->CloseSend(); });
}
base::Result<void> ClientStream::Recv(google::protobuf::Message& msg) {
  return Touch(*core_, [&] { return core_->Recv(&msg, nullptr); });
}
base::Result<void> ClientStream::Recv(RawFrame& frame) {
  return Touch(*core_, [&] { return core_->Recv(nullptr, &frame); });
}
base::Result<Metadata> ClientStream::Header() {
  return Touch(*core_, [&] { return core_->Header(); });
}
Metadata ClientStream::Trailer() const { return core_->Trailer(); }

void ClientStream::RecvAsync(google::protobuf::Message* target, DoneCallback done) {
  Touch(*core_, [&] { core_->RecvAsync(target, nullptr, std::move(done)); });
}
void ClientStream::RecvAsync(RawFrame* target, DoneCallback done) {
  Touch(*core_, [&] { core_->RecvAsync(nullptr, target, std::move(done)); });
}
void ClientStream::SendAsync(const google::protobuf::Message& msg, DoneCallback done) {
  Touch(*core_, [&] { core_->EncodeAndSendAsync(msg, std::move(done)); });
}
void ClientStream::SendAsync(RawFrame frame, DoneCallback done) {
  Touch(*core_, [&] { core_->EncodeAndSendAsync(frame, std::move(done)); });
}
void ClientStream::Cancel() { core_->Cancel(); }
void ClientStream::WhenSendable(DoneCallback done) { core_->WhenSendable(std::move(done)); }
void ClientStream::HeaderAsync(std::move_only_function<void(base::Result<Metadata>)> done) {
  Touch(*core_, [&] { core_->HeaderAsync(std::move(done)); });
}

base::Result<ClientStream> ClientConn::NewStream(const base::Context& ctx, std::string_view method,
                                                 CallOptions opts) const {
  auto prepared = impl_->Prepare(ctx, method);
  if (!prepared) return std::unexpected(prepared.error());
  const Codec& codec = opts.codec != nullptr ? *opts.codec : *impl_->codec;
  return ClientStreamCore::Start(std::move(*prepared), impl_, codec, opts);
}

base::Result<void> ClientConn::WaitForConnection(const base::Context& ctx) const {
  auto made = impl_->Channel(ctx);
  if (!made) return std::unexpected(made.error());
  grpc::Channel& channel = **made;
  // The library's wait for a change of state cannot be ended by a context: each round is bounded instead,
  // so that the end of `ctx` is seen within one round.
  constexpr auto kRound = std::chrono::milliseconds(100);
  for (;;) {
    const grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return base::Ok();
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return std::unexpected(
          NewStatusError(base::StatusCode::kUnavailable, "connection error: no connection to the server could be made"));
    }
    if (ctx.Done()) return std::unexpected(ContextStatusError(ctx));
    channel.WaitForStateChange(state, std::chrono::system_clock::now() + kRound);
  }
}

}  // namespace pillar::rpc
