#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "pillar/metrics/metrics.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

namespace agent_server::tool::metric {

// Request counters of the calls of one side, by service and method: "grpc_<side>_started_total",
// "grpc_<side>_msg_received_total" and "grpc_<side>_handled_total" (also by "grpc_code", the status code's
// name), where the side is "server" for `pillar::rpc::ServerStream` and "client" for
// `pillar::rpc::ClientCall`. Thread-safe.
template <class Call>
class CallMetrics final : public pillar::metrics::Collector {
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
  // The series of one method, made once and shared by its calls, so that a long call holds no labels of its
  // own.
  struct Method {
    prometheus::Labels labels;
    prometheus::Counter* started;
    prometheus::Counter* received;
  };

  CallMetrics(std::string_view side, const Help& help);
  std::shared_ptr<const Method> MethodFor(std::string_view full_method);

  prometheus::Family<prometheus::Counter> started_;
  prometheus::Family<prometheus::Counter> received_;
  prometheus::Family<prometheus::Counter> handled_;
  const std::vector<std::string> names_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<const Method>, std::less<>> methods_ ABSL_GUARDED_BY(mu_);
};

using ServerMetrics = CallMetrics<pillar::rpc::ServerStream>;
using ClientMetrics = CallMetrics<pillar::rpc::ClientCall>;
template <>
ServerMetrics::CallMetrics();
template <>
ClientMetrics::CallMetrics();

// The process's counters, registered with `pillar::metrics::DefaultRegistry()` when first asked for; never destroyed.
ServerMetrics& DefaultServerMetrics();
ClientMetrics& DefaultClientMetrics();

}  // namespace agent_server::tool::metric
