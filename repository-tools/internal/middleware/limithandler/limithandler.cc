/*
 * Holds the process-wide metric families for per-endpoint limiting: two gauges built during static
 * initialization, and a latency histogram that exists only after a one-time enable call.
 * File-level shared pointers keep the families alive, so the accessors can hand out plain
 * references and a raw pointer.
 */
#include "repository-tools/internal/middleware/limithandler/limithandler.h"

#include <memory>
#include <mutex>

#include "pillar/metrics/metrics.h"

namespace repository_tools::middleware::limithandler {

namespace {

using pillar::metrics::GaugeVec;
using pillar::metrics::HistogramVec;

std::shared_ptr<GaugeVec> RegisteredGauge(std::string name, std::string help) {
  // The registry shares ownership with the caller, hence a shared pointer. The registration result
  // is dropped, so the gauge is returned either way.
  auto g = std::make_shared<GaugeVec>(std::move(name), std::move(help));
  (void)pillar::metrics::DefaultRegistry().Register(g);
  return g;
}

const std::shared_ptr<GaugeVec> kInProgress = RegisteredGauge(
    "tavrin_rate_limiting_in_progress",
    "Gauge of number of number of concurrent invocations currently in progress for this endpoint");
const std::shared_ptr<GaugeVec> kQueued = RegisteredGauge(
    "tavrin_rate_limiting_queued", "Gauge of number of number of invocations currently queued for this endpoint");

std::once_flag acquire_once;
std::shared_ptr<HistogramVec> acquire_histogram;
std::vector<double> acquire_buckets;

}  // namespace

GaugeVec& InProgress() { return *kInProgress; }
GaugeVec& Queued() { return *kQueued; }

void EnableAcquireTimeHistogram(const std::vector<double>& buckets) {
  std::call_once(acquire_once, [&] {
    auto h = std::make_shared<HistogramVec>(
        "tavrin_rate_limiting_acquiring_seconds",
        "Histogram of lock acquisition latency (seconds) for endpoint rate limiting");
    (void)pillar::metrics::DefaultRegistry().Register(h);
    // Histogram and buckets are stored in the same one-time step, so both come from the first
    // caller.
    acquire_histogram = h;
    acquire_buckets = buckets;
  });
}

HistogramVec* AcquireTimeHistogram() { return acquire_histogram.get(); }

const std::vector<double>& AcquireTimeBuckets() { return acquire_buckets; }

}  // namespace repository_tools::middleware::limithandler
