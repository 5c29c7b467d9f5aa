#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "agent-server/internal/module/modserver/modserver.h"
#include "agent-server/internal/module/reverse_tunnel/tunnel/tunnel.h"

// The module that serves agents' reverse tunnels on the agent-facing server.
namespace agent_server::module::reverse_tunnel::server {

inline constexpr std::string_view kModuleName = "reverse_tunnel";
inline constexpr char kConnectMethod[] = "/varnel.agent.reverse_tunnel.rpc.ReverseTunnel/Connect";

// Builds the module and registers `Connect` on the agent-facing server. `TunnelHandler` must be set before
// `New` and must outlive the server.
class Factory final : public modserver::Factory {
 public:
  tunnel::TunnelHandler* TunnelHandler = nullptr;

  std::string_view Name() const override { return kModuleName; }
  base::Result<std::unique_ptr<modserver::Module>> New(const modserver::Config& config) override;
};

}  // namespace agent_server::module::reverse_tunnel::server
