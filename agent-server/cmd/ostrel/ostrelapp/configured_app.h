#pragma once

#include <memory>

#include "agent-server/cmd/ostrel/ostrelapp/app.h"
#include "base/context.h"
#include "base/error.h"
#include "pillar/log/logger.h"

namespace agent_server::cmd::ostrel::ostrelapp {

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
