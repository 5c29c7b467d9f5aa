#include "agent-server/internal/module/reverse_tunnel/tracker/redis_tracker.h"

#include <google/protobuf/any.pb.h>

#include <algorithm>
#include <utility>

#include "agent-server/internal/tool/validator/validator.h"

namespace agent_server::module::reverse_tunnel::tracker {

using pillar::log::Field;
using SteadyClock = std::chrono::steady_clock;

RedisTracker::RedisTracker(pillar::log::Logger log, pillar::redis::Client& client, std::string key_prefix,
                           std::chrono::nanoseconds ttl, std::chrono::nanoseconds refresh_period,
                           std::chrono::nanoseconds gc_period)
    : log_(std::move(log)),
      refresh_period_(refresh_period),
      gc_period_(gc_period),
      tunnels_by_agent_id_(tool::redistool::NewExpiringHash(
          log_, client,
          [prefix = std::move(key_prefix) + ":conn_by_agent_id:"](int64_t agent_id) {
            return tool::redistool::PrefixedInt64Key(prefix, agent_id);
          },
          ttl)) {}

base::Result<void> RedisTracker::Run(const base::Context& ctx) {
  auto next_refresh = SteadyClock::now() + refresh_period_;
  auto next_gc = SteadyClock::now() + gc_period_;
  while (!ctx.Done()) {
    auto [tick_ctx, cancel_tick] = base::WithDeadline(ctx, std::min(next_refresh, next_gc));
    std::shared_ptr<const TunnelInfo> to_register, to_unregister;
    auto fired = base::Select(
        tick_ctx, base::OnRecv(to_register_, [&](std::optional<std::shared_ptr<const TunnelInfo>> v) {
          if (v) to_register = std::move(*v);
        }),
        base::OnRecv(to_unregister_, [&](std::optional<std::shared_ptr<const TunnelInfo>> v) {
          if (v) to_unregister = std::move(*v);
        }));
    cancel_tick();
    if (fired) {
      if (to_register) Register(*to_register);
      if (to_unregister) Unregister(*to_unregister);
      continue;
    }
    if (ctx.Done()) break;
    const auto now = SteadyClock::now();
    if (now >= next_refresh) {
      if (auto r = tunnels_by_agent_id_->Refresh(ctx); !r) {
        log_.Error("Failed to refresh data in Redis", {Field::Err(r.error())});
      }
      next_refresh = now + refresh_period_;
    }
    if (now >= next_gc) {
      RunGc(ctx);
      next_gc = now + gc_period_;
    }
  }
  return base::Ok();
}

void RedisTracker::RunGc(const base::Context& ctx) {
  tool::redistool::DeletedCount deleted = tunnels_by_agent_id_->GC(ctx);
  if (deleted.error) log_.Error("Failed to GC data in Redis", {Field::Err(*deleted.error)});
  if (deleted.deleted > 0) {
    log_.Info("Deleted expired agent tunnel records", {Field::Int64("removed_hash_keys", deleted.deleted)});
  }
}

void RedisTracker::Register(const TunnelInfo& info) {
  google::protobuf::Any any;
  base::Result<void> r = base::Ok();
  if (!any.PackFrom(info)) {
    r = base::Fail("failed to wrap the tunnel record");
  } else {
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
  return to_register_.Send(ctx, std::move(info)).has_value();
}

bool RedisTracker::UnregisterTunnel(const base::Context& ctx, std::shared_ptr<const TunnelInfo> info) {
  return to_unregister_.Send(ctx, std::move(info)).has_value();
}

base::Result<void> RedisTracker::GetTunnelsByAgentId(const base::Context& ctx, int64_t agent_id,
                                                     const GetTunnelsByAgentIdCallback& cb) {
  tool::redistool::DeletedCount scanned = tunnels_by_agent_id_->Scan(
      ctx, agent_id, [&](const google::protobuf::Any* value, const base::Error* err) -> base::Result<bool> {
        if (err != nullptr) {
          log_.Error("Redis hash scan", {Field::Err(*err)});
          return false;
        }
        if (value == nullptr) return false;
        TunnelInfo info;
        if (!value->UnpackTo(&info)) {
          log_.Error("Redis proto.UnmarshalTo(TunnelInfo)",
                     {Field::Err(base::Error("value holds " + value->type_url() + ", not a tunnel record"))});
          return false;
        }
        if (auto valid = tool::validator::Validate(info); !valid) {
          log_.Error("Invalid tunnel record in Redis", {Field::Err(valid.error())});
          return false;
        }
        return cb(info);
      });
  if (scanned.error) return base::Fail(*scanned.error);
  return base::Ok();
}

}  // namespace agent_server::module::reverse_tunnel::tracker
