#pragma once

#include <grpc/grpc.h>
#include <grpcpp/server.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pillar/rpc/core_call_internal.h"
#include "pillar/rpc/cq_poller_internal.h"
#include "pillar/rpc/server_call_internal.h"
#include "pillar/rpc/server_internal.h"

namespace pillar::rpc {

// One call, served from a completion queue on gRPC's core call: the operations its core starts and their
// completions, which the queue's poller hands to the core. It owns itself: made with a request for the next
// call, it goes once gRPC is done with the call (or with the request, when the server shuts down before a
// call came). A call of a unary method arrives with its request on the unary queue, answers once and sends
// that answer with its end; every other call arrives on the queue its operations complete on, unless its
// server completes its calls in place (`ServerOptions::inline_completions`): its operations then complete on
// the thread that caused them.
//
// The core call rather than the C++ library's generic service: an idle stream (a waiting tunnel) lives for
// hours, and the C++ context and stream of a call hold 2.8 KB of operation sets it never uses while idle.
// Here an idle call holds its pointers, flags and the core's state, nothing else.
//
// The completions of one call's operations run one at a time: on its streaming queue's poller thread, or in
// turns on the threads that caused them; starts come from any thread. The core starts at most one read and one
// write (or header) at a time, ends the call once, after the last write completed, and starts nothing after
// that: the rules of gRPC's streams.
namespace internal {

enum class CallOp { kRequest, kRead, kWrite, kFinish, kDone };

}  // namespace internal

class CqServerCall final : public CallOps,
                           public internal::OwnTag<CqServerCall, internal::CallOp::kRequest>,
                           public internal::OwnTag<CqServerCall, internal::CallOp::kRead>,
                           public internal::OwnTag<CqServerCall, internal::CallOp::kWrite>,
                           public internal::OwnTag<CqServerCall, internal::CallOp::kFinish>,
                           public internal::OwnTag<CqServerCall, internal::CallOp::kDone> {
 public:
  // Asks gRPC for the next call of a method without a unary handler on `server`'s `cq`; false when there was
  // no memory for it.
  static bool Request(Server::Impl& server, grpc::ServerCompletionQueue* cq);
  // Asks gRPC for the next call of a unary method, with its request, on `server`'s unary queue.
  static bool RequestUnary(Server::Impl& server, Server::Impl::UnaryMethod& method);

  // What the call arrived with; valid only while the server is being handed the call (`Server::Impl::Serve`).
  std::string_view Method() const;
  Metadata ClientMetadata() const;
  std::chrono::system_clock::time_point Deadline() const;
  bool Unary() const { return unary_ != nullptr; }
  // The request a unary call came with (not valid when the client sent none); taken once.
  grpc::ByteBuffer TakeRequest();

  void Bind(std::shared_ptr<ServerCallCore> core) { core_ = std::move(core); }
  // Ends a call that got no core, for want of memory: the client is told ResourceExhausted.
  void RefuseShortOfMemory();

  void Read(grpc::ByteBuffer* buf) override;
  void Write(const grpc::ByteBuffer* buf, bool more) override;
  void SendHeader() override;
  void End(grpc::Status status) override;
  void WriteLastAndEnd(const grpc::ByteBuffer* buf, grpc::Status status) override;
  void AddHeader(std::string_view key, std::string_view value) override;
  void AddTrailer(std::string_view key, std::string_view value) override;
  bool IsCancelled() override { return cancelled_.load(std::memory_order_acquire); }
  std::string Peer() override;
  std::pair<grpc::CompletionQueue*, Server::Impl*> Queue() override { return {cq_, &counted_.server}; }

 private:
  using Op = internal::CallOp;
  template <class, auto>
  friend class internal::OwnTag;
  // What gRPC fills in when a call arrives; wanted only until the call is handed over.
  struct Arrival;
  // Metadata to send, which must stay valid until the operation completed.
  using OutMetadata = internal::OutMetadata;
  // What ending the call sends beside its trailer, kept until the end completed.
  struct Ending;

  CqServerCall(Server::Impl& server, grpc::ServerCompletionQueue* cq);
  ~CqServerCall();

  // The tags of the operations of a call that completes on the thread that caused each completion, rather than
  // on a poller: a unary call's, on the server's queue for them (its completions only hand over to the core,
  // which never blocks in them, so they run at once, mostly on the thread that started the operation: the end
  // of a call wakes no other thread), and a call of a server with inline completions, on the process's
  // callback queue (its completions wait for that thread to be back in its poller's loop).
  using InlineTags = internal::InlineTags<CqServerCall, Op, 5>;
  friend InlineTags;

  // A call has at most one operation of each kind in flight, so one tag each is enough. True when the call
  // went with it.
  bool Completed(Op op, bool ok);
  template <Op kOp>
  void* TagOf() {
    if constexpr (kOp != Op::kRequest) {
      if (inline_tags_) return inline_tags_->Tag(kOp);
    }
    return static_cast<internal::CqTag*>(static_cast<internal::OwnTag<CqServerCall, kOp>*>(this));
  }
  // The request came back: a call arrived, or the server is shutting down.
  void Arrived(bool ok);
  // Keeps the requests for calls like this one outstanding.
  void RequestNext();
  void TellCancel();
  // Hands the call's end to the core and goes, once gRPC is done with the call; true when it went.
  bool MaybeDone();
  // Starts `ops` on the call, counted as one pending operation. Nothing here is touched after the start:
  // its completion may run on the poller before the start returns.
  void StartBatch(const grpc_op* ops, size_t n, void* tag);
  // The initial metadata goes with the first operation that sends anything: adds it to `ops` unless sent.
  void AddHeaderOp(grpc_op* ops, size_t& n);
  // Puts a copy of `buf` in the send slot, as gRPC's core takes its slices; freed when the send completed.
  void AddSendOp(const grpc::ByteBuffer* buf, uint32_t flags, grpc_op* ops, size_t& n);
  void AddStatusOp(grpc::Status status, grpc_op* ops, size_t& n);

  // First of the members: it goes last.
  CountedCall counted_;
  grpc::ServerCompletionQueue* const cq_;
  // The method of a unary call; null for the others.
  Server::Impl::UnaryMethod* unary_ = nullptr;
  std::unique_ptr<InlineTags> inline_tags_;
  grpc_call* call_ = nullptr;
  std::unique_ptr<Arrival> arrival_;
  std::shared_ptr<ServerCallCore> core_;
  // Where the pending read puts the message it receives.
  grpc::ByteBuffer* read_into_ = nullptr;
  // The message of the pending send; a call sends one at a time, its last one with its end. A unary call's
  // answer waits here for its end.
  grpc_byte_buffer* sending_ = nullptr;
  // Made when a handler sets them: most calls send neither.
  std::unique_ptr<OutMetadata> header_;
  std::unique_ptr<Ending> ending_;
  // Operations started whose completion has not run yet. Started from any thread, counted down on the poller.
  std::atomic<int> pending_ = 0;
  // Set on the poller when the done-notification came; read by any thread.
  std::atomic<bool> cancelled_ = false;
  // What gRPC's core reports with the done-notification.
  int core_cancelled_ = 0;
  // Set by the thread that starts the first sending operation, before anything else is sent.
  bool header_sent_ = false;
  // Touched only by the poller.
  bool finished_ = false;
  bool notified_ = false;
  bool cancel_told_ = false;
  // A failed write whose completion waits for the done-notification.
  bool write_failed_ = false;
};

}  // namespace pillar::rpc
