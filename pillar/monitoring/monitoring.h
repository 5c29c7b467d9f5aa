#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "pillar/httpserver/server.h"
#include "pillar/metrics/metrics.h"
#include "pillar/profiler/agent.h"

namespace prometheus {
class Collectable;
}

// A process's monitoring listener: its metrics and its profiling routes over HTTP, a build-information
// gauge, and a continuous-profiling agent when the environment asks for one.
namespace pillar::monitoring {

using profiler::AgentSettings;
using profiler::ProfilerAgent;

// The settings `Start` begins from; options change them in the order given.
struct optionsConfig {
  // Gives the listener to serve on (null: none) or an error.
  std::function<base::Result<httpserver::Listener*>()> listenerFactory =
      []() -> base::Result<httpserver::Listener*> { return nullptr; };
  std::map<std::string, std::string> buildInfoGaugeLabels;
  metrics::Registry* registerer = &metrics::DefaultRegistry();
  prometheus::Collectable* gatherer = &metrics::DefaultRegistry();
  // Reported to the profiling service.
  std::string version;
  bool continuousProfilingDisabled = false;
  bool metricsDisabled = false;
  bool pprofDisabled = false;
  std::string metricsHandlerPattern = "/metrics";
  std::string profilerCredentialsFile;
};

using Option = std::function<void(optionsConfig&)>;

// Serves on `listener`, which must outlive `Start`.
Option WithListener(httpserver::Listener& listener);
// Labels the build-information gauge with "version" and "built", and reports `version` to the profiling
// service.
Option WithBuildInformation(std::string version, std::string build_time);

// The environment variable that asks for continuous profiling: a driver name and its settings as a query,
// "stackdriver?service=name&service_version=1.0&project_id=project".
inline constexpr char kContinuousProfilingVariable[] = "VARNEL_CONTINUOUS_PROFILING";

// Starts the continuous profiler when the environment asks for it (its problems are logged as warnings on
// the standard logger and never fail `Start`), then serves "/metrics" (with "varnel_build_info" when build
// information was given, and the process metrics of /proc) and the "/debug/pprof/" routes on the listener,
// without time-outs. Returns at once when there is no listener, else only when serving fails, with that
// error. The gauge and the process metrics are registered once: a process calls `Start` once.
base::Result<void> Start(const std::vector<Option>& options);

// Replaces the agent that serves the driver "stackdriver" (default: the process's profiling agent); null
// restores the default. `agent` must outlive its use.
void SetProfilerAgentForTest(ProfilerAgent* agent);

}  // namespace pillar::monitoring
