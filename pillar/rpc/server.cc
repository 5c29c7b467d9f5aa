#include "pillar/rpc/server.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "base/memory_headroom.h"
#include "base/probe.h"
#include "base/scope_guard.h"
#include "pillar/rpc/cq_poller_internal.h"
#include "pillar/rpc/server_call_internal.h"
#include "pillar/rpc/server_cq_internal.h"
#include "pillar/rpc/server_internal.h"

namespace pillar::rpc {

namespace {

using namespace std::chrono_literals;

// Completion queues of a server, each with a poller thread. Reactions never block, so one thread carries every
// streaming call. More would only add wake-ups: the library's poller hands its turn to another waiting thread
// at every wake-up, and what one thread reads for a call of another's queue wakes that one too (a relay
// between two calls of one process measured 9 context switches and 10 futex calls per round trip with four
// pollers, 3 and none with one, and moved more bytes per second).
size_t QueueCount() { return 1; }
// Requests for new calls kept outstanding on each queue: calls that arrive together are matched at once
// rather than one per round of the poller.
constexpr int kRequestsPerQueue = 8;
// And for each unary method: each arrival asks for the next before its call runs.
constexpr int kRequestsPerUnaryMethod = 2;
// Threads waiting on the unary queue: one takes a call while another waits for the next, and a thread done
// with its call waits again unless enough do.
constexpr int kMinUnaryPollers = 1;
constexpr int kMaxUnaryPollers = 2;

std::string_view ServiceOf(std::string_view method) {
  if (method.starts_with('/')) method.remove_prefix(1);
  auto slash = method.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : method.substr(0, slash);
}

// The address a listener bound: the path of a unix socket, else the host with the port gRPC picked.
std::string BoundAddress(std::string_view address, int port) {
  if (address.starts_with("unix:")) return std::string(address.substr(5));
  auto colon = address.rfind(':');
  return std::string(address.substr(0, colon == std::string_view::npos ? address.size() : colon)) + ":" +
         std::to_string(port);
}

// The port of "host:port"; 0 for a unix socket.
int PortOf(std::string_view address) {
  if (address.starts_with("unix:")) return 0;
  auto colon = address.rfind(':');
  return colon == std::string_view::npos ? 0 : std::atoi(std::string(address.substr(colon + 1)).c_str());
}

// The unary methods, registered with gRPC under their full names. Without a handler of the library's, their
// calls are ours to request, each with its request.
class UnaryService final : public grpc::Service {
 public:
  grpc::internal::RpcServiceMethod* Add(const char* method) {
    auto* m = new grpc::internal::RpcServiceMethod(method, grpc::internal::RpcMethod::NORMAL_RPC, nullptr);
    AddMethod(m);
    return m;
  }
};

// Tells the stop that gRPC's shutdown of the server has completed.
class ShutdownTag final : public internal::CqTag {
 public:
  explicit ShutdownTag(Server::Impl& server) : server_(server) {}
  void Proceed(bool) override {
    base::MutexLock lock(&server_.calls_mu);
    done = true;
    server_.calls_changed.SignalAll();
  }
  bool done ABSL_GUARDED_BY(server_.calls_mu) = false;

 private:
  Server::Impl& server_;
};

}  // namespace

Server::Impl::Impl(ServerOptions opts)
    : options(std::move(opts)),
      codec(options.codec != nullptr ? options.codec : &ProtoCodec()),
      pool(WorkerPoolOptions{.max_threads = std::max<size_t>(options.max_handler_threads, 1),
                             .max_queued = options.max_queued_calls}),
      // The handlers they run are bounded by the worker pool's slots; the pollers come on top. Threads beyond
      // the pollers go once idle for a while: a settled server keeps only those.
      unary_threads(WorkerPoolOptions{.min_idle = 0,
                                      .eager_threads = std::max<size_t>(options.max_handler_threads, 1) + kMaxUnaryPollers,
                                      .max_threads = std::max<size_t>(options.max_handler_threads, 1) + kMaxUnaryPollers,
                                      .max_queued = kMaxUnaryPollers,
                                      .thread_name = "rpc-unary"}) {}

std::optional<Server::Impl::Inline> Server::Impl::Serve(CqServerCall& call) {
  // Refused while the process still has the memory to refuse it: taken on, it could fail an allocation where
  // nothing recovers.
  if (base::MemoryHeadroom::Process().Short()) {
    call.RefuseShortOfMemory();
    return std::nullopt;
  }
  auto* reactor = &call;
  std::string_view method = call.Method();
  auto it = handlers.find(method);
  // A registered call keeps the server's name of its method; only an unknown one needs a copy.
  std::string unknown;
  if (it == handlers.end()) unknown = method;
  auto core = std::make_shared<ServerCallCore>(
      ServerCallCore::Env{.codec = codec,
                          .stats = &options.stats,
                          .joined = &options.joined_ctx,
                          .registered = it != handlers.end()},
      ServerCallCore::Arrival{.metadata = call.ClientMetadata(), .deadline = call.Deadline()},
      it != handlers.end() ? it->first : unknown, reactor);
  reactor->Bind(core);
  if (it == handlers.end()) {
    std::string_view service = ServiceOf(method);
    bool known_service = false;
    for (const auto& [name, entry] : handlers) {
      if (ServiceOf(name) == service) {
        known_service = true;
        break;
      }
    }
    std::string text = known_service
                           ? fmt::format("unknown method {} for service {}",
                                         method.substr(method.rfind('/') + 1), service)
                           : fmt::format("unknown service {}", service);
    core->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, text));
    return std::nullopt;
  }
  if (call.Unary()) {
    core->DeliverOnly(call.TakeRequest());
    ServerStream stream = ServerCallCore::MakeStream(std::move(core));
    // The thread that received the call runs it, and another waits for the next call meanwhile: handing it to
    // a worker would cost a wake-up of that worker per call. When the pool is at its cap the call waits in its
    // queue like any other.
    if (pool.TryEnter()) {
      if (KeepUnaryPolled()) return Inline{.stream = std::move(stream), .entry = &it->second};
      pool.Leave();
    }
    PostCall(std::move(stream), it->second, 0);
    return std::nullopt;
  }
  core->ReadAhead();
  // Handed to a worker, the call would wait for that worker to wake; a server that says its middleware and
  // waiting-style handlers never block has them run here, as the call's completions will.
  if (options.waiting_calls_never_block && it->second.async_handler) {
    return Inline{.stream = ServerCallCore::MakeStream(std::move(core)), .entry = &it->second, .holds_slot = false};
  }
  // Middleware may block (a rate limiter asks Redis), and a reaction must not: everything from here on runs on
  // a worker.
  PostCall(ServerCallCore::MakeStream(std::move(core)), it->second, 0);
  return std::nullopt;
}

void Server::Impl::RunInline(Inline call) {
  RunCall(std::move(call.stream), *call.entry, 0);
  if (call.holds_slot) pool.Leave();
}

void Server::Impl::PollUnary() {
  for (;;) {
    void* tag = nullptr;
    bool ok = false;
    bool got = unary_queue->Next(&tag, &ok);
    {
      base::MutexLock lock(&unary_mu);
      --unary_polling;
      if (!got) {
        if (--unary_loops == 0) unary_changed.SignalAll();
        return;
      }
    }
    static_cast<internal::CqTag*>(tag)->Proceed(ok);
    base::MutexLock lock(&unary_mu);
    if (unary_polling >= kMaxUnaryPollers) {
      // The thread waits in the pool for the next time a poller is wanted.
      if (--unary_loops == 0) unary_changed.SignalAll();
      return;
    }
    ++unary_polling;
  }
}

bool Server::Impl::KeepUnaryPolled() {
  {
    base::MutexLock lock(&unary_mu);
    if (unary_polling >= kMinUnaryPollers) return true;
    ++unary_polling;
    ++unary_loops;
  }
  if (unary_threads.Post([this] { PollUnary(); })) return true;
  base::MutexLock lock(&unary_mu);
  --unary_polling;
  if (--unary_loops == 0) unary_changed.SignalAll();
  return false;
}

bool Server::Impl::RequestUnaryCalls() {
  unary_ops_shutdown.server = this;
  unary_ops_shutdown.functor_run = [](grpc_completion_queue_functor* f, int) {
    Impl* server = static_cast<OpsShutdown*>(f)->server;
    base::MutexLock lock(&server->unary_mu);
    server->unary_ops_shut = true;
    server->unary_changed.SignalAll();
  };
  unary_ops_shutdown.inlineable = 0;
  unary_ops = grpc_completion_queue_create_for_callback(&unary_ops_shutdown, nullptr);
  for (auto& method : unary_methods) {
    method->tag = method->registration->server_tag();
    for (int i = 0; i < kRequestsPerUnaryMethod; ++i) {
      if (!CqServerCall::RequestUnary(*this, *method)) return false;
    }
  }
  return true;
}

void Server::Impl::StopUnaryPolling() {
  if (unary_queue) {
    unary_queue->Shutdown();
    base::MutexLock lock(&unary_mu);
    unary_changed.Wait(lock, [&] { return unary_loops == 0; });
  }
  if (unary_ops != nullptr) {
    grpc_completion_queue_shutdown(unary_ops);
    {
      base::MutexLock lock(&unary_mu);
      unary_changed.Wait(lock, [&] { return unary_ops_shut; });
    }
    grpc_completion_queue_destroy(unary_ops);
    unary_ops = nullptr;
  }
}

void Server::Impl::PostCall(ServerStream stream, const Entry& entry, size_t next) {
  std::shared_ptr<std::optional<ServerStream>> held;
  try {
    // Shared so that a refused task, dropped unrun, leaves the stream here to be ended.
    held = std::make_shared<std::optional<ServerStream>>(std::move(stream));
    bool posted = pool.Post([this, held, &entry, next] {
      base::probe::Here("rpc.worker");
      ServerStream s = std::move(**held);
      held->reset();
      RunCall(std::move(s), entry, next);
    });
    if (!posted && held->has_value()) {
      (*held)->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "grpc: the server is overloaded"));
    }
  } catch (const std::bad_alloc&) {
    // Runs on a poller or a gRPC thread, where an exception would end the process: the call is refused.
    base::MemoryHeadroom::Process().MarkShort();
    if (!held) {
      ServerCallCore::RefuseIfHeld(stream);
    } else if (held->has_value()) {
      ServerCallCore::RefuseIfHeld(**held);
    }
  }
}

void Server::Impl::RunCall(ServerStream stream, const Entry& entry, size_t next) {
  try {
    RunCallSteps(stream, entry, next);
  } catch (const std::bad_alloc&) {
    // Memory ran out in a middleware or the handler: the call is refused, unless something else has it now.
    base::MemoryHeadroom::Process().MarkShort();
    ServerCallCore::RefuseIfHeld(stream);
  }
}

void Server::Impl::RunCallSteps(ServerStream& stream, const Entry& entry, size_t next) {
  for (; next < options.middleware.size(); ++next) {
    if (auto r = options.middleware[next](stream); !r) {
      stream.Finish(r);
      return;
    }
    auto deferral = ServerCallCore::TakeDeferral(stream);
    if (!deferral) continue;
    // The middleware waits without a thread: the rest of the call goes on when its wait ends, on a worker
    // of its own, or right here when it already has.
    auto ended = deferral->Park(std::move(stream), [this, &entry, next](ServerStream s, base::Result<void> r) {
      if (!r) {
        s.Finish(r);
        return;
      }
      PostCall(std::move(s), entry, next + 1);
    });
    if (!ended) return;
    stream = std::move(ended->first);
    if (!ended->second) {
      stream.Finish(ended->second);
      return;
    }
  }
  if (entry.handler) {
    base::Result<void> result = entry.handler(stream);
    stream.Finish(result);
    return;
  }
  entry.async_handler(std::move(stream));
}

base::Result<void> Server::Impl::Start(const PortListener* port) {
  {
    base::MutexLock lock(&mu);
    if (state == State::kStopping || state == State::kStopped) return base::Ok();
    if (state != State::kNew) return base::Fail("grpc: Server.Serve called more than once");
    // A stop that comes meanwhile waits for the start to finish, then stops what it started.
    state = State::kStarting;
  }
  grpc::ServerBuilder builder;
  builder.RegisterAsyncGenericService(&generic);
  for (size_t i = QueueCount(); i > 0; --i) queues.push_back(builder.AddCompletionQueue());
  auto unary = std::make_unique<UnaryService>();
  for (const auto& [name, entry] : handlers) {
    if (entry.unary) unary_methods.push_back(std::make_unique<UnaryMethod>(&name, unary->Add(name.c_str())));
  }
  if (!unary_methods.empty()) {
    builder.RegisterService(unary.get());
    unary_service = std::move(unary);
    unary_queue = builder.AddCompletionQueue();
  }
  // A second server on a taken port must fail to listen, not share the port's connections.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Our servers never compress what they send, and the compressing stage would cost every open call its state
  // (about 0.3 KB of 20 KB per idle stream). Compressed requests are still read: decompression is a stage of
  // its own. A server that wants to compress sets the argument back.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_COMPRESSION, 0);
  for (const auto& [k, v] : options.int_args) builder.AddChannelArgument(k, v);
  for (const auto& [k, v] : options.string_args) builder.AddChannelArgument(k, v);
  int selected = 0;
  if (port != nullptr) {
    std::shared_ptr<grpc::ServerCredentials> creds;
    if (port->certificate_pem.empty() && port->private_key_pem.empty()) {
      creds = grpc::InsecureServerCredentials();
    } else {
      grpc::SslServerCredentialsOptions ssl;
      ssl.pem_key_cert_pairs.push_back({port->private_key_pem, port->certificate_pem});
      creds = grpc::SslServerCredentials(ssl);
    }
    if (port->accept_from != nullptr) {
      acceptor = builder.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, creds);
      selected = PortOf(port->address);
    } else {
      builder.AddListeningPort(port->address, creds, &selected);
    }
  }
  std::unique_ptr<grpc::Server> built = builder.BuildAndStart();
  if (built) c_server = built->c_server();
  if (!built || (port != nullptr && selected == 0)) {
    built.reset();
    for (auto& q : queues) {
      q->Shutdown();
      void* tag;
      bool ok;
      // Nothing was requested on them, so nothing comes back.
      while (q->Next(&tag, &ok)) {
      }
    }
    queues.clear();
    if (unary_queue) {
      unary_queue->Shutdown();
      internal::PollQueue(unary_queue.get());
      unary_queue.reset();
    }
  }
  std::optional<base::Error> start_failure;
  if (!queues.empty() && unary_queue && !RequestUnaryCalls()) {
    start_failure = base::Error("grpc: request calls: out of memory");
  }
  for (auto& q : queues) {
    for (int i = 0; i < kRequestsPerQueue; ++i) {
      if (!CqServerCall::Request(*this, q.get()) && !start_failure) {
        start_failure = base::Error("grpc: request calls: out of memory");
      }
    }
    if (start_failure) continue;
    auto poller = internal::StartPollerThread(q.get());
    if (!poller) {
      start_failure = poller.error();
    } else {
      pollers.push_back(std::move(*poller));
    }
  }
  if (unary_queue && !start_failure && !KeepUnaryPolled()) {
    start_failure = base::Error("grpc: start a poller thread for unary calls");
  }
  if (start_failure) {
    // No call has arrived on a queue without its poller, so only refused requests come back there: this thread
    // frees them, and the started pollers free theirs, before the queues go.
    built->Shutdown(std::chrono::system_clock::now());
    built->Wait();
    for (size_t i = pollers.size(); i < queues.size(); ++i) {
      queues[i]->Shutdown();
      internal::PollQueue(queues[i].get());
    }
    bool unary_polled;
    {
      base::MutexLock lock(&unary_mu);
      unary_polled = unary_loops > 0;
    }
    if (unary_queue && !unary_polled) {
      unary_queue->Shutdown();
      internal::PollQueue(unary_queue.get());
    }
    {
      base::MutexLock lock(&calls_mu);
      calls_changed.Wait(lock, [&] { return calls == 0; });
    }
    StopUnaryPolling();
    unary_queue.reset();
    for (size_t i = 0; i < pollers.size(); ++i) queues[i]->Shutdown();
    for (auto& t : pollers) t.join();
    pollers.clear();
    built.reset();
    queues.clear();
    base::MutexLock lock(&mu);
    start_error = *start_failure;
    state = State::kStopped;
    changed.SignalAll();
    return std::unexpected(*start_error);
  }
  base::MutexLock lock(&mu);
  if (queues.empty()) {
    start_error = base::Error(port != nullptr ? fmt::format("listen on {}: cannot bind the address", port->address)
                                              : std::string("grpc: cannot start the server"));
    state = State::kStopped;
    changed.SignalAll();
    return std::unexpected(*start_error);
  }
  server = std::move(built);
  bound_port = selected;
  state = State::kRunning;
  changed.SignalAll();
  return base::Ok();
}

CountedCall::CountedCall(Server::Impl& s) : server(s) {
  base::MutexLock lock(&server.calls_mu);
  ++server.calls;
}

CountedCall::~CountedCall() {
  base::MutexLock lock(&server.calls_mu);
  if (--server.calls == 0) server.calls_changed.SignalAll();
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  Stop();
  // A `Serve` that saw the stop may still be on its way out, using the state below.
  base::MutexLock lock(&impl_->mu);
  impl_->changed.Wait(lock, [&] { return impl_->serving == 0; });
}

void Server::Stop() {
  bool running;
  ConnListener* listener;
  {
    base::MutexLock lock(&impl_->mu);
    impl_->changed.Wait(lock, [&] { return impl_->state != Impl::State::kStarting; });
    running = impl_->state == Impl::State::kRunning || impl_->state == Impl::State::kStopping;
    listener = impl_->conn_listener;
  }
  if (running) {
    if (listener != nullptr) {
      listener->Close();
      // A connection handed over once gRPC's shutdown began would be left open by it.
      base::MutexLock lock(&impl_->mu);
      impl_->changed.Wait(lock, [&] { return !impl_->accepting; });
    }
    // Cancels whatever still runs: handlers see their contexts end and return.
    impl_->server->Shutdown(std::chrono::system_clock::now());
  }
  GracefulStop();
}

void Server::Handle(std::string method, Handler handler) {
  impl_->handlers[std::move(method)] = Impl::Entry{.handler = std::move(handler)};
}

void Server::HandleUnaryCall(std::string method, Handler handler) {
  impl_->handlers[std::move(method)] = Impl::Entry{.handler = std::move(handler), .unary = true};
}

base::Result<void> Server::SendUnaryResponse(ServerStream& stream, const google::protobuf::Message& resp) {
  return ServerCallCore::SendLast(stream, resp);
}

void Server::HandleAsync(std::string method, AsyncHandler handler) {
  impl_->handlers[std::move(method)] = Impl::Entry{.async_handler = std::move(handler)};
}

base::Result<void> Server::ReadUnaryRequest(ServerStream& stream, google::protobuf::Message& req) {
  if (auto r = stream.Recv(req); !r) {
    if (base::Is(r.error(), kEOF)) {
      return std::unexpected(NewStatusError(base::StatusCode::kInternal, "grpc: the client sent no request message"));
    }
    return r;
  }
  return base::Ok();
}

base::Result<void> Server::Start() { return impl_->Start(nullptr); }

base::Result<void> Server::Serve(Listener listener) {
  {
    base::MutexLock lock(&impl_->mu);
    ++impl_->serving;
  }
  auto returned = base::ScopeGuard([this] {
    base::MutexLock lock(&impl_->mu);
    --impl_->serving;
    impl_->changed.SignalAll();
  });
  auto* port = std::get_if<PortListener>(&listener);
  if (port != nullptr && port->accept_from == nullptr) {
    if (auto r = impl_->Start(port); !r) return r;
    if (int bound = BoundPort(); bound != 0 && port->on_listening) port->on_listening(BoundAddress(port->address, bound));
  } else {
    ConnListener* conns = port != nullptr ? port->accept_from : std::get<ConnListener*>(listener);
    if (auto r = impl_->Start(port); !r) return r;
    if (port != nullptr && port->on_listening) port->on_listening(port->address);
    {
      base::MutexLock lock(&impl_->mu);
      if (impl_->state != Impl::State::kRunning) return base::Ok();
      impl_->conn_listener = conns;
      impl_->accepting = true;
    }
    base::Result<void> result = base::Ok();
    for (;;) {
      auto conn = conns->Accept();
      if (!conn) {
        base::MutexLock lock(&impl_->mu);
        // Closing the listener is how a stop ends this loop; any other failure is the serving's result.
        if (impl_->state == Impl::State::kRunning) result = std::unexpected(conn.error());
        break;
      }
      int fd = conn->Release();
      int flags = fcntl(fd, F_GETFL);
      if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      if (impl_->acceptor) {
        grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
        p.fd = fd;
        impl_->acceptor->HandleNewConnection(&p);
      } else {
        grpc::AddInsecureChannelFromFd(impl_->server.get(), fd);
      }
    }
    {
      base::MutexLock lock(&impl_->mu);
      impl_->accepting = false;
      impl_->changed.SignalAll();
    }
    if (!result) return result;
  }
  base::MutexLock lock(&impl_->mu);
  impl_->changed.Wait(lock, [&] { return impl_->state == Impl::State::kStopped; });
  return base::Ok();
}

base::Result<void> Server::WaitStarted(const base::Context& ctx) {
  auto wake = ctx.OnDone([this] {
    base::MutexLock lock(&impl_->mu);
    impl_->changed.SignalAll();
  });
  base::MutexLock lock(&impl_->mu);
  impl_->changed.Wait(lock, [&] {
    return (impl_->state != Impl::State::kNew && impl_->state != Impl::State::kStarting) || ctx.Done();
  });
  if (impl_->state == Impl::State::kNew || impl_->state == Impl::State::kStarting) {
    return std::unexpected(*ctx.Err());
  }
  if (impl_->start_error) return std::unexpected(*impl_->start_error);
  if (!impl_->server) return base::Fail("grpc: the server has been stopped");
  return base::Ok();
}

int Server::BoundPort() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->bound_port;
}

void Server::GracefulStop() {
  ConnListener* listener = nullptr;
  {
    base::MutexLock lock(&impl_->mu);
    switch (impl_->state) {
      case Impl::State::kNew:
        impl_->state = Impl::State::kStopped;
        impl_->changed.SignalAll();
        return;
      case Impl::State::kStarting:
        impl_->changed.Wait(lock, [&] { return impl_->state != Impl::State::kStarting; });
        lock.Native().unlock();
        GracefulStop();
        return;
      case Impl::State::kStopping:
        impl_->changed.Wait(lock, [&] { return impl_->state == Impl::State::kStopped; });
        return;
      case Impl::State::kStopped:
        return;
      case Impl::State::kRunning:
        impl_->state = Impl::State::kStopping;
        listener = impl_->conn_listener;
        break;
    }
  }
  if (listener != nullptr) {
    listener->Close();
    base::MutexLock lock(&impl_->mu);
    impl_->changed.Wait(lock, [&] { return !impl_->accepting; });
  }
  // gRPC's own graceful shutdown also waits for every connection to go, and a connection without calls whose
  // peer does not answer the closing ping (one that never sent a request, say) holds it for 20 s. So the
  // server waits for its calls only, then closes what connections are left.
  ShutdownTag shut(*impl_);
  grpc_server_shutdown_and_notify(impl_->c_server, impl_->queues.front()->cq(), &shut);
  bool close_connections = false;
  {
    // The requests come back refused, and the calls end once their last operations completed.
    base::MutexLock lock(&impl_->calls_mu);
    impl_->calls_changed.Wait(lock, [&] { return impl_->calls == 0 || shut.done; });
    close_connections = !shut.done;
  }
  if (close_connections) grpc_server_cancel_all_calls(impl_->c_server);
  impl_->server->Shutdown();
  impl_->server->Wait();
  {
    base::MutexLock lock(&impl_->calls_mu);
    impl_->calls_changed.Wait(lock, [&] { return impl_->calls == 0 && shut.done; });
  }
  impl_->StopUnaryPolling();
  for (auto& q : impl_->queues) q->Shutdown();
  for (auto& t : impl_->pollers) t.join();
  base::MutexLock lock(&impl_->mu);
  impl_->state = Impl::State::kStopped;
  impl_->changed.SignalAll();
}

}  // namespace pillar::rpc
