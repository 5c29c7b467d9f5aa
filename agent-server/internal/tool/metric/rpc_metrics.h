#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent-server/internal/tool/metric/metric.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

namespace agent_server::tool::metric {

// Request counters of a server's calls by service and method: "grpc_server_started_total",
// "grpc_server_msg_received_total" and "grpc_server_handled_total" (also by "grpc_code", the status code's
// name). Thread-safe.
class ServerMetrics final : public Collector {
 public:
  ServerMetrics();
  // Counts each call; the metrics must outlive the servers it is given to.
  pillar::rpc::ServerMiddleware Middleware();
  std::vector<std::string> Describe() const override;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  prometheus::Family<prometheus::Counter> started_;
  prometheus::Family<prometheus::Counter> received_;
  prometheus::Family<prometheus::Counter> handled_;
};

// The same counters of a client connection's calls: "grpc_client_started_total",
// "grpc_client_msg_received_total" and "grpc_client_handled_total". Thread-safe.
class ClientMetrics final : public Collector {
 public:
  ClientMetrics();
  pillar::rpc::ClientMiddleware Middleware();
  std::vector<std::string> Describe() const override;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  prometheus::Family<prometheus::Counter> started_;
  prometheus::Family<prometheus::Counter> received_;
  prometheus::Family<prometheus::Counter> handled_;
};

// The process's counters, registered with `DefaultRegistry()` when first asked for; never destroyed.
ServerMetrics& DefaultServerMetrics();
ClientMetrics& DefaultClientMetrics();

}  // namespace agent_server::tool::metric
