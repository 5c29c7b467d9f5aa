#pragma once

#include <string>

#include "base/error.h"

namespace pillar::monitoring {

// What a continuous-profiling agent is started with.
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
// profiling is not supported in this build". The "/debug/pprof/" routes profile the process on demand
// instead.
class UnsupportedProfilerAgent final : public ProfilerAgent {
 public:
  base::Result<void> Start(const AgentSettings& settings) override;
};

}  // namespace pillar::monitoring
