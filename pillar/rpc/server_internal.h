#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/worker_pool.h"

namespace pillar::rpc {

class CqServerCall;

// The gRPC side of `Server`: unary methods are registered with gRPC as such (on gRPC's callback API), so that
// their request comes with the call and the response, header and status go out in one batch; every other call
// arrives on the server's completion queues as a call of gRPC's core, polled by threads of its own,
// and is dispatched by its method name to the registered handler.
struct Server::Impl final {
  struct Entry {
    rpc::Handler handler;
    rpc::AsyncHandler async_handler;
    // Served through gRPC's unary handler.
    bool unary = false;
  };
  enum class State { kNew, kStarting, kRunning, kStopping, kStopped };

  explicit Impl(ServerOptions opts);

  // A call of a method without a unary handler arrived: hands it to its handler, on the poller that saw it.
  void Serve(CqServerCall& call);
  grpc::ServerUnaryReactor* CreateUnaryReactor(grpc::CallbackServerContext* ctx, const std::string& method,
                                               const Entry& entry, const grpc::ByteBuffer& request,
                                               grpc::ByteBuffer* response);
  // Runs the middleware from the `next`-th on, then the handler; returns early when a middleware deferred.
  void RunCall(ServerStream stream, const Entry& entry, size_t next);
  // `RunCall` without its refusal of a call whose middleware or handler ran out of memory.
  void RunCallSteps(ServerStream& stream, const Entry& entry, size_t next);
  // Queues the rest of a call for a worker; a call the pool refuses ends with ResourceExhausted.
  void PostCall(ServerStream stream, const Entry& entry, size_t next);
  base::Result<void> Start(const PortListener* port);

  ServerOptions options;
  const Codec* codec;
  // Written only before the server starts; read-only afterwards.
  std::map<std::string, Entry, std::less<>> handlers;

  base::Mutex mu;
  base::CondVar changed;
  State state ABSL_GUARDED_BY(mu) = State::kNew;
  std::optional<base::Error> start_error ABSL_GUARDED_BY(mu);
  ConnListener* conn_listener ABSL_GUARDED_BY(mu) = nullptr;
  bool accepting ABSL_GUARDED_BY(mu) = false;
  int bound_port ABSL_GUARDED_BY(mu) = 0;
  // `Serve` calls that have not returned yet: the destructor waits for them.
  int serving ABSL_GUARDED_BY(mu) = 0;
  // Set once when started; the server lives until `Impl` goes, and the service of the unary methods with it.
  std::unique_ptr<grpc::Service> unary_service;
  // Never asked for calls (they are requested from gRPC's core): registered so that gRPC leaves methods
  // without a unary handler to us instead of answering them itself.
  grpc::AsyncGenericService generic;
  // Made before the server and shut down after it: gRPC hands them completions until it has stopped.
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  std::vector<std::thread> pollers;
  // Requests and calls served from the queues alive. gRPC's own shutdown does not wait for the calls (it waits
  // only for the transport to be done with them), yet each still completes operations on its queue, so the
  // queues are shut down only once every call has gone.
  base::Mutex calls_mu;
  base::CondVar calls_changed;
  int calls ABSL_GUARDED_BY(calls_mu) = 0;
  // Where the connections of a port that gRPC does not accept itself are handed to.
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
  std::unique_ptr<grpc::Server> server;
  // `server`'s core, set as soon as it is built: streaming calls are requested from it directly.
  grpc_server* c_server = nullptr;

  // Last: the workers run handlers that use everything above.
  WorkerPool pool;
};

}  // namespace pillar::rpc
