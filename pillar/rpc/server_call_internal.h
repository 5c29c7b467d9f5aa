#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/stream_core_internal.h"

namespace pillar::rpc {

// The gRPC operations a call's core starts on its call (for a unary call the request came with the call, and
// the response, header and status go out in one batch). Their completions come back as the core's reactions.
class CallOps {
 public:
  virtual void Read(grpc::ByteBuffer* buf) = 0;
  // `more`: further messages follow at once, and the transport may send this one with them.
  virtual void Write(const grpc::ByteBuffer* buf, bool more) = 0;
  virtual void SendHeader() = 0;
  virtual void End(grpc::Status status) = 0;
  virtual void WriteLastAndEnd(const grpc::ByteBuffer* buf, grpc::Status status) = 0;
  // Metadata to send with the header (before it went) and with the end (before `End`).
  virtual void AddHeader(std::string_view key, std::string_view value) = 0;
  virtual void AddTrailer(std::string_view key, std::string_view value) = 0;
  // Whether the client went away; known once gRPC is done with the call, or earlier.
  virtual bool IsCancelled() = 0;
  virtual std::string Peer() = 0;
  // The completion queue the call's operations complete on, and the server it counts for; none for a call
  // served on gRPC's callback threads.
  virtual std::pair<grpc::CompletionQueue*, Server::Impl*> Queue() { return {nullptr, nullptr}; }

 protected:
  ~CallOps() = default;
};

// The wait of a middleware that deferred the rest of its call (`ServerStream::DeferMiddleware`): shared by the
// function that ends the wait and the runtime, whichever comes second carries the call on.
class MiddlewareDeferral {
 public:
  using Continue = std::move_only_function<void(ServerStream stream, base::Result<void> result)>;

  // The runtime, once the middleware returned: when the wait has ended already, the stream comes back with
  // its outcome; otherwise the deferral keeps the stream and `next` carries it on when the wait ends.
  std::optional<std::pair<ServerStream, base::Result<void>>> Park(ServerStream stream, Continue next);
  // The end of the wait; the first call counts.
  void Resume(base::Result<void> result);

 private:
  base::Mutex mu_;
  bool resumed_ ABSL_GUARDED_BY(mu_) = false;
  base::Result<void> result_ ABSL_GUARDED_BY(mu_);
  std::optional<ServerStream> stream_ ABSL_GUARDED_BY(mu_);
  Continue next_ ABSL_GUARDED_BY(mu_);
};

// The state of one server call, shared by its reactor (until gRPC is done with it), the `ServerStream`
// handles and the callbacks of pending operations. Its messages flow as at the client's end
// (`internal::StreamCore`); what is the server's own is how the call ends.
//
// Reactor operations (`Read`, `Write`, `End`, ...) are started by whichever thread needs them, never under
// `mu_`. `in_op_` counts threads that are inside such a start; `Finish` is deferred until that count drops to
// zero and no write is in flight (so the status follows the last message), and nothing is started once
// finishing began, so the reactor is never touched after `End` (when gRPC may free it at any moment).
class CountedCall;

class ServerCallCore final : public internal::StreamCore {
 public:
  struct Env {
    const Codec* codec;
    const std::vector<StatsHandler*>* stats;
    // Ends the call's context when it ends (`ServerOptions::joined_ctx`).
    const base::Context* joined;
    // Whether the server has a handler for the call's method; otherwise observers see `kUnknownMethod`.
    bool registered = true;
  };

  // What a call arrived with besides its messages: the client's metadata and its deadline (gRPC's "none" is
  // a time far in the future).
  struct Arrival {
    Metadata metadata;
    std::chrono::system_clock::time_point deadline;
  };

  // A registered `method` is the server's own name of it, which outlives every call; an unknown one is copied.
  ServerCallCore(Env env, Arrival arrival, const std::string& method, CallOps* reactor);
  ~ServerCallCore() override;

  static ServerStream MakeStream(std::shared_ptr<ServerCallCore> core) { return ServerStream(std::move(core)); }
  // Refuses the call for want of memory, unless `stream` no longer holds it (it was handed on). The status
  // carries no text, which would need memory.
  static void RefuseIfHeld(ServerStream& stream) noexcept {
    if (!stream.core_) return;
    try {
      stream.core_->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, ""));
    } catch (const std::bad_alloc&) {
      // Ended by the call's own watch on the client's side: nothing more can be done without memory.
    }
  }
  // The deferral a middleware made on `stream` while it ran, if any; taken once.
  static std::shared_ptr<MiddlewareDeferral> TakeDeferral(ServerStream& stream) {
    return std::move(stream.core_->deferral_);
  }
  std::move_only_function<void(base::Result<void>)> Defer();
  // Sends `buf` as the call's last message, together with its end (OK): one operation instead of two.
  static base::Result<void> SendLast(ServerStream& stream, const google::protobuf::Message& msg) {
    grpc::ByteBuffer buf;
    if (auto r = stream.core_->codec().Marshal(msg, buf); !r) return r;
    return stream.core_->SendLast(std::move(buf));
  }

  // The queue of a call served from one, for a client call whose completions should run on the same poller
  // thread, with a count on the server that keeps the queue open while the holder uses it; none for a call
  // without a queue or one that is over.
  struct SharedQueue {
    grpc::CompletionQueue* cq = nullptr;
    std::unique_ptr<CountedCall> counted;
  };
  static std::optional<SharedQueue> ShareQueue(const ServerStream& stream) { return stream.core_->ShareQueue(); }
  std::optional<SharedQueue> ShareQueue();

  // Starts reading before anyone asks, so that the first message is likely there when the handler wants it.
  void ReadAhead();
  // For a call whose request came with it: that is the only message (none when `request` is not valid).
  void DeliverOnly(const grpc::ByteBuffer& request);

  const base::Context& Context() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }
  const std::string& Method() const { return *method_; }
  const std::string& Peer();

  base::Result<void> SendLast(grpc::ByteBuffer buf);
  base::Result<void> SetHeader(const Metadata& md, bool send_now);
  void SetTrailer(const Metadata& md);
  void Finish(grpc::Status status);
  bool Finished();

  void AddRecvHook(RecvHook hook) { recv_hooks_.push_back(std::move(hook)); }
  void AddFinishHook(FinishHook hook);

  // Reactions: completions of what the core started, on the poller thread of the call's completion queue (a
  // unary call's answer is taken at once, on the thread that sends it). Never block: they hold up every call
  // of that thread.
  void OnReadDone(bool ok) { ReadCompleted(ok); }
  void OnWriteDone(bool ok);
  void OnCancel();
  void OnDone();

 private:
  bool BeginOpLocked(bool internal) override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void EndOp() override;
  void StartReadLocked(base::MutexLock& lock) override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void StartWriteLocked(base::MutexLock& lock, bool more) override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether the call sends no more: a write failed, the call is finishing, or gRPC is done with it.
  bool SendsOverLocked() const override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return writes_over_ || finish_requested_ || reactor_ == nullptr;
  }
  base::Error EndedError() override;
  base::Error ReadEndError() override { return EndedError(); }
  std::optional<base::Context> WaitContext() const override { return ctx_; }
  std::vector<RecvHook>& RecvHooks() override { return recv_hooks_; }
  // The method as observers see it: the method itself, or `kUnknownMethod`.
  std::string_view StatsMethod() const override {
    return registered_ ? std::string_view(*method_) : kUnknownMethod;
  }

  // The requested end of the call, once no reactor start and no write is in progress; marks it issued.
  std::optional<grpc::Status> TakeDeferredFinishLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void IssueFinish(grpc::Status status);
  void ApplyHeader();

  const bool registered_;
  // Each idle call holds its core, so what every call would carry a copy of is shared or made on demand.
  const std::unique_ptr<const std::string> unknown_method_;
  const std::string* const method_;
  // The call's own context, ended by the client, the deadline or the end of the call, and its cancel.
  const std::pair<base::Context, base::CancelFunc> root_;
  base::Context ctx_;
  std::vector<RecvHook> recv_hooks_;
  // Like the hooks, touched only by the middleware's thread and then the runtime's.
  std::shared_ptr<MiddlewareDeferral> deferral_;

  CallOps* reactor_ ABSL_GUARDED_BY(mu_);
  int in_op_ ABSL_GUARDED_BY(mu_) = 0;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  bool finish_requested_ ABSL_GUARDED_BY(mu_) = false;
  bool finish_issued_ ABSL_GUARDED_BY(mu_) = false;
  // Held apart: most calls never defer their end, and an open call should not carry a status' room.
  std::unique_ptr<grpc::Status> deferred_finish_ ABSL_GUARDED_BY(mu_);
  std::vector<FinishHook> finish_hooks_ ABSL_GUARDED_BY(mu_);

  // A last message that goes out with the end of the call.
  std::optional<grpc::ByteBuffer> last_write_ ABSL_GUARDED_BY(mu_);

  // Made when a handler sets them: most calls send neither.
  std::unique_ptr<Metadata> header_ ABSL_GUARDED_BY(mu_);
  bool header_sent_ ABSL_GUARDED_BY(mu_) = false;
  std::unique_ptr<Metadata> trailer_ ABSL_GUARDED_BY(mu_);
  // Read from gRPC when first asked for, or at the end of the call at the latest: gRPC's call goes then.
  // Never replaced once set.
  std::unique_ptr<const std::string> peer_ ABSL_GUARDED_BY(mu_);
};

// Counts a call as one of its server's for as long as it lives (a request for a call counts too): a graceful
// stop waits for the calls, and closes the connections that carry none once they have gone.
class CountedCall {
 public:
  explicit CountedCall(Server::Impl& server);
  ~CountedCall();
  CountedCall(const CountedCall&) = delete;
  CountedCall& operator=(const CountedCall&) = delete;
  Server::Impl& server;
};

}  // namespace pillar::rpc
