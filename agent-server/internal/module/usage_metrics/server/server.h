#pragma once

#include <memory>
#include <string_view>

#include "agent-server/internal/module/modserver/modserver.h"
#include "agent-server/internal/module/usage_metrics/usage_tracker.h"

// Reports the usage counters to the web application once per period, and takes away what was accepted.
namespace agent_server::module::usage_metrics::server {

inline constexpr std::string_view kModuleName = "usage_metrics";
inline constexpr char kUsageMetricsApiPath[] = "/api/v4/internal/kubernetes/usage_metrics";

// Creates the observability section when missing and sets `usage_reporting_period` to 60 s when unset; an
// explicit 0 s stays (and turns reporting off).
void ApplyDefaults(::varnel::agent::ostrelcfg::ConfigurationFile& config);

// Makes the module. The composition root sets `UsageTracker` (the usage counters) before `New`; it must
// outlive the module.
class Factory final : public modserver::Factory {
 public:
  std::string_view Name() const override { return kModuleName; }
  base::Result<std::unique_ptr<modserver::Module>> New(const modserver::Config& config) override;

  UsageTrackerCollector* UsageTracker = nullptr;
};

}  // namespace agent_server::module::usage_metrics::server
