#include "pillar/rpc/server_cq_internal.h"

#include <grpc/byte_buffer.h>
#include <grpc/support/alloc.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

#include "base/probe.h"
#include "pillar/rpc/status.h"

namespace pillar::rpc {

namespace {

using internal::SliceOf;
using internal::ViewOf;

}  // namespace

struct CqServerCall::Arrival {
  Arrival() {
    grpc_call_details_init(&details);
    grpc_metadata_array_init(&metadata);
  }
  ~Arrival() {
    grpc_call_details_destroy(&details);
    grpc_metadata_array_destroy(&metadata);
    if (payload != nullptr) grpc_byte_buffer_destroy(payload);
  }
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;

  // A unary call's method is known by the request it answers, and its deadline and request come apart.
  grpc_call_details details;
  grpc_metadata_array metadata;
  gpr_timespec deadline = gpr_inf_future(GPR_CLOCK_REALTIME);
  grpc_byte_buffer* payload = nullptr;
};

struct CqServerCall::Ending {
  OutMetadata trailer;
  std::string message;
  grpc_slice message_slice;
};

CqServerCall::CqServerCall(Server::Impl& server, grpc::ServerCompletionQueue* cq) : counted_(server), cq_(cq) {}

CqServerCall::~CqServerCall() {
  if (sending_ != nullptr) grpc_byte_buffer_destroy(sending_);
  if (call_ != nullptr) grpc_call_unref(call_);
}

namespace {

// Requests for calls that a queue's poller could not make for want of memory, made again at its next arrival
// (the poller is the only thread that requests on its queue once the server runs).
thread_local int missing_requests = 0;

}  // namespace

bool CqServerCall::Request(Server::Impl& server, grpc::ServerCompletionQueue* cq) {
  auto* call = new (std::nothrow) CqServerCall(server, cq);
  if (call == nullptr) return false;
  call->arrival_.reset(new (std::nothrow) Arrival());
  grpc_completion_queue* ops = cq->cq();
  if (server.options.inline_completions) {
    // A process without its completion threads serves the calls from the queue's poller.
    if (grpc_completion_queue* in_line = internal::InlineQueue()) {
      ops = in_line;
      call->inline_tags_.reset(new (std::nothrow) InlineTags(call, /*put_off=*/true));
    }
  }
  if (!call->arrival_ || (ops != cq->cq() && !call->inline_tags_)) {
    delete call;
    return false;
  }
  grpc_call_error err =
      grpc_server_request_call(server.c_server, &call->call_, &call->arrival_->details, &call->arrival_->metadata,
                               ops, cq->cq(), call->TagOf<Op::kRequest>());
  if (err != GRPC_CALL_OK) {
    // Only a queue the server was not built with is refused, which is a fault of this file.
    std::fprintf(stderr, "grpc: request a call: error %d\n", static_cast<int>(err));
    std::abort();
  }
  return true;
}

bool CqServerCall::RequestUnary(Server::Impl& server, Server::Impl::UnaryMethod& method) {
  auto* call = new (std::nothrow) CqServerCall(server, nullptr);
  if (call == nullptr) return false;
  call->unary_ = &method;
  call->arrival_.reset(new (std::nothrow) Arrival());
  call->inline_tags_.reset(new (std::nothrow) InlineTags(call, /*put_off=*/false));
  if (!call->arrival_ || !call->inline_tags_) {
    delete call;
    return false;
  }
  Arrival& a = *call->arrival_;
  grpc_call_error err = grpc_server_request_registered_call(server.c_server, method.tag, &call->call_, &a.deadline,
                                                            &a.metadata, &a.payload, server.unary_ops,
                                                            server.unary_queue->cq(), call->TagOf<Op::kRequest>());
  if (err != GRPC_CALL_OK) {
    std::fprintf(stderr, "grpc: request a unary call: error %d\n", static_cast<int>(err));
    std::abort();
  }
  return true;
}

std::string_view CqServerCall::Method() const {
  return unary_ != nullptr ? std::string_view(*unary_->name) : ViewOf(arrival_->details.method);
}

grpc::ByteBuffer CqServerCall::TakeRequest() {
  grpc::ByteBuffer buf;
  if (arrival_->payload != nullptr) {
    *grpc::internal::GrpcByteBufferPeer(&buf).c_buffer_ptr() = arrival_->payload;
    arrival_->payload = nullptr;
  }
  return buf;
}

Metadata CqServerCall::ClientMetadata() const {
  return internal::CopyMetadataArray(arrival_->metadata);
}

std::chrono::system_clock::time_point CqServerCall::Deadline() const {
  return grpc::Timespec2Timepoint(unary_ != nullptr ? arrival_->deadline : arrival_->details.deadline);
}

bool CqServerCall::Completed(Op op, bool ok) {
  switch (op) {
    case Op::kRequest:
      Arrived(ok);
      return false;
    case Op::kRead: {
      base::probe::Here("rpc.server_read");
      grpc::ByteBuffer* into = read_into_;
      read_into_ = nullptr;
      // The client half-closed: the read succeeds without a message.
      if (ok && !into->Valid()) ok = false;
      // A read also fails when the client half-closed; the core tells that from a cancellation by the flag,
      // which is set only once the done-notification came through.
      if (!ok && grpc_call_failed_before_recv_message(call_) != 0) TellCancel();
      core_->OnReadDone(ok);
      break;
    }
    case Op::kWrite:
      if (sending_ != nullptr) {
        grpc_byte_buffer_destroy(sending_);
        sending_ = nullptr;
      }
      if (!ok && !notified_) {
        // A write fails only when the call is ending, and whoever learns of it asks whether the client went
        // away: that is known once the done-notification came, which the end of the call brings.
        write_failed_ = true;
        return false;
      }
      // The header goes out in the write slot: its completion frees the slot like a write's.
      core_->OnWriteDone(ok);
      break;
    case Op::kFinish:
      finished_ = true;
      break;
    case Op::kDone:
      notified_ = true;
      cancelled_.store(core_cancelled_ != 0, std::memory_order_release);
      if (core_cancelled_ != 0) TellCancel();
      if (write_failed_) {
        write_failed_ = false;
        return Completed(Op::kWrite, false);
      }
      return MaybeDone();
  }
  pending_.fetch_sub(1, std::memory_order_acq_rel);
  return MaybeDone();
}

void CqServerCall::Arrived(bool ok) {
  if (!ok) {
    // The server shuts down: no call came, and none will.
    delete this;
    return;
  }
  base::probe::Here("rpc.call_arrived");
  Server::Impl& server = counted_.server;
  RequestNext();
  std::optional<Server::Impl::Inline> here;
  try {
    here = server.Serve(*this);
  } catch (const std::bad_alloc&) {
    // Once the call has its core, the core ends it (a stream it could not hand on ends when dropped); before
    // that nothing holds it, and the client is told.
    if (!core_) RefuseShortOfMemory();
  }
  arrival_.reset();
  // How the call learns that the client went away. It is not counted as pending: it completes last, once the
  // call ended one way or the other, and then the call may go. So it is the last touch of the call here: a
  // unary call's operations complete on another thread, which its handler may have ended it on already.
  grpc_op done{};
  done.op = GRPC_OP_RECV_CLOSE_ON_SERVER;
  done.data.recv_close_on_server.cancelled = &core_cancelled_;
  if (grpc_call_error err = grpc_call_start_batch(call_, &done, 1, TagOf<Op::kDone>(), nullptr); err != GRPC_CALL_OK) {
    std::fprintf(stderr, "grpc: watch a call's end: error %d\n", static_cast<int>(err));
    std::abort();
  }
  if (here) server.RunInline(std::move(*here));
}

void CqServerCall::RequestNext() {
  // The queues keep their requests outstanding, so that calls arriving together do not wait for each other.
  if (unary_ != nullptr) {
    for (int want = unary_->missing.exchange(0) + 1; want > 0; --want) {
      if (!RequestUnary(counted_.server, *unary_)) {
        unary_->missing += want;
        return;
      }
    }
    return;
  }
  for (int want = missing_requests + 1; want > 0; --want) {
    if (!Request(counted_.server, cq_)) {
      missing_requests = want;
      break;
    }
    missing_requests = want - 1;
  }
}

void CqServerCall::RefuseShortOfMemory() {
  grpc_call_cancel_with_status(call_, GRPC_STATUS_RESOURCE_EXHAUSTED, kOutOfMemoryText, nullptr);
}

void CqServerCall::TellCancel() {
  if (cancel_told_ || !core_) return;
  cancel_told_ = true;
  core_->OnCancel();
}

bool CqServerCall::MaybeDone() {
  // A call that never got its core (no memory for it) was cancelled and started nothing but its watch.
  if (!core_) {
    if (!notified_) return false;
    delete this;
    return true;
  }
  if (!finished_ || !notified_ || pending_.load(std::memory_order_acquire) != 0) return false;
  core_->OnDone();
  delete this;
  return true;
}

void CqServerCall::StartBatch(const grpc_op* ops, size_t n, void* tag) {
  pending_.fetch_add(1, std::memory_order_relaxed);
  internal::StartBatch(call_, ops, n, tag);
}

void CqServerCall::AddHeaderOp(grpc_op* ops, size_t& n) {
  if (header_sent_) return;
  header_sent_ = true;
  if (header_) header_->Seal();
  internal::AddInitialMetadataOp(header_.get(), ops, n);
}

void CqServerCall::AddSendOp(const grpc::ByteBuffer* buf, uint32_t flags, grpc_op* ops, size_t& n) {
  // A unary call's last answer replaces one that waited for the end.
  if (sending_ != nullptr) grpc_byte_buffer_destroy(sending_);
  // The caller keeps its buffer, which the core would empty.
  sending_ = grpc_byte_buffer_copy(grpc::internal::GrpcByteBufferPeer(const_cast<grpc::ByteBuffer*>(buf)).c_buffer());
  grpc_op& op = ops[n++];
  op = grpc_op{};
  op.op = GRPC_OP_SEND_MESSAGE;
  op.flags = flags;
  op.data.send_message.send_message = sending_;
}

void CqServerCall::AddStatusOp(grpc::Status status, grpc_op* ops, size_t& n) {
  if (!ending_) ending_ = std::make_unique<Ending>();
  Ending& e = *ending_;
  if (!status.error_details().empty()) e.trailer.entries.emplace_back(internal::kStatusDetailsKey, status.error_details());
  e.trailer.Seal();
  e.message = status.error_message();
  e.message_slice = SliceOf(e.message);
  grpc_op& op = ops[n++];
  op = grpc_op{};
  op.op = GRPC_OP_SEND_STATUS_FROM_SERVER;
  op.data.send_status_from_server.trailing_metadata_count = e.trailer.array.size();
  op.data.send_status_from_server.trailing_metadata = e.trailer.array.data();
  op.data.send_status_from_server.status = static_cast<grpc_status_code>(status.error_code());
  op.data.send_status_from_server.status_details = e.message.empty() ? nullptr : &e.message_slice;
}

void CqServerCall::Read(grpc::ByteBuffer* buf) {
  // The core puts a new buffer where it is told to: an old one there would be lost.
  buf->Clear();
  read_into_ = buf;
  grpc_op op{};
  op.op = GRPC_OP_RECV_MESSAGE;
  op.data.recv_message.recv_message = grpc::internal::GrpcByteBufferPeer(buf).c_buffer_ptr();
  StartBatch(&op, 1, TagOf<Op::kRead>());
}

void CqServerCall::Write(const grpc::ByteBuffer* buf, bool more) {
  if (unary_ != nullptr) {
    // A unary call answers once, together with its end: the first answer waits for it, a second is refused.
    bool first = sending_ == nullptr;
    if (first) {
      sending_ =
          grpc_byte_buffer_copy(grpc::internal::GrpcByteBufferPeer(const_cast<grpc::ByteBuffer*>(buf)).c_buffer());
    }
    core_->OnWriteDone(first);
    return;
  }
  grpc_op ops[2];
  size_t n = 0;
  AddHeaderOp(ops, n);
  AddSendOp(buf, more ? GRPC_WRITE_BUFFER_HINT : 0, ops, n);
  base::probe::Here("rpc.server_write");
  StartBatch(ops, n, TagOf<Op::kWrite>());
  base::probe::Here("rpc.server_written");
}

void CqServerCall::SendHeader() {
  grpc_op ops[1];
  size_t n = 0;
  AddHeaderOp(ops, n);
  // With nothing left to send the batch is empty: its completion still frees the write slot.
  StartBatch(ops, n, TagOf<Op::kWrite>());
}

void CqServerCall::End(grpc::Status status) {
  grpc_op ops[3];
  size_t n = 0;
  AddHeaderOp(ops, n);
  if (unary_ != nullptr && sending_ != nullptr && status.ok()) {
    grpc_op& op = ops[n++];
    op = grpc_op{};
    op.op = GRPC_OP_SEND_MESSAGE;
    op.flags = GRPC_WRITE_BUFFER_HINT;
    op.data.send_message.send_message = sending_;
  }
  AddStatusOp(std::move(status), ops, n);
  StartBatch(ops, n, TagOf<Op::kFinish>());
}

void CqServerCall::WriteLastAndEnd(const grpc::ByteBuffer* buf, grpc::Status status) {
  grpc_op ops[3];
  size_t n = 0;
  AddHeaderOp(ops, n);
  // As the library's own write-and-finish: the message need not go out before the status.
  AddSendOp(buf, GRPC_WRITE_BUFFER_HINT, ops, n);
  AddStatusOp(std::move(status), ops, n);
  StartBatch(ops, n, TagOf<Op::kFinish>());
}

void CqServerCall::AddHeader(std::string_view key, std::string_view value) {
  // Like the library's context: metadata added once the header went out is not sent.
  if (header_sent_) return;
  if (!header_) header_ = std::make_unique<OutMetadata>();
  header_->entries.emplace_back(key, value);
}

void CqServerCall::AddTrailer(std::string_view key, std::string_view value) {
  if (!ending_) ending_ = std::make_unique<Ending>();
  ending_->trailer.entries.emplace_back(key, value);
}

std::string CqServerCall::Peer() {
  char* peer = grpc_call_get_peer(call_);
  std::string s = peer != nullptr ? peer : "";
  gpr_free(peer);
  return s;
}

}  // namespace pillar::rpc
