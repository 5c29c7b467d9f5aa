/*
 * Keeps named counters in a map behind one mutex and reports them in two steps: `CloneUsageData`
 * copies the counts, then `Subtract` takes those same amounts off, so an increment made in between
 * stays for the next report.
 */
#include "agent-server/internal/module/usage_metrics/usage_tracker.h"

#include <cstdio>
#include <cstdlib>

namespace agent_server::module::usage_metrics {

Counter& UsageTracker::RegisterCounter(std::string_view name) {
  base::MutexLock lock(&mu_);
  auto [it, inserted] = counters_.try_emplace(std::string(name), nullptr);
  if (!inserted) {
    // Names are fixed in the code and registered at start: a duplicate is a bug, not a run-time condition.
    std::fprintf(stderr, "counter with name %.*s already exists\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  it->second = std::make_unique<AtomicCounter>();
  return *it->second;
}

UsageData UsageTracker::CloneUsageData() const {
  UsageData data;
  base::MutexLock lock(&mu_);
  for (const auto& [name, counter] : counters_) {
    // Read once into `n`: `Inc` takes no lock, so a second read could differ from the value
    // tested.
    const int64_t n = counter->Get();
    if (n != 0) data.Counters.emplace(name, n);
  }
  return data;
}

void UsageTracker::Subtract(const UsageData& data) {
  base::MutexLock lock(&mu_);
  for (const auto& [name, n] : data.Counters) {
    auto it = counters_.find(name);
    // With 3 reported and 4 counted by now, 1 stays.
    if (it != counters_.end()) it->second->SubtractAmount(n);
  }
}

}  // namespace agent_server::module::usage_metrics
