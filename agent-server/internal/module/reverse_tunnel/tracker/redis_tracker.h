#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent-server/internal/module/reverse_tunnel/tracker/tracker.h"
#include "agent-server/internal/tool/redistool/expiring_hash.h"
#include "agent-server/internal/tool/redistool/tracker_loop.h"
#include "pillar/log/logger.h"
#include "pillar/redis/client.h"

namespace agent_server::module::reverse_tunnel::tracker {

// The tunnel tracker in Redis: one hash per agent, shared by every server instance, whose fields are the
// connection ids of that agent's idle tunnels and whose values are their records, each with its own expiry.
// This instance rewrites the records it registered every refresh period and deletes the expired fields of
// its agents' hashes every collection period; a period that is not positive switches that work off.
//
// Every write happens in the task that runs `Run`; `RegisterTunnel` and `UnregisterTunnel` block until that
// task takes the record (or their context ends), never on Redis. `GetTunnelsByAgentId` reads Redis in the
// caller's task. Thread-safe. `client` must outlive the tracker.
class RedisTracker final : public Tracker {
 public:
  // `key_prefix` is followed by ":conn_by_agent_id:" and the agent id's 8 little-endian bytes.
  RedisTracker(pillar::log::Logger log, pillar::redis::Client& client, std::string key_prefix,
               std::chrono::nanoseconds ttl, std::chrono::nanoseconds refresh_period,
               std::chrono::nanoseconds gc_period);

  base::Result<void> Run(const base::Context& ctx) override;
  bool RegisterTunnel(const base::Context& ctx, std::shared_ptr<const TunnelInfo> info) override;
  bool UnregisterTunnel(const base::Context& ctx, std::shared_ptr<const TunnelInfo> info) override;
  // Records that fail their declared rules (a URL that is neither "grpc://" nor "grpcs://", for one) are
  // logged and skipped like records that cannot be decoded: whoever can write the hash must not be able to
  // send routed calls elsewhere.
  base::Result<void> GetTunnelsByAgentId(const base::Context& ctx, int64_t agent_id,
                                         const GetTunnelsByAgentIdCallback& cb) override;

 private:
  void Register(const TunnelInfo& info);
  void Unregister(const TunnelInfo& info);

  pillar::log::Logger log_;
  std::unique_ptr<tool::redistool::ExpiringHashInterface> tunnels_by_agent_id_;
  // Declared after the hash it keeps.
  tool::redistool::TrackerLoop<TunnelInfo> loop_;
};

}  // namespace agent_server::module::reverse_tunnel::tracker
