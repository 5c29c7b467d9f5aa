#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pillar/metrics/metrics.h"
#include "pillar/rpc/stats.h"

namespace agent_server::tool::metric {

// Counts the calls in flight on a server, by method: the gauge "grpc_server_requests_in_flight" with the
// labels grpc_method and grpc_service; calls to methods the server has not registered count under
// "unknown" for both, so callers cannot make series without bound. Give it to the server's options and register it. Thread-safe.
class ServerStatsHandler : public pillar::rpc::StatsHandler, public pillar::metrics::Collector {
 public:
  ServerStatsHandler();
  void CallStarted(pillar::rpc::Side side, std::string_view method) override;
  void CallFinished(pillar::rpc::Side side, std::string_view method, const grpc::Status& status) override;
  std::vector<std::string> Describe() const override;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  prometheus::Family<prometheus::Gauge> gauge_;
};

// Counts the calls in flight on a client connection: the gauge "grpc_client_requests_in_flight" with the
// labels grpc_is_fail_fast, grpc_method, grpc_service and grpc_client_user_agent. Calls of this runtime
// never wait for a connection to become ready, so they are all fail-fast; `user_agent` is the one the
// connection sends. Thread-safe.
class ClientStatsHandler : public pillar::rpc::StatsHandler, public pillar::metrics::Collector {
 public:
  explicit ClientStatsHandler(std::string user_agent = "");
  void CallStarted(pillar::rpc::Side side, std::string_view method) override;
  void CallFinished(pillar::rpc::Side side, std::string_view method, const grpc::Status& status) override;
  std::vector<std::string> Describe() const override;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  prometheus::Gauge& Series(std::string_view method);

  const std::string user_agent_;
  prometheus::Family<prometheus::Gauge> gauge_;
};

std::shared_ptr<ServerStatsHandler> NewServerStatsHandler();
std::shared_ptr<ClientStatsHandler> NewClientStatsHandler(std::string user_agent = "");

}  // namespace agent_server::tool::metric
