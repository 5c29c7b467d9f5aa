#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/scoped_fd.h"
#include "pillar/rpc/codec.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/raw_frame.h"
#include "pillar/rpc/stats.h"
#include "pillar/rpc/status.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace pillar::rpc {

class ServerCallCore;
class Server;

// Sees every message a stream receives, after decoding and before the receiver gets it. A failure makes that
// receive fail with the hook's error. Runs on the receiving thread, which may be a gRPC thread: never blocks.
using RecvHook = std::function<base::Result<void>(const google::protobuf::Message& msg)>;
// Sees the status a call ends with, once. Runs on the thread that ends the call, which may be a gRPC thread:
// never blocks. Owns what it captures until the call ends.
using FinishHook = std::move_only_function<void(const grpc::Status& status)>;
// Completion of an asynchronous stream operation. Runs on a gRPC thread, or on the caller's thread before the
// operation's start returns when the result is known at once: never blocks, and must not assume either.
using DoneCallback = std::move_only_function<void(base::Result<void> result)>;

// The server side of one call, unary or streaming: its context, its messages, its header and trailer and
// its end. Unary calls are one-message streams.
//
// A handle on the call; move-only. The blocking handler style gets a reference for the handler's run, and the
// runtime ends the call with the handler's result. The waiting style gets the handle itself and must end the
// call with `Finish` (a handle destroyed before that ends the call with Internal).
//
// Thread-safety: `SetContext` and the hook registrations belong to the middleware, before the handler runs.
// After that, one receive (blocking or not) and one send may be in flight at a time, from any threads;
// `Finish` may be called from any thread, also while a receive or send is pending, and at most the first
// call counts. The context, method and metadata accessors are safe to call concurrently.
//
// Blocking operations end when the operation completes, the call ends, or the stream's context ends (then
// they fail with the context's error carrying the matching status code); a pending read or write stays in
// flight and the next operation of its kind takes it over.
class ServerStream {
 public:
  ServerStream(ServerStream&&) noexcept;
  ServerStream& operator=(ServerStream&&) noexcept;
  ~ServerStream();

  // The call's context: ends when the client cancels, the deadline passes or the call ends. Middleware may
  // replace it with a child or a context that also ends for other reasons.
  const base::Context& Context() const;
  void SetContext(base::Context ctx);

  // The full method name, "/package.Service/Method".
  const std::string& Method() const;
  // The client's address as the transport names it ("ipv4:127.0.0.1:40000").
  const std::string& Peer() const;

  // Receives the next message. Fails with `kEOF` when the client finished sending; with Canceled when the
  // client went away; with the codec's or a receive hook's error when the message is refused.
  base::Result<void> Recv(google::protobuf::Message& msg);
  base::Result<void> Recv(RawFrame& frame);
  // Sends one message. Its write starts once the previous one completed (flow control may hold that), and
  // `Send` returns without waiting for it; a failed write shows at the next send. The call's end is sent
  // after the last write completed.
  base::Result<void> Send(const google::protobuf::Message& msg);
  base::Result<void> Send(const RawFrame& frame);

  // Asynchronous forms: `target` must stay alive until `done` runs. Holding no thread while waiting is the
  // point of these: parked streams and relays between calls are built on them. Sending queues like `Send`
  // (`done` runs once the message's write completed), but it never waits for room: with the queue full it
  // fails at once with ResourceExhausted and queues nothing, and the sender waits with `WhenSendable`. A
  // sender that waits for each `done` before the next send never sees that.
  void RecvAsync(google::protobuf::Message* target, DoneCallback done);
  void RecvAsync(RawFrame* target, DoneCallback done);
  void SendAsync(const google::protobuf::Message& msg, DoneCallback done);
  void SendAsync(RawFrame frame, DoneCallback done);
  // Runs `done` once the send queue has room for another message (at once when it has), or with the reason
  // when the call can no longer send.
  void WhenSendable(DoneCallback done);

  // Header metadata, sent before the first message or with the end of the call. `SetHeader` adds to it;
  // `SendHeader` adds and sends it now. Both fail once the header was sent.
  base::Result<void> SetHeader(const Metadata& md);
  base::Result<void> SendHeader(const Metadata& md);
  // Adds trailer metadata, sent with the end of the call.
  void SetTrailer(const Metadata& md);

  // Ends the call. The first call counts; later ones do nothing. Never blocks.
  void Finish(const grpc::Status& status);
  void Finish(const base::Result<void>& result);
  bool Finished() const;

  // Middleware only: hooks run in the order added.
  void AddRecvHook(RecvHook hook);
  // Middleware only: hooks run in reverse order of adding, like returns through nested wrappers, so the
  // outermost middleware sees the call's end last.
  void AddFinishHook(FinishHook hook);

  // Middleware only, for middleware that waits (a limiter waiting for its turn): the call goes on only once
  // the returned function is called, and no thread is held meanwhile. The middleware returns success at
  // once; whoever ends the wait calls the function once, from any thread (also before the middleware
  // returned): success runs the next middleware and the handler on a worker, an error refuses the call.
  // Dropping the function uncalled ends the call with Internal.
  std::move_only_function<void(base::Result<void>)> DeferMiddleware();

 private:
  friend class ServerCallCore;
  explicit ServerStream(std::shared_ptr<ServerCallCore> core);
  std::shared_ptr<ServerCallCore> core_;
};

// Runs once per call, before the handler, outermost first, on a worker thread: it may block, watching the
// stream's context (unless the server's options say that its waiting calls never block). It may replace the
// stream's context, add hooks, or refuse the call by returning an error: the call then ends with that error's
// status (`ToGrpcStatus`) and neither later middleware nor the handler runs. Finish hooks added by earlier
// middleware still see that status.
using ServerMiddleware = std::function<base::Result<void>(ServerStream& stream)>;

// The blocking handler style: straight-line code on a worker thread that receives, sends and returns the
// call's outcome. The call ends with the result when the handler returns (unless it already ended).
using Handler = std::function<base::Result<void>(ServerStream& stream)>;
// The waiting style: runs on a worker thread like `Handler` (on the thread that received the call when the
// server's options say that it never blocks), and returns as soon as it handed the stream to whatever will
// finish it (a registry that parks it, a relay between calls). No thread is held meanwhile. Whoever holds the
// stream must finish it, at the latest when its context ends.
using AsyncHandler = std::function<void(ServerStream stream)>;

// A source of connected sockets for a server, such as an in-memory listener or a WebSocket tunnel listener.
// Thread-safe: `Close` may be called while `Accept` waits.
class ConnListener {
 public:
  virtual ~ConnListener() = default;
  // Blocks until a connection arrives; fails once the listener is closed. The descriptor must be a connected,
  // non-blocking stream socket.
  virtual base::Result<base::ScopedFd> Accept() = 0;
  virtual void Close() = 0;
};

// A port that gRPC binds: "host:port" (port 0 picks a free one) or "unix:/path".
struct PortListener {
  std::string address;
  // PEM certificate chain and private key; plain text when empty.
  std::string certificate_pem;
  std::string private_key_pem;
  // Told the bound address ("127.0.0.1:40123", or the socket path) once bound (calls may already arrive).
  std::function<void(const std::string& bound_address)> on_listening;
  // When set, gRPC binds nothing: the connections come from here, already bound to `address` by the caller,
  // and are served as the port's own (transport security, the handshake deadline, the peer's address). The
  // listener may refuse connections before they get here, which gRPC's own port cannot be told to do.
  // Must outlive the server's `Serve`.
  ConnListener* accept_from = nullptr;
};

// Where a server takes its connections from. A `ConnListener` must outlive the server's `Serve`.
using Listener = std::variant<PortListener, ConnListener*>;

struct ServerOptions {
  // Outermost first.
  std::vector<ServerMiddleware> middleware;
  // Threads running middleware and handlers (a unary call's own thread counts as one while it runs the call):
  // at most this many; calls beyond wait in a queue, and when `max_queued_calls` wait already a new call is
  // refused with ResourceExhausted. Waiting-style handlers and deferred middleware hold no worker while they
  // wait.
  size_t max_handler_threads = 256;
  size_t max_queued_calls = 16384;
  // Every middleware and every waiting-style handler of this server returns without blocking (no Redis, no
  // blocking receive or send, no wait for another call): a streaming call of a waiting-style handler then
  // runs them on the thread that received it, as its completions run, instead of waking a worker for them.
  // Blocking handlers and unary methods are served as without it, and so is whatever follows a deferred
  // middleware's wait.
  bool waiting_calls_never_block = false;
  // The completions of the server's streaming calls run on the thread that caused them, once that thread is
  // back in its poller's loop, as those of in-process client streams do, instead of waking the server's
  // poller: for a server reached in process (`InProcessConn`), where a message relayed between two calls then
  // goes on without a thread hand-off. Completions caused by any other thread (a blocking handler's, or the
  // network's, for a server also reached from there) go to the process's completion threads.
  bool inline_completions = false;
  // Must outlive the server.
  std::vector<StatsHandler*> stats;
  // Must outlive the server; `ProtoCodec()` when null.
  const Codec* codec = nullptr;
  // gRPC channel arguments (keep-alive, connection age, message sizes).
  std::vector<std::pair<std::string, int>> int_args;
  std::vector<std::pair<std::string, std::string>> string_args;
  // A context whose end ends every call's context too, with its error and cause (the servers' shutdown):
  // middleware and handlers see it from the start of the call. Joining here rather than in a middleware
  // costs a call no cancellation state of its own for the join.
  base::Context joined_ctx = base::Context::Background();
};

// A gRPC server: handlers by full method name, the middleware chain, and serving on one listener.
//
// Register every method before serving. Calls to other methods end with Unimplemented. Thread-safe after
// registration. `Serve` blocks until the server stops; `GracefulStop` stops it: no new calls, and it waits
// until every call ended (so whoever holds a waiting-style stream must finish it when its context ends).
// Blocking handlers run on worker threads the server owns, made on demand up to a cap and reused; a unary
// call's handler runs on the thread that received the call (another takes over receiving meanwhile), within
// the same cap. The completions of its calls run on a few threads of its own, one per completion queue, while
// it serves. The destructor stops the server (as `Stop` does), waits for `Serve` to return and joins them all.
class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Handle(std::string method, Handler handler);
  void HandleAsync(std::string method, AsyncHandler handler);

  // A unary method with a blocking handler that reads the request and fills the response.
  template <class Req, class Resp>
  void HandleUnary(std::string method,
                   std::function<base::Result<void>(const base::Context& ctx, const Req& req, Resp& resp)> fn) {
    HandleUnaryCall(std::move(method), [fn = std::move(fn)](ServerStream& stream) -> base::Result<void> {
      Req req;
      if (auto r = ReadUnaryRequest(stream, req); !r) return r;
      Resp resp;
      if (auto r = fn(stream.Context(), req, resp); !r) return r;
      return SendUnaryResponse(stream, resp);
    });
  }

  // Starts serving on `listener` and blocks until the server stopped. Success after `GracefulStop`, also when
  // the server was stopped before it started; the listener's failure otherwise.
  base::Result<void> Serve(Listener listener);
  // Starts the server without a listener, for in-process connections only.
  base::Result<void> Start();
  // Blocks until the server has started (or failed to) or `ctx` ended.
  base::Result<void> WaitStarted(const base::Context& ctx);
  // The port gRPC bound for a `PortListener` (useful with port 0); 0 before that.
  int BoundPort() const;

  // No new calls; waits for the calls in progress to end. Safe to call at any time, more than once.
  void GracefulStop();
  // No new calls, and the calls in progress are cancelled (their contexts end); waits for them to end.
  void Stop();

  // For in-process connections (`InProcessChannel` in channel.h).
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  static base::Result<void> ReadUnaryRequest(ServerStream& stream, google::protobuf::Message& req);
  // The response goes out together with the call's end.
  static base::Result<void> SendUnaryResponse(ServerStream& stream, const google::protobuf::Message& resp);
  // A blocking handler for a unary method: gRPC delivers the request with the call, so the handler never
  // waits for it on a worker, and the response goes out with the call's end in one batch.
  void HandleUnaryCall(std::string method, Handler handler);

  std::unique_ptr<Impl> impl_;
};

}  // namespace pillar::rpc
