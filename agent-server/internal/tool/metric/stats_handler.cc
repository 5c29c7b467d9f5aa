/*
 * Keeps one in-flight gauge for each side of an RPC: the start hook raises the series chosen by
 * the method's labels and the finish hook lowers it again. Neither hook remembers the call, so the
 * pair balances only when each start has one finish with the same method string. Describe gives
 * the gauge's name and Collect reads its present values.
 */
#include "agent-server/internal/tool/metric/stats_handler.h"

#include "pillar/metrics/rpc_metrics.h"

namespace agent_server::tool::metric {

using ::pillar::metrics::SplitMethodName;

namespace {

constexpr char kServerGauge[] = "grpc_server_requests_in_flight";
constexpr char kClientGauge[] = "grpc_client_requests_in_flight";
constexpr char kHelp[] = "TODO";

}  // namespace

ServerStatsHandler::ServerStatsHandler() : gauge_(kServerGauge, kHelp, {}) {}

void ServerStatsHandler::CallStarted(pillar::rpc::Side, std::string_view method) {
  auto [service, name] = SplitMethodName(method);
  gauge_.Add({{"grpc_method", name}, {"grpc_service", service}}).Increment();
}

void ServerStatsHandler::CallFinished(pillar::rpc::Side, std::string_view method, const grpc::Status&) {
  auto [service, name] = SplitMethodName(method);
  // Add returns the existing series when the labels are known, so this lowers the gauge that
  // CallStarted raised. With a differing label, one series would stay at 1 and a new one would go
  // to -1.
  gauge_.Add({{"grpc_method", name}, {"grpc_service", service}}).Decrement();
}

std::vector<std::string> ServerStatsHandler::Describe() const { return {kServerGauge}; }

std::vector<prometheus::MetricFamily> ServerStatsHandler::Collect() const { return gauge_.Collect(); }

ClientStatsHandler::ClientStatsHandler(std::string user_agent)
    : user_agent_(std::move(user_agent)), gauge_(kClientGauge, kHelp, {}) {}

// Both client hooks pick their gauge here, which keeps the four labels identical for start and
// finish. The user agent is fixed at construction, so only the method varies the series.
prometheus::Gauge& ClientStatsHandler::Series(std::string_view method) {
  auto [service, name] = SplitMethodName(method);
  return gauge_.Add({{"grpc_is_fail_fast", "true"},
                     {"grpc_method", name},
                     {"grpc_service", service},
                     {"grpc_client_user_agent", user_agent_}});
}

void ClientStatsHandler::CallStarted(pillar::rpc::Side, std::string_view method) { Series(method).Increment(); }

void ClientStatsHandler::CallFinished(pillar::rpc::Side, std::string_view method, const grpc::Status&) {
  Series(method).Decrement();
}

std::vector<std::string> ClientStatsHandler::Describe() const { return {kClientGauge}; }

std::vector<prometheus::MetricFamily> ClientStatsHandler::Collect() const { return gauge_.Collect(); }

std::shared_ptr<ServerStatsHandler> NewServerStatsHandler() { return std::make_shared<ServerStatsHandler>(); }

std::shared_ptr<ClientStatsHandler> NewClientStatsHandler(std::string user_agent) {
  return std::make_shared<ClientStatsHandler>(std::move(user_agent));
}

}  // namespace agent_server::tool::metric
