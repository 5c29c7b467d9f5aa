#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pillar/rpc/codec.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/raw_frame.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/stats.h"
#include "pillar/rpc/status.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace pillar::rpc {

// An outgoing call as client middleware sees it, before anything is sent. Owned by the call; used by one
// thread.
class ClientCall {
 public:
  ClientCall(base::Context ctx, std::string method);
  ~ClientCall();
  ClientCall(ClientCall&&) noexcept;
  ClientCall& operator=(ClientCall&&) noexcept;

  // The context the call runs under: its deadline, cancellation and outgoing metadata (`OutgoingMetadata`).
  const base::Context& Context() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }
  // The full method name, "/package.Service/Method".
  const std::string& Method() const { return method_; }

  // Sees every received response message; a failure fails that receive (earlier messages were delivered).
  void AddRecvHook(RecvHook hook) { recv_hooks_.push_back(std::move(hook)); }
  // Sees the call's final status once, innermost middleware first, before the caller learns it. Runs on a
  // gRPC thread for streams: never blocks, and must not use the stream.
  void AddFinishHook(FinishHook hook) { finish_hooks_.push_back(std::move(hook)); }

  std::vector<RecvHook>& recv_hooks() { return recv_hooks_; }
  std::vector<FinishHook>& finish_hooks() { return finish_hooks_; }

 private:
  base::Context ctx_;
  std::string method_;
  std::vector<RecvHook> recv_hooks_;
  std::vector<FinishHook> finish_hooks_;
};

// Runs on the caller's thread before a call starts, outermost first; it may block (a rate limiter waits),
// watching the call's context. It may replace the context (to add outgoing metadata), add hooks, or refuse the
// call by returning an error: nothing is sent, the call fails with that error, and finish hooks added by
// earlier middleware see its status.
using ClientMiddleware = std::function<base::Result<void>(ClientCall& call)>;

// Credentials attached to every call: metadata made per call. Implementations are thread-safe.
class CallCredentials {
 public:
  virtual ~CallCredentials() = default;
  virtual base::Result<Metadata> GetRequestMetadata(const base::Context& ctx, std::string_view method) const = 0;
  // When true, calls on a connection without transport security fail instead of sending the credentials.
  virtual bool RequireTransportSecurity() const = 0;
};

struct ClientOptions {
  // Outermost first.
  std::vector<ClientMiddleware> middleware;
  // Asked after the middleware, in order.
  std::vector<std::shared_ptr<const CallCredentials>> credentials;
  // Whether the connection has transport security (TLS).
  bool transport_secure = false;
  // Must outlive the connection.
  std::vector<StatsHandler*> stats;
  // Must outlive the connection; `ProtoCodec()` when null.
  const Codec* codec = nullptr;
};

struct CallOptions {
  // Overrides the connection's codec for this call (must outlive the call).
  const Codec* codec = nullptr;
  // A stream only: a server call whose completions run on the same poller thread as this stream's, so that
  // one thread drives both (a relay between them) without handing each message to another. The server's stop
  // waits for the stream as for its own calls, so it must end with that call (or sooner). Ignored for a call
  // served without a queue of its own (a unary method), and for a stream in process, whose completions run on
  // the threads that caused them.
  const ServerStream* beside = nullptr;
  // A stream only: its metadata goes out with its first message or its half-close, in one write with it,
  // instead of on its own at the start. Only for a caller that sends at once: a server that waits for the
  // call before the client sends anything never sees it.
  bool metadata_with_first_message = false;
};

class ClientStreamCore;

// The client side of one streaming call.
//
// Move-only. Destroying it cancels the call unless it is over. One receive and one send may be in flight at a
// time, from different threads. Blocking operations end when the call's context ends (the call is then
// cancelled and fails with Canceled or DeadlineExceeded and the context's text).
class ClientStream {
 public:
  ClientStream(ClientStream&&) noexcept;
  ClientStream& operator=(ClientStream&&) noexcept;
  ~ClientStream();

  const base::Context& Context() const;

  // Sends one message. Its write starts once the previous one completed, and `Send` returns without waiting for
  // it (a half-close waits for it; cancelling loses it). Fails with `kEOF` once the call is over: its outcome
  // then comes from `Recv`.
  base::Result<void> Send(const google::protobuf::Message& msg);
  base::Result<void> Send(const RawFrame& frame);
  // Half-closes the sending side. Never blocks.
  base::Result<void> CloseSend();
  // Receives the next message. Fails with `kEOF` when the server ended the call with OK, with the call's status
  // error otherwise, or with a receive hook's error.
  base::Result<void> Recv(google::protobuf::Message& msg);
  base::Result<void> Recv(RawFrame& frame);

  // The server's header metadata: blocks until it arrives, the call ends (then empty, or the call's error
  // when it failed without any header) or the call's context ends (then the context's error). Never blocks
  // once a message was received or the call ended.
  base::Result<Metadata> Header();
  // The server's trailer metadata; complete once `Recv` returned an error.
  Metadata Trailer() const;

  // Asynchronous forms; `target` must outlive `done`. The callbacks run on gRPC threads (or at once on the
  // caller's) and must not block. Sending never waits for room: with the send queue full it fails at once
  // with ResourceExhausted and queues nothing; the sender waits with `WhenSendable` (a sender that waits for
  // each `done` before the next send never sees that).
  void RecvAsync(google::protobuf::Message* target, DoneCallback done);
  void RecvAsync(RawFrame* target, DoneCallback done);
  void SendAsync(const google::protobuf::Message& msg, DoneCallback done);
  void SendAsync(RawFrame frame, DoneCallback done);
  // Runs `done` once the send queue has room (at once when it has), or with `kEOF` once sending is over.
  void WhenSendable(DoneCallback done);
  // Runs `done` with what `Header` returns, once that no longer blocks.
  void HeaderAsync(std::move_only_function<void(base::Result<Metadata>)> done);

  // Cancels the call.
  void Cancel();

 private:
  friend class ClientStreamCore;
  explicit ClientStream(std::shared_ptr<ClientStreamCore> core);
  std::shared_ptr<ClientStreamCore> core_;
};

// A client connection: calls by full method name with the connection's middleware and credentials.
// Cheap to copy (copies share the channel); thread-safe.
class ClientConn {
 public:
  struct Impl;
  explicit ClientConn(std::shared_ptr<Impl> impl);

  // A unary call.
  base::Result<void> Invoke(const base::Context& ctx, std::string_view method, const google::protobuf::Message& req,
                            google::protobuf::Message& resp, CallOptions opts = {}) const;
  base::Result<void> Invoke(const base::Context& ctx, std::string_view method, const RawFrame& req, RawFrame& resp,
                            CallOptions opts = {}) const;
  // Opens a streaming call (both directions; a server-streaming method is one where the client sends one
  // message and half-closes).
  base::Result<ClientStream> NewStream(const base::Context& ctx, std::string_view method,
                                       CallOptions opts = {}) const;
  // Waits until the connection can carry calls, as a call that does not wait for readiness does at its
  // start: fails with Unavailable once connecting failed, or with the context's error. Not for connections
  // over a socket handed in (`NewClientConnFromFd`), whose state the library does not track.
  base::Result<void> WaitForConnection(const base::Context& ctx) const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pillar::rpc
