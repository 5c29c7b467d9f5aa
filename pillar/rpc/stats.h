#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

namespace pillar::rpc {

// Which side of a call an event belongs to.
enum class Side { kServer, kClient };

// What a server reports as the method of a call to a method it has not registered: callers choose those
// names freely, so observers must not keep anything per name.
inline constexpr std::string_view kUnknownMethod = "unknown";

// Observes the calls of a server or a client connection, for metrics such as the gauges of calls in flight.
// Every call that reaches the runtime gets exactly one `CallStarted` and, later, one `CallFinished`; refused
// and unknown methods included (a server reports the latter as `kUnknownMethod`). `CallFinished` comes before the caller learns the call's end (client) or the
// status is sent (server). Implementations are thread-safe and never block: events arrive on gRPC and
// worker threads. Must outlive the server or connection it is given to.
class StatsHandler {
 public:
  virtual ~StatsHandler() = default;
  virtual void CallStarted(Side side, std::string_view method) = 0;
  virtual void MessageReceived(Side /*side*/, std::string_view /*method*/) {}
  virtual void MessageSent(Side /*side*/, std::string_view /*method*/) {}
  virtual void CallFinished(Side side, std::string_view method, const grpc::Status& status) = 0;
};

}  // namespace pillar::rpc
