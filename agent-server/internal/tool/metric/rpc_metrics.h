#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent-server/internal/tool/metric/metric.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

namespace agent_server::tool::metric {

// Request counters of the calls of one side, by service and method: "grpc_<side>_started_total",
// "grpc_<side>_msg_received_total" and "grpc_<side>_handled_total" (also by "grpc_code", the status code's
// name), where the side is "server" for `pillar::rpc::ServerStream` and "client" for
// `pillar::rpc::ClientCall`. Thread-safe.
template <class Call>
class CallMetrics final : public Collector {
 public:
  CallMetrics();
  // Counts each call; the metrics must outlive the servers or connections it is given to.
  std::function<base::Result<void>(Call&)> Middleware();
  std::vector<std::string> Describe() const override;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  struct Help {
    const char* started;
    const char* received;
    const char* handled;
  };
  CallMetrics(std::string_view side, const Help& help);

  prometheus::Family<prometheus::Counter> started_;
  prometheus::Family<prometheus::Counter> received_;
  prometheus::Family<prometheus::Counter> handled_;
  const std::vector<std::string> names_;
};

using ServerMetrics = CallMetrics<pillar::rpc::ServerStream>;
using ClientMetrics = CallMetrics<pillar::rpc::ClientCall>;
template <>
ServerMetrics::CallMetrics();
template <>
ClientMetrics::CallMetrics();

// The process's counters, registered with `DefaultRegistry()` when first asked for; never destroyed.
ServerMetrics& DefaultServerMetrics();
ClientMetrics& DefaultClientMetrics();

}  // namespace agent_server::tool::metric
