#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/worker_pool.h"

namespace pillar::rpc {

class CqServerCall;

// The gRPC side of `Server`: every call arrives on the server's completion queues as a call of gRPC's core.
// Unary methods are registered with gRPC as such, so that their request comes with the call and the response,
// header and status go out in one batch; their calls arrive on a queue of their own, whose threads each take
// one and run its handler themselves while another takes over the queue, as long as the worker pool has room
// for one more handler. Every other call arrives on the streaming queues, polled by threads of their own,
// and is dispatched by its method name to the registered handler on a worker (or on the queue's thread, for a
// waiting-style handler of a server whose waiting calls never block); its operations complete there.
struct Server::Impl final {
  struct Entry {
    rpc::Handler handler;
    rpc::AsyncHandler async_handler;
    // Registered with gRPC as a unary method.
    bool unary = false;
  };
  // A unary method as gRPC knows it.
  struct UnaryMethod {
    const std::string* name;
    const grpc::internal::RpcServiceMethod* registration;
    // gRPC's handle of the method, set once the server is built.
    void* tag = nullptr;
    // Requests for its calls that could not be made for want of memory, made again at its next arrival.
    std::atomic<int> missing = 0;
  };
  // A call to run on the thread that received it: a unary call with a slot of the worker pool's, or a
  // streaming call of a waiting-style handler on a server whose waiting calls never block, without one.
  struct Inline {
    ServerStream stream;
    const Entry* entry;
    bool holds_slot = true;
  };
  enum class State { kNew, kStarting, kRunning, kStopping, kStopped };

  explicit Impl(ServerOptions opts);

  // A call arrived: hands it to its handler. A call that the thread which received it may run itself comes
  // back, to be run (`RunInline`) once that thread is done with the arrival.
  std::optional<Inline> Serve(CqServerCall& call);
  void RunInline(Inline call);
  // The loop of a thread of the unary queue: takes calls and runs them, while at least `kMinUnaryPollers`
  // others wait for the next; ends once more than enough wait, or the queue is shut down.
  void PollUnary();
  // Before a thread of the unary queue runs a call itself: makes sure another waits on the queue meanwhile.
  // False when no thread could be had for it.
  bool KeepUnaryPolled();
  // Once the server is built: makes the queue the operations of unary calls complete on, and requests the
  // first calls of each unary method; false when there was no memory for them.
  bool RequestUnaryCalls();
  // Once no call is left: shuts the unary queues down and waits until their threads have left them.
  void StopUnaryPolling();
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
  std::vector<std::unique_ptr<UnaryMethod>> unary_methods;
  // Where unary calls arrive; made only when there are unary methods.
  std::unique_ptr<grpc::ServerCompletionQueue> unary_queue;
  // Where the operations of unary calls complete: each completion runs on the thread that completed the
  // operation, mostly the one that started it, so that the end of a call wakes no poller.
  grpc_completion_queue* unary_ops = nullptr;
  struct OpsShutdown : grpc_completion_queue_functor {
    Impl* server;
  } unary_ops_shutdown;
  bool unary_ops_shut ABSL_GUARDED_BY(unary_mu) = false;
  base::Mutex unary_mu;
  base::CondVar unary_changed;
  // Threads waiting on the unary queue, and its loops running at all (waiting or running a call).
  int unary_polling ABSL_GUARDED_BY(unary_mu) = 0;
  int unary_loops ABSL_GUARDED_BY(unary_mu) = 0;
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

  // The workers run handlers that use everything above.
  WorkerPool pool;
  // Last: the threads of the unary queue lend the pool's slots.
  WorkerPool unary_threads;
};

}  // namespace pillar::rpc
