#pragma once

#include <vector>

namespace pillar::metrics {
template <class Metric>
class FamilyCollector;
}  // namespace pillar::metrics
namespace prometheus {
class Gauge;
class Histogram;
}  // namespace prometheus

// The metrics of per-endpoint concurrency limiting. Nothing in the repository tools limits calls; the
// storage service observes these.
namespace repository_tools::middleware::limithandler {

// "tavrin_rate_limiting_in_progress" and "tavrin_rate_limiting_queued" (labels "system", "grpc_service",
// "grpc_method"), registered in the process-wide registry when the program starts.
pillar::metrics::FamilyCollector<prometheus::Gauge>& InProgress();
pillar::metrics::FamilyCollector<prometheus::Gauge>& Queued();

// Creates and registers "tavrin_rate_limiting_acquiring_seconds" with `buckets`. Later calls do nothing.
void EnableAcquireTimeHistogram(const std::vector<double>& buckets);
// The histogram vector once enabled, else null.
pillar::metrics::FamilyCollector<prometheus::Histogram>* AcquireTimeHistogram();
// The buckets its series are made with (`Family().Add(labels, AcquireTimeBuckets())`).
const std::vector<double>& AcquireTimeBuckets();

}  // namespace repository_tools::middleware::limithandler
