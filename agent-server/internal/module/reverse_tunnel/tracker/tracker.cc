/*
 * Answers each call at once with success and ignores the arguments, so even a context that has
 * already ended gives true, and the query callback is not run.
 */
#include "agent-server/internal/module/reverse_tunnel/tracker/tracker.h"

namespace agent_server::module::reverse_tunnel::tracker {

base::Result<void> NopTracker::GetTunnelsByAgentId(const base::Context&, int64_t, const GetTunnelsByAgentIdCallback&) {
  return base::Ok();
}

bool NopTracker::RegisterTunnel(const base::Context&, std::shared_ptr<const TunnelInfo>) { return true; }

bool NopTracker::UnregisterTunnel(const base::Context&, std::shared_ptr<const TunnelInfo>) { return true; }

base::Result<void> NopTracker::Run(const base::Context&) { return base::Ok(); }

}  // namespace agent_server::module::reverse_tunnel::tracker
