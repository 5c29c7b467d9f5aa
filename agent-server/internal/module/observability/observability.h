#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent-server/internal/module/modserver/modserver.h"
#include "base/context.h"
#include "base/error.h"
#include "pillar/errortracking/errortracking.h"
#include "pillar/httpserver/server.h"
#include "pillar/log/logger.h"

namespace prometheus {
class Collectable;
}

// The observability endpoint: metrics in the Prometheus text format, liveness and readiness probes, and
// the process's profiles.
namespace agent_server::module::observability {

inline constexpr std::string_view kModuleName = "observability";

// A health check: success means healthy. Called on the request's task; may block until `ctx` ends.
using Probe = std::function<base::Result<void>(const base::Context& ctx)>;

// Always healthy.
base::Result<void> NoopProbe(const base::Context& ctx);

// Readiness through a Redis PING: fails with "redis: <cause>" while Redis does not answer.
Probe NewRedisReadinessProbe(std::function<base::Result<void>(const base::Context& ctx)> ping);

// Creates the observability section and its listen, prometheus, tracing, sentry, logging, liveness and
// readiness sections when missing, and fills the listen address ("127.0.0.1:8151") and the three route
// paths ("/metrics", "/liveness", "/readiness") when empty. Runs first among the modules' defaulters.
void ApplyDefaults(::varnel::agent::ostrelcfg::ConfigurationFile& config);

// How long the metrics route may take before it answers 503 instead.
inline constexpr std::chrono::seconds kPrometheusTimeout{15};

// The endpoint's HTTP side. Every route sets "Server" to `Name`; a path no route serves gets the plain
// 404. `Tracker`, `Gatherer`, `Registerer` and `Listener` must outlive `Run`.
struct MetricServer {
  pillar::errortracking::Tracker& Tracker;
  pillar::log::Logger Log;
  std::string Name;
  pillar::httpserver::Listener& Listener;
  std::string PrometheusUrlPath;
  std::string LivenessProbeUrlPath;
  std::string ReadinessProbeUrlPath;
  // The source of every exposed metric.
  prometheus::Collectable& Gatherer;
  // Where the metrics route's own metrics are registered, for as long as `Run` runs.
  pillar::metrics::Registry& Registerer;
  Probe LivenessProbe;
  Probe ReadinessProbe;

  // Serves until `ctx` ends, then gives requests in flight 15 s to finish before closing. Success after
  // such a stop; otherwise the serving error (or the failure to register the route's metrics).
  base::Result<void> Run(const base::Context& ctx);
};

// Makes the module. The composition root fills the fields before `New`: the gatherer (default: the
// process's registry) and the two probes (default: `NoopProbe`).
class Factory final : public modserver::Factory {
 public:
  std::string_view Name() const override { return kModuleName; }
  base::Result<std::unique_ptr<modserver::Module>> New(const modserver::Config& config) override;

  prometheus::Collectable* Gatherer = nullptr;
  Probe LivenessProbe = NoopProbe;
  Probe ReadinessProbe = NoopProbe;
};

}  // namespace agent_server::module::observability
