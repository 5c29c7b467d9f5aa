#include "pillar/rpc/callback_queue_internal.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <memory>

namespace pillar::rpc {

void PinCallbackQueue() {
  static const bool pinned = [] {
    // Only a server with a callback service takes a reference to the queue.
    auto* service = new grpc::CallbackGenericService();
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(service);
    // Never destroyed: it and its service live as long as the process.
    static auto& server = *builder.BuildAndStart().release();
    (void)server;
    return true;
  }();
  (void)pinned;
}

}  // namespace pillar::rpc
