#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "agent-server/cmd/ostrel/ostrelapp/app.h"
#include "base/context.h"
#include "base/error.h"
#include "pillar/log/logger.h"

namespace agent_server::module::agent_tracker {
class Tracker;
}  // namespace agent_server::module::agent_tracker
namespace agent_server::module::modserver {
class Factory;
}  // namespace agent_server::module::modserver
namespace agent_server::module::reverse_tunnel::tunnel {
class TunnelHandler;
}  // namespace agent_server::module::reverse_tunnel::tunnel
namespace agent_server::module::usage_metrics {
class UsageTracker;
}  // namespace agent_server::module::usage_metrics
namespace pillar::metrics {
class Registry;
}  // namespace pillar::metrics
namespace pillar::profiler {
class ProfilerAgent;
}  // namespace pillar::profiler

namespace agent_server::cmd::ostrel::ostrelapp {

// What the composition root gives the module factories; each must outlive the modules.
struct ModuleFactoryInputs {
  pillar::metrics::Registry* gatherer = nullptr;
  std::function<base::Result<void>(const base::Context& ctx)> readiness_probe;
  // Null: the process's profiling agent.
  pillar::profiler::ProfilerAgent* profiler_agent = nullptr;
  module::agent_tracker::Tracker* agent_tracker = nullptr;
  module::usage_metrics::UsageTracker* usage_tracker = nullptr;
  module::reverse_tunnel::tunnel::TunnelHandler* tunnel_handler = nullptr;
};

// The nine module factories, in the order their modules are built and run.
std::vector<std::unique_ptr<module::modserver::Factory>> NewModuleFactories(const ModuleFactoryInputs& in);

// The composition root: builds every long-lived object of the server from the completed configuration,
// runs the server in four stages (trackers; agent tracker and tunnel registry; modules; servers), and
// releases what it built in reverse order once the stages stopped.
class ConfiguredApp {
 public:
  ConfiguredApp(pillar::log::Logger log, std::shared_ptr<const ConfigurationFile> configuration);
  [[nodiscard]] base::Result<void> Run(const base::Context& ctx);

 private:
  pillar::log::Logger log_;
  std::shared_ptr<const ConfigurationFile> configuration_;
};

}  // namespace agent_server::cmd::ostrel::ostrelapp
