#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent-server/internal/module/agent_tracker/agent_tracker.h"
#include "agent-server/internal/module/modserver/modserver.h"
#include "pkg/agentcfg/agentcfg.pb.h"
#include "pkg/ostrelcfg/ostrelcfg.pb.h"

// The module that serves agents their configuration file from their repository.
namespace agent_server::module::agent_configuration {

inline constexpr std::string_view kModuleName = "agent_configuration";
inline constexpr std::string_view kGetConfigurationMethod =
    "/varnel.agent.agent_configuration.rpc.AgentConfiguration/GetConfiguration";
// Where an agent's configuration file lives in its repository: "<dir>/<agent name>/<file>".
inline constexpr std::string_view kAgentConfigurationDirectory = ".varnel/agents";
inline constexpr std::string_view kAgentConfigurationFileName = "config.yaml";

// Fills in agent.configuration: poll_period 20s when absent, max_configuration_file_size 128 KiB when 0.
void ApplyDefaults(::varnel::agent::ostrelcfg::ConfigurationFile& config);

// The file's bytes as the agent configuration file: strict JSON mapping of the YAML (keys as declared, no
// unknown keys, values of their field's kind); an empty file or a lone null is an empty configuration.
base::Result<::varnel::agent::agentcfg::ConfigurationFile> ParseYAMLToConfiguration(std::string_view data);

// The file's path in the repository for the agent `agent_name`. A name that is empty, a dot segment or
// holds a "/" would name another file of the repository, and is the user's error.
base::Result<std::string> ConfigurationFilePath(std::string_view agent_name);

class Factory final : public modserver::Factory {
 public:
  std::string_view Name() const override { return kModuleName; }
  base::Result<std::unique_ptr<modserver::Module>> New(const modserver::Config& config) override;

  // Set by the composition root; must outlive the module.
  agent_tracker::Registerer* AgentRegisterer = nullptr;
};

}  // namespace agent_server::module::agent_configuration
