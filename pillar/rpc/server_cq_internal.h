#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <atomic>
#include <memory>

#include "pillar/rpc/cq_poller_internal.h"
#include "pillar/rpc/server_call_internal.h"
#include "pillar/rpc/server_internal.h"

namespace pillar::rpc {

// One call of the generic service served from a completion queue: gRPC's context and stream of the call, the
// operations its core starts on them, and their completions, which the queue's poller hands to the core. It
// owns itself: made with a request for the next call on its queue, it goes once gRPC is done with the call
// (or with the request, when the server shuts down before a call came).
//
// Every completion of one call comes from its one queue, so they run one at a time on that queue's poller
// thread; starts come from any thread. The core starts at most one read and one write (or header) at a time,
// ends the call once, after the last write completed, and starts nothing after that: the rules of gRPC's
// asynchronous streams.
namespace internal {

// A completion-queue tag that is a base of the object whose operation it stands for, so that tags cost the
// object no pointer back to it: `Proceed` hands the completion to `Owner::Completed(kOp, ok)`.
template <class Owner, auto kOp>
class OwnTag : public CqTag {
 public:
  void Proceed(bool ok) final { static_cast<Owner*>(this)->Completed(kOp, ok); }

 protected:
  ~OwnTag() = default;
};

enum class CallOp { kRequest, kRead, kWrite, kFinish, kDone };

}  // namespace internal

class CqServerCall final : public CallOps,
                           public internal::OwnTag<CqServerCall, internal::CallOp::kRequest>,
                           public internal::OwnTag<CqServerCall, internal::CallOp::kRead>,
                           public internal::OwnTag<CqServerCall, internal::CallOp::kWrite>,
                           public internal::OwnTag<CqServerCall, internal::CallOp::kFinish>,
                           public internal::OwnTag<CqServerCall, internal::CallOp::kDone> {
 public:
  // Asks gRPC for the next call of `server`'s generic service on `cq`.
  static void Request(Server::Impl& server, grpc::ServerCompletionQueue* cq);

  grpc::GenericServerContext& context() { return ctx_; }
  void Bind(std::shared_ptr<ServerCallCore> core) { core_ = std::move(core); }

  void Read(grpc::ByteBuffer* buf) override;
  void Write(const grpc::ByteBuffer* buf) override;
  void SendHeader() override;
  void End(grpc::Status status) override;
  void WriteLastAndEnd(const grpc::ByteBuffer* buf, grpc::Status status) override;

 private:
  using Op = internal::CallOp;
  template <class, auto>
  friend class internal::OwnTag;

  // Counts the call as one of its server's for as long as it lives: first of the members, it goes last, once
  // gRPC's context and stream have.
  class Counted {
   public:
    explicit Counted(Server::Impl& server);
    ~Counted();
    Server::Impl& server;
  };

  CqServerCall(Server::Impl& server, grpc::ServerCompletionQueue* cq)
      : counted_(server), cq_(cq), stream_(&ctx_) {}
  ~CqServerCall() = default;

  // A call has at most one operation of each kind in flight, so one tag each is enough.
  void Completed(Op op, bool ok);
  template <Op kOp>
  void* TagOf() {
    return static_cast<internal::CqTag*>(static_cast<internal::OwnTag<CqServerCall, kOp>*>(this));
  }
  // The request came back: a call arrived, or the server is shutting down.
  void Arrived(bool ok);
  void TellCancel();
  // Hands the call's end to the core and goes, once gRPC is done with the call.
  void MaybeDone();

  Counted counted_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::GenericServerContext ctx_;
  grpc::GenericServerAsyncReaderWriter stream_;
  std::shared_ptr<ServerCallCore> core_;
  // Operations started whose completion has not run yet. Started from any thread, counted down on the poller.
  std::atomic<int> pending_ = 0;
  // Touched only by the poller.
  bool finished_ = false;
  bool notified_ = false;
  bool cancel_told_ = false;
  // A failed write whose completion waits for the done-notification.
  bool write_failed_ = false;
};

}  // namespace pillar::rpc
