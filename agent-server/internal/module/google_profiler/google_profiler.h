#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent-server/internal/module/modserver/modserver.h"
#include "base/error.h"

// Continuous profiling through a cloud profiling agent, when the configuration asks for it.
namespace agent_server::module::google_profiler {

inline constexpr std::string_view kModuleName = "google_profiler";

// What the profiling agent is started with.
struct AgentSettings {
  std::string Service;
  std::string ServiceVersion;
  // Lock-contention profiles; every other kind stays at the agent's default.
  bool MutexProfiling = false;
  // Empty: the agent finds the project itself.
  std::string ProjectId;
  // Empty: the agent's default credentials.
  std::string CredentialsFile;
};

// Starts a continuous-profiling agent that runs on its own for the life of the process. Thread-safe.
class ProfilerAgent {
 public:
  virtual ~ProfilerAgent() = default;
  // Returns once the agent has started, or with why it could not.
  virtual base::Result<void> Start(const AgentSettings& settings) = 0;
};

// The agent of this build: no cloud profiling agent is linked in, so starting fails with "continuous
// profiling is not supported in this build" (the server then stops, as for any failing module). The
// endpoint's "/debug/pprof/" routes profile the process on demand instead.
class UnsupportedProfilerAgent final : public ProfilerAgent {
 public:
  base::Result<void> Start(const AgentSettings& settings) override;
};

// Creates the observability section and its google_profiler section when missing; sets no value, so
// profiling stays off unless enabled.
void ApplyDefaults(::varnel::agent::ostrelcfg::ConfigurationFile& config);

// Makes the module. `Agent` (default: `UnsupportedProfilerAgent`) may be replaced before `New`; it must
// outlive the module.
class Factory final : public modserver::Factory {
 public:
  std::string_view Name() const override { return kModuleName; }
  base::Result<std::unique_ptr<modserver::Module>> New(const modserver::Config& config) override;

  ProfilerAgent* Agent = nullptr;
};

}  // namespace agent_server::module::google_profiler
