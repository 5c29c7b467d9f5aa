#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "pillar/metrics/metrics.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

namespace pillar::metrics {

// "pkg.Service" and "Method" of "/pkg.Service/Method"; "unknown" for both when it cannot be split.
std::pair<std::string, std::string> SplitMethodName(std::string_view full_method);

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
  // Also times every call started from now on, from its start to its end, in "grpc_<side>_handling_seconds"
  // (by service and method) with `buckets` as the upper bounds, and returns that histogram's collector for
  // the caller to register. Only the first call turns it on; later ones return null.
  std::shared_ptr<HistogramVec> EnableHandlingTimeHistogram(std::vector<double> buckets);
  std::vector<std::string> Describe() const override;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  struct Help {
    const char* started;
    const char* received;
    const char* handled;
    const char* handling;
  };
  // The series of one method, made once and shared by its calls, so that a long call holds no labels of its
  // own.
  struct Method {
    prometheus::Labels labels;
    prometheus::Counter* started;
    prometheus::Counter* received;
    // Null until the handling-time histogram is on.
    prometheus::Histogram* handling;
  };

  CallMetrics(std::string_view side, const Help& help);
  std::shared_ptr<const Method> MethodFor(std::string_view full_method);

  prometheus::Family<prometheus::Counter> started_;
  prometheus::Family<prometheus::Counter> received_;
  prometheus::Family<prometheus::Counter> handled_;
  const std::vector<std::string> names_;
  const std::string handling_name_;
  const std::string handling_help_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<const Method>, std::less<>> methods_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<HistogramVec> handling_ ABSL_GUARDED_BY(mu_);
  std::vector<double> buckets_ ABSL_GUARDED_BY(mu_);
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

// Turns on the handling-time histograms of `DefaultServerMetrics()` and `DefaultClientMetrics()` with
// `buckets` and registers them with `DefaultRegistry()`. Later calls do nothing.
void EnableDefaultHandlingTimeHistograms(const std::vector<double>& buckets);

}  // namespace pillar::metrics
