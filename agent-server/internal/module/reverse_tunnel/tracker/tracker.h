#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "internal/module/reverse_tunnel/tracker/tracker.pb.h"

// Which server instance holds idle reverse tunnels of an agent, as the tunnel registry and the router see
// it. The Redis-backed tracker and the no-op one implement these interfaces.
namespace agent_server::module::reverse_tunnel::tracker {

using TunnelInfo = ::varnel::agent::reverse_tunnel::tracker::TunnelInfo;

// Called once per record a query finds: true (done) stops the query with success, an error stops it with
// that error.
using GetTunnelsByAgentIdCallback = std::function<base::Result<bool>(const TunnelInfo& info)>;

// Answers queries from the store as it is at that moment, on the caller's task. A query that finds
// nothing succeeds without calling the callback; a record that cannot be read back is skipped.
// Implementations are thread-safe.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual base::Result<void> GetTunnelsByAgentId(const base::Context& ctx, int64_t agent_id,
                                                 const GetTunnelsByAgentIdCallback& cb) = 0;
};

// Hands records to the tracker's owner task. Each call blocks until that task takes the record (true) or
// `ctx` ends first (false: the record is dropped); it says nothing about storing. Records are read-only
// once handed over; an unregistration reads only the agent id and the connection id of its record.
// Implementations are thread-safe.
class Registerer {
 public:
  virtual ~Registerer() = default;
  virtual bool RegisterTunnel(const base::Context& ctx, std::shared_ptr<const TunnelInfo> info) = 0;
  virtual bool UnregisterTunnel(const base::Context& ctx, std::shared_ptr<const TunnelInfo> info) = 0;
};

// Both sides plus the owner task's loop: `Run` takes registrations and keeps stored records alive until
// `ctx` ends, then returns without error.
class Tracker : public Querier, public Registerer {
 public:
  virtual base::Result<void> Run(const base::Context& ctx) = 0;
};

// The tracker used when no store is configured: every registration is taken (true) and forgotten, queries
// find nothing, `Run` returns at once. Thread-safe.
class NopTracker final : public Tracker {
 public:
  base::Result<void> GetTunnelsByAgentId(const base::Context& ctx, int64_t agent_id,
                                         const GetTunnelsByAgentIdCallback& cb) override;
  bool RegisterTunnel(const base::Context& ctx, std::shared_ptr<const TunnelInfo> info) override;
  bool UnregisterTunnel(const base::Context& ctx, std::shared_ptr<const TunnelInfo> info) override;
  base::Result<void> Run(const base::Context& ctx) override;
};

}  // namespace agent_server::module::reverse_tunnel::tracker
