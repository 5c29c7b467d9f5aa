/*
 * Switches on the RPC handling-time and limit-handler histograms with one shared list of bucket
 * bounds, after logging that list.
 */
#include <string>

#include "pillar/metrics/rpc_metrics.h"
#include "pillar/log/standard_logger.h"
#include "repository-tools/internal/middleware/limithandler/limithandler.h"
#include "repository-tools/internal/tavrin/config/config.h"

namespace repository_tools::tavrin::config {

void PrometheusConfig::Configure() const {
  if (grpc_latency_buckets.empty()) return;
  std::string list = "[";
  for (size_t i = 0; i < grpc_latency_buckets.size(); ++i) {
    if (i > 0) list += ' ';
    // `std::to_string` writes six decimals, so the padding is cut: 0.5 goes from "0.500000" to
    // "0.5", and 10 from "10.000000" to "10.", which then loses its point.
    std::string v = std::to_string(grpc_latency_buckets[i]);
    v.erase(v.find_last_not_of('0') + 1);
    if (!v.empty() && v.back() == '.') v.pop_back();
    list += v;
  }
  list += "]";
  pillar::log::StandardLogger().Get().Info("grpc prometheus histograms enabled",
                                          {pillar::log::Field::String("latencies", list)});
  pillar::metrics::EnableDefaultHandlingTimeHistograms(grpc_latency_buckets);
  middleware::limithandler::EnableAcquireTimeHistogram(grpc_latency_buckets);
}

}  // namespace repository_tools::tavrin::config
