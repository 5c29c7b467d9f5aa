#pragma once

#include <memory>
#include <string_view>

#include "agent-server/internal/module/agent_tracker/agent_tracker.h"
#include "agent-server/internal/module/modserver/modserver.h"

// The API server's answer to which agent connections are live, by agent or by project, read from the
// agent tracker's shared records.
namespace agent_server::module::agent_tracker::server {

inline constexpr std::string_view kModuleName = "agent_tracker";
inline constexpr char kGetConnectedAgentsMethod[] = "/varnel.agent.agent_tracker.rpc.AgentTracker/GetConnectedAgents";

// Makes the module and registers its service on the API server. The composition root sets `AgentQuerier`
// (the agent tracker, or the no-op one without Redis) before `New`; it must outlive the module.
class Factory final : public modserver::Factory {
 public:
  std::string_view Name() const override { return kModuleName; }
  base::Result<std::unique_ptr<modserver::Module>> New(const modserver::Config& config) override;

  Querier* AgentQuerier = nullptr;
};

}  // namespace agent_server::module::agent_tracker::server
