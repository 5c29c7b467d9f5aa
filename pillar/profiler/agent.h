#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "pillar/httpclient/http.h"
#include "pillar/log/logger.h"

// A continuous-profiling agent: it asks the profiling service which profile to take next, takes it in
// this process, uploads it, and starts over, for the life of the process.
namespace pillar::profiler {

// The profiling service's address, when not the public one (private endpoints, tests).
inline constexpr char kServiceAddressVariable[] = "VARNEL_PROFILER_ADDRESS";
inline constexpr char kDefaultServiceAddress[] = "https://cloudprofiler.googleapis.com";

// What an agent is started with.
struct AgentSettings {
  // The name the service shows the profiles under; required.
  std::string Service;
  std::string ServiceVersion;
  // Lock-contention profiles besides CPU and heap profiles.
  bool MutexProfiling = false;
  // Empty: the project of the credentials, else of the instance's metadata server.
  std::string ProjectId;
  // A service-account key file; empty: the default credentials.
  std::string CredentialsFile;
  // Where the agent reports its problems once it runs.
  log::Logger Log = log::Logger::Nop();
};

// Starts a continuous-profiling agent that runs on its own tasks. Thread-safe.
class ProfilerAgent {
 public:
  virtual ~ProfilerAgent() = default;
  // Returns once the agent has started, or with why it could not: no credentials, no project. Never waits
  // for the service itself.
  virtual base::Result<void> Start(const AgentSettings& settings) = 0;
};

struct AgentOptions {
  // Waits after a failed exchange with the service, doubled after each failure up to the maximum.
  std::chrono::nanoseconds initial_backoff = std::chrono::minutes(1);
  std::chrono::nanoseconds max_backoff = std::chrono::hours(1);
  // Null: the process's HTTP client.
  std::shared_ptr<httpclient::RoundTripperInterface> transport;
};

// An agent that can be started once; destroying it stops it and waits for its task.
std::unique_ptr<ProfilerAgent> NewAgent(AgentOptions options = {});

// The process's agent, which is never stopped.
ProfilerAgent& ProcessAgent();

}  // namespace pillar::profiler
