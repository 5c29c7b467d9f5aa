/*
 * Tunnel records reach Redis by one path and leave it by another. Registrations and
 * unregistrations go to the loop, whose task calls back into the private methods that write the
 * hash, so nothing is stored until `Run` is executing and a failed write shows only in the log.
 * Queries scan the hash on the caller's task and pass on the records that decode and validate.
 */
#include "agent-server/internal/module/reverse_tunnel/tracker/redis_tracker.h"

#include <google/protobuf/any.pb.h>

#include <utility>

#include "agent-server/internal/tool/validator/validator.h"

namespace agent_server::module::reverse_tunnel::tracker {

using pillar::log::Field;

// `log` is moved into `log_` first, so the later initialisers must read `log_`. The loop's
// callbacks capture `this`, which ties them to this object's address.
RedisTracker::RedisTracker(pillar::log::Logger log, pillar::redis::Client& client, std::string key_prefix,
                           std::chrono::nanoseconds ttl, std::chrono::nanoseconds refresh_period,
                           std::chrono::nanoseconds gc_period)
    : log_(std::move(log)),
      tunnels_by_agent_id_(tool::redistool::NewExpiringHash(
          log_, client,
          [prefix = std::move(key_prefix) + ":conn_by_agent_id:"](int64_t agent_id) {
            return tool::redistool::PrefixedInt64Key(prefix, agent_id);
          },
          ttl)),
      loop_({.log = log_,
             .hashes = {tunnels_by_agent_id_.get()},
             .refresh_period = refresh_period,
             .gc_period = gc_period,
             .gc_deleted_message = "Deleted expired agent tunnel records"},
            [this](const base::Context&, const TunnelInfo& info) { Register(info); },
            [this](const base::Context&, const TunnelInfo& info) { Unregister(info); }) {}

base::Result<void> RedisTracker::Run(const base::Context& ctx) { return loop_.Run(ctx); }

void RedisTracker::Register(const TunnelInfo& info) {
  google::protobuf::Any any;
  base::Result<void> r = base::Ok();
  if (!any.PackFrom(info)) {
    r = base::Fail("failed to wrap the tunnel record");
  } else {
    // The connection id is the field, so writing a record again replaces it instead of adding a
    // second one. The background context keeps the write independent of the caller's context,
    // which may have ended since the hand-over.
    r = tunnels_by_agent_id_->Set(base::Context::Background(), info.agent_id(), info.connection_id(), any);
  }
  if (!r) log_.Error("Failed to register tunnel", {Field::Err(r.error())});
}

void RedisTracker::Unregister(const TunnelInfo& info) {
  if (auto r = tunnels_by_agent_id_->Unset(base::Context::Background(), info.agent_id(), info.connection_id()); !r) {
    log_.Error("Failed to unregister tunnel", {Field::Err(r.error())});
  }
}

bool RedisTracker::RegisterTunnel(const base::Context& ctx, std::shared_ptr<const TunnelInfo> info) {
  return loop_.Register(ctx, std::move(info));
}

bool RedisTracker::UnregisterTunnel(const base::Context& ctx, std::shared_ptr<const TunnelInfo> info) {
  return loop_.Unregister(ctx, std::move(info));
}

base::Result<void> RedisTracker::GetTunnelsByAgentId(const base::Context& ctx, int64_t agent_id,
                                                     const GetTunnelsByAgentIdCallback& cb) {
  tool::redistool::DeletedCount scanned = tunnels_by_agent_id_->Scan(
      ctx, agent_id, [&](const google::protobuf::Any* value, const base::Error* err) -> base::Result<bool> {
        if (err != nullptr) {
          log_.Error("Redis hash scan", {Field::Err(*err)});
          // False means "go on": one unreadable field must not fail the query for the agent's
          // other tunnels.
          return false;
        }
        if (value == nullptr) return false;
        TunnelInfo info;
        // Fails for a record of another type as well as for bytes that do not parse.
        if (!value->UnpackTo(&info)) {
          log_.Error("Redis proto.UnmarshalTo(TunnelInfo)",
                     {Field::Err(base::Error("value holds " + value->type_url() + ", not a tunnel record"))});
          return false;
        }
        if (auto valid = tool::validator::Validate(info); !valid) {
          log_.Error("Invalid tunnel record in Redis", {Field::Err(valid.error())});
          return false;
        }
        // The caller's answer is passed through: true ends the scan, false asks for the next
        // record.
        return cb(info);
      });
  if (scanned.error) return base::Fail(*scanned.error);
  return base::Ok();
}

}  // namespace agent_server::module::reverse_tunnel::tracker
