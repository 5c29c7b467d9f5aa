#pragma once

#include <string>
#include <vector>

#include "pillar/metrics/metrics.h"

namespace pillar::monitoring {

// The standard process metrics, read from /proc/self on every collection: CPU time
// ("process_cpu_seconds_total"), open and allowed descriptors ("process_open_fds", "process_max_fds"),
// virtual and resident memory ("process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
// "process_resident_memory_bytes"), the start time ("process_start_time_seconds") and the number of threads
// ("process_threads"). A value that cannot be read is left out. Thread-safe.
class ProcessCollector final : public metrics::Collector {
 public:
  std::vector<std::string> Describe() const override;
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace pillar::monitoring
