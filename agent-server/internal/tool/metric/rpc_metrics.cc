#include "agent-server/internal/tool/metric/rpc_metrics.h"

#include <grpcpp/support/status.h>

#include <utility>

#include "agent-server/internal/tool/metric/stats_handler.h"

namespace agent_server::tool::metric {

namespace {

prometheus::Labels MethodLabels(std::string_view full_method) {
  auto [service, method] = SplitMethodName(full_method);
  return {{"grpc_service", std::move(service)}, {"grpc_method", std::move(method)}};
}

prometheus::Labels WithCode(prometheus::Labels labels, const grpc::Status& status) {
  labels.emplace("grpc_code", std::string(base::StatusCodeName(static_cast<base::StatusCode>(status.error_code()))));
  return labels;
}

std::vector<prometheus::MetricFamily> CollectAll(
    std::initializer_list<const prometheus::Family<prometheus::Counter>*> families) {
  std::vector<prometheus::MetricFamily> out;
  for (const auto* f : families) {
    for (auto& m : f->Collect()) out.push_back(std::move(m));
  }
  return out;
}

template <class T>
T& Registered(T* metrics) {
  // The names are fixed and registered once, so registration cannot collide with itself.
  (void)DefaultRegistry().Register(std::shared_ptr<T>(metrics, [](T*) {}));
  return *metrics;
}

}  // namespace

ServerMetrics::ServerMetrics()
    : started_("grpc_server_started_total", "Total number of RPCs started on the server.", {}),
      received_("grpc_server_msg_received_total", "Total number of RPC stream messages received on the server.", {}),
      handled_("grpc_server_handled_total",
               "Total number of RPCs completed on the server, regardless of success or failure.", {}) {}

pillar::rpc::ServerMiddleware ServerMetrics::Middleware() {
  return [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    prometheus::Labels labels = MethodLabels(stream.Method());
    started_.Add(labels).Increment();
    prometheus::Counter& received = received_.Add(labels);
    stream.AddRecvHook([&received](const google::protobuf::Message&) -> base::Result<void> {
      received.Increment();
      return base::Ok();
    });
    stream.AddFinishHook([this, labels](const grpc::Status& status) { handled_.Add(WithCode(labels, status)).Increment(); });
    return base::Ok();
  };
}

std::vector<std::string> ServerMetrics::Describe() const {
  return {"grpc_server_started_total", "grpc_server_msg_received_total", "grpc_server_handled_total"};
}

std::vector<prometheus::MetricFamily> ServerMetrics::Collect() const {
  return CollectAll({&started_, &received_, &handled_});
}

ClientMetrics::ClientMetrics()
    : started_("grpc_client_started_total", "Total number of RPCs started on the client.", {}),
      received_("grpc_client_msg_received_total", "Total number of RPC stream messages received by the client.", {}),
      handled_("grpc_client_handled_total",
               "Total number of RPCs completed by the client, regardless of success or failure.", {}) {}

pillar::rpc::ClientMiddleware ClientMetrics::Middleware() {
  return [this](pillar::rpc::ClientCall& call) -> base::Result<void> {
    prometheus::Labels labels = MethodLabels(call.Method());
    started_.Add(labels).Increment();
    prometheus::Counter& received = received_.Add(labels);
    call.AddRecvHook([&received](const google::protobuf::Message&) -> base::Result<void> {
      received.Increment();
      return base::Ok();
    });
    call.AddFinishHook([this, labels](const grpc::Status& status) { handled_.Add(WithCode(labels, status)).Increment(); });
    return base::Ok();
  };
}

std::vector<std::string> ClientMetrics::Describe() const {
  return {"grpc_client_started_total", "grpc_client_msg_received_total", "grpc_client_handled_total"};
}

std::vector<prometheus::MetricFamily> ClientMetrics::Collect() const {
  return CollectAll({&started_, &received_, &handled_});
}

ServerMetrics& DefaultServerMetrics() {
  static ServerMetrics& m = Registered(new ServerMetrics());
  return m;
}

ClientMetrics& DefaultClientMetrics() {
  static ClientMetrics& m = Registered(new ClientMetrics());
  return m;
}

}  // namespace agent_server::tool::metric
