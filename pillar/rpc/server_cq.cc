#include "pillar/rpc/server_cq_internal.h"

#include <grpc/grpc.h>

#include <utility>

namespace pillar::rpc {

CqServerCall::Counted::Counted(Server::Impl& s) : server(s) {
  base::MutexLock lock(&server.calls_mu);
  ++server.calls;
}

CqServerCall::Counted::~Counted() {
  base::MutexLock lock(&server.calls_mu);
  if (--server.calls == 0) server.calls_changed.SignalAll();
}

void CqServerCall::Request(Server::Impl& server, grpc::ServerCompletionQueue* cq) {
  auto* call = new CqServerCall(server, cq);
  // Asked for before the call starts, as gRPC requires: how the call learns that the client went away.
  call->ctx_.AsyncNotifyWhenDone(call->TagOf<Op::kDone>());
  server.generic.RequestCall(&call->ctx_, &call->stream_, cq, cq, call->TagOf<Op::kRequest>());
}

void CqServerCall::Completed(Op op, bool ok) {
  switch (op) {
    case Op::kRequest:
      Arrived(ok);
      return;
    case Op::kRead:
      // A read also fails when the client half-closed; the core tells that from a cancellation by the
      // context's flag, which the asynchronous API sets only once the done-notification came through.
      if (!ok && grpc_call_failed_before_recv_message(ctx_.c_call()) != 0) TellCancel();
      core_->OnReadDone(ok);
      break;
    case Op::kWrite:
      if (!ok && !notified_) {
        // A write fails only when the call is ending, and whoever learns of it asks whether the client went
        // away: that is known once the done-notification came, which the end of the call brings.
        write_failed_ = true;
        return;
      }
      // The header goes out in the write slot: its completion frees the slot like a write's.
      core_->OnWriteDone(ok);
      break;
    case Op::kFinish:
      finished_ = true;
      break;
    case Op::kDone:
      notified_ = true;
      if (ctx_.IsCancelled()) TellCancel();
      if (write_failed_) {
        write_failed_ = false;
        Completed(Op::kWrite, false);
        return;
      }
      MaybeDone();
      return;
  }
  pending_.fetch_sub(1, std::memory_order_acq_rel);
  MaybeDone();
}

void CqServerCall::Arrived(bool ok) {
  if (!ok) {
    // The server shuts down: no call came, and none will.
    delete this;
    return;
  }
  // The queue keeps its requests outstanding, so that calls arriving together do not wait for each other.
  Request(counted_.server, cq_);
  counted_.server.Serve(*this);
}

void CqServerCall::TellCancel() {
  if (cancel_told_) return;
  cancel_told_ = true;
  core_->OnCancel();
}

void CqServerCall::MaybeDone() {
  if (!finished_ || !notified_ || pending_.load(std::memory_order_acquire) != 0) return;
  core_->OnDone();
  delete this;
}

// Each start counts its operation before it starts it: its completion may run on the poller before the start
// returns, and nothing here is touched after the start.

void CqServerCall::Read(grpc::ByteBuffer* buf) {
  pending_.fetch_add(1, std::memory_order_relaxed);
  stream_.Read(buf, TagOf<Op::kRead>());
}

void CqServerCall::Write(const grpc::ByteBuffer* buf) {
  pending_.fetch_add(1, std::memory_order_relaxed);
  stream_.Write(*buf, TagOf<Op::kWrite>());
}

void CqServerCall::SendHeader() {
  pending_.fetch_add(1, std::memory_order_relaxed);
  stream_.SendInitialMetadata(TagOf<Op::kWrite>());
}

void CqServerCall::End(grpc::Status status) {
  pending_.fetch_add(1, std::memory_order_relaxed);
  stream_.Finish(status, TagOf<Op::kFinish>());
}

void CqServerCall::WriteLastAndEnd(const grpc::ByteBuffer* buf, grpc::Status status) {
  pending_.fetch_add(1, std::memory_order_relaxed);
  stream_.WriteAndFinish(*buf, grpc::WriteOptions(), status, TagOf<Op::kFinish>());
}

}  // namespace pillar::rpc
