#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent-server/internal/module/modserver/modserver.h"
#include "base/error.h"
#include "pillar/profiler/agent.h"

// Continuous profiling through the process's profiling agent, when the configuration asks for it.
namespace agent_server::module::google_profiler {

inline constexpr std::string_view kModuleName = "google_profiler";

using pillar::profiler::AgentSettings;
using pillar::profiler::ProfilerAgent;

// Creates the observability section and its google_profiler section when missing; sets no value, so
// profiling stays off unless enabled.
void ApplyDefaults(::varnel::agent::ostrelcfg::ConfigurationFile& config);

// Makes the module. `Agent` (default: the process's profiling agent) may be replaced before `New`; it must
// outlive the module.
class Factory final : public modserver::Factory {
 public:
  std::string_view Name() const override { return kModuleName; }
  base::Result<std::unique_ptr<modserver::Module>> New(const modserver::Config& config) override;

  ProfilerAgent* Agent = nullptr;
};

}  // namespace agent_server::module::google_profiler
