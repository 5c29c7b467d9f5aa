#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/worker_pool.h"

namespace pillar::rpc {

// The gRPC side of `Server`: unary methods are registered with gRPC as such, so that their request comes with
// the call and the response, header and status go out in one batch; every other call arrives through the one
// generic callback service and is dispatched by its method name to the registered handler.
struct Server::Impl final : public grpc::CallbackGenericService {
  struct Entry {
    rpc::Handler handler;
    rpc::AsyncHandler async_handler;
    // Served through gRPC's unary handler.
    bool unary = false;
  };
  enum class State { kNew, kStarting, kRunning, kStopping, kStopped };

  explicit Impl(ServerOptions opts);

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;
  grpc::ServerUnaryReactor* CreateUnaryReactor(grpc::CallbackServerContext* ctx, const std::string& method,
                                               const Entry& entry, const grpc::ByteBuffer& request,
                                               grpc::ByteBuffer* response);
  // Runs the middleware from the `next`-th on, then the handler; returns early when a middleware deferred.
  void RunCall(ServerStream stream, const Entry& entry, size_t next);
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
  std::unique_ptr<grpc::Server> server;

  // Last: the workers run handlers that use everything above.
  WorkerPool pool;
};

}  // namespace pillar::rpc
