#include "agent-server/internal/module/agent_tracker/redis_tracker.h"

#include <google/protobuf/any.pb.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "agent-server/internal/tool/logz/logz.h"
#include "agent-server/internal/tool/redistool/expiring_hash.h"
#include "base/chan.h"

namespace agent_server::module::agent_tracker {
namespace {

using pillar::log::Field;
using tool::redistool::ExpiringHashInterface;
using InfoPtr = std::shared_ptr<const ConnectedAgentInfo>;

// The first error of several steps that all run.
void KeepFirst(std::optional<base::Error>& first, const base::Result<void>& r) {
  if (!r && !first) first = r.error();
}

class RedisTracker final : public Tracker {
 public:
  RedisTracker(pillar::log::Logger log, pillar::redis::Client& client, const std::string& prefix,
               std::chrono::nanoseconds ttl, std::chrono::nanoseconds refresh_period,
               std::chrono::nanoseconds gc_period)
      : log_(std::move(log)),
        refresh_period_(refresh_period),
        gc_period_(gc_period),
        connections_by_agent_id_(tool::redistool::NewExpiringHash(
            log_, client,
            [p = prefix + ":conn_by_agent_id:"](int64_t id) { return tool::redistool::PrefixedInt64Key(p, id); },
            ttl)),
        connections_by_project_id_(tool::redistool::NewExpiringHash(
            log_, client,
            [p = prefix + ":conn_by_project_id:"](int64_t id) { return tool::redistool::PrefixedInt64Key(p, id); },
            ttl)) {}

  base::Result<void> Run(const base::Context& ctx) override {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> next_refresh, next_gc;
    if (refresh_period_ > std::chrono::nanoseconds(0)) next_refresh = Clock::now() + refresh_period_;
    if (gc_period_ > std::chrono::nanoseconds(0)) next_gc = Clock::now() + gc_period_;
    for (;;) {
      if (ctx.Done()) return base::Ok();
      const Clock::time_point now = Clock::now();
      if (next_refresh && *next_refresh <= now) {
        RefreshRegistrations(ctx);
        next_refresh = Clock::now() + refresh_period_;
        continue;
      }
      if (next_gc && *next_gc <= now) {
        RunGc(ctx);
        next_gc = Clock::now() + gc_period_;
        continue;
      }
      std::optional<Clock::time_point> deadline;
      if (next_refresh) deadline = next_refresh;
      if (next_gc) deadline = deadline ? std::min(*deadline, *next_gc) : *next_gc;
      auto [wait_ctx, cancel] = deadline ? base::WithDeadline(ctx, *deadline) : base::WithCancel(ctx);
      InfoPtr to_register, to_unregister;
      auto fired = base::Select(wait_ctx, base::OnRecv(to_register_, [&](std::optional<InfoPtr> v) {
                                  if (v) to_register = std::move(*v);
                                }),
                                base::OnRecv(to_unregister_, [&](std::optional<InfoPtr> v) {
                                  if (v) to_unregister = std::move(*v);
                                }));
      cancel();
      // A failed wait is the end of `ctx` or a tick, both seen at the top of the loop.
      if (!fired) continue;
      if (to_register) RegisterConnectionNow(ctx, *to_register);
      if (to_unregister) UnregisterConnectionNow(ctx, *to_unregister);
    }
  }

  bool RegisterConnection(const base::Context& ctx, InfoPtr info) override {
    return to_register_.Send(ctx, std::move(info)).has_value();
  }

  bool UnregisterConnection(const base::Context& ctx, InfoPtr info) override {
    return to_unregister_.Send(ctx, std::move(info)).has_value();
  }

  base::Result<void> GetConnectionsByAgentId(const base::Context& ctx, int64_t agent_id,
                                             const ConnectedAgentInfoCallback& cb) override {
    return GetConnectionsByKey(ctx, *connections_by_agent_id_, agent_id, cb);
  }

  base::Result<void> GetConnectionsByProjectId(const base::Context& ctx, int64_t project_id,
                                               const ConnectedAgentInfoCallback& cb) override {
    return GetConnectionsByKey(ctx, *connections_by_project_id_, project_id, cb);
  }

 private:
  void RefreshRegistrations(const base::Context& ctx) {
    std::optional<base::Error> first;
    KeepFirst(first, connections_by_project_id_->Refresh(ctx));
    KeepFirst(first, connections_by_agent_id_->Refresh(ctx));
    if (first) log_.Error("Failed to refresh data in Redis", {Field::Err(*first)});
  }

  void RunGc(const base::Context& ctx) {
    tool::redistool::DeletedCount by_project = connections_by_project_id_->GC(ctx);
    tool::redistool::DeletedCount by_agent = connections_by_agent_id_->GC(ctx);
    const int64_t removed = by_project.deleted + by_agent.deleted;
    std::optional<base::Error> first = by_project.error ? by_project.error : by_agent.error;
    if (first) log_.Error("Failed to GC data in Redis", {Field::Err(*first)});
    if (removed > 0) log_.Info("Deleted expired agent connections records", {tool::logz::RemovedHashKeys(removed)});
  }

  void RegisterConnectionNow(const base::Context& ctx, const ConnectedAgentInfo& info) {
    google::protobuf::Any any;
    if (!any.PackFrom(info)) {
      log_.Error("Failed to register connection", {Field::Err(base::Error("proto: failed to marshal"))});
      return;
    }
    std::optional<base::Error> first;
    KeepFirst(first, connections_by_project_id_->Set(ctx, info.project_id(), info.connection_id(), any));
    KeepFirst(first, connections_by_agent_id_->Set(ctx, info.agent_id(), info.connection_id(), any));
    if (first) log_.Error("Failed to register connection", {Field::Err(*first)});
  }

  void UnregisterConnectionNow(const base::Context& ctx, const ConnectedAgentInfo& info) {
    std::optional<base::Error> first;
    KeepFirst(first, connections_by_project_id_->Unset(ctx, info.project_id(), info.connection_id()));
    KeepFirst(first, connections_by_agent_id_->Unset(ctx, info.agent_id(), info.connection_id()));
    if (first) log_.Error("Failed to unregister connection", {Field::Err(*first)});
  }

  base::Result<void> GetConnectionsByKey(const base::Context& ctx, ExpiringHashInterface& hash, int64_t key,
                                         const ConnectedAgentInfoCallback& cb) {
    tool::redistool::DeletedCount result =
        hash.Scan(ctx, key, [&](const google::protobuf::Any* value, const base::Error* err) -> base::Result<bool> {
          if (err != nullptr) {
            log_.Error("Redis hash scan", {Field::Err(*err)});
            return false;
          }
          ConnectedAgentInfo info;
          std::optional<base::Error> unpack_error;
          if (value == nullptr) {
            unpack_error = base::Error("proto: no value");
          } else if (!value->Is<ConnectedAgentInfo>()) {
            unpack_error = base::Error("mismatched message type: got \"" + value->type_url() + "\"");
          } else if (!value->UnpackTo(&info)) {
            unpack_error = base::Error("proto: cannot parse invalid wire-format data");
          }
          if (unpack_error) {
            log_.Error("Redis proto.UnmarshalTo(ConnectedAgentInfo)", {Field::Err(*unpack_error)});
            return false;
          }
          return cb(info);
        });
    if (result.error) return base::Fail(std::move(*result.error));
    return base::Ok();
  }

  pillar::log::Logger log_;
  const std::chrono::nanoseconds refresh_period_;
  const std::chrono::nanoseconds gc_period_;
  // Their own records are touched only by `Run`; queries read Redis alone.
  std::unique_ptr<ExpiringHashInterface> connections_by_agent_id_;
  std::unique_ptr<ExpiringHashInterface> connections_by_project_id_;
  base::Chan<InfoPtr> to_register_;
  base::Chan<InfoPtr> to_unregister_;
};

}  // namespace

std::unique_ptr<Tracker> NewRedisTracker(pillar::log::Logger log, pillar::redis::Client& client,
                                         const std::string& prefix, std::chrono::nanoseconds ttl,
                                         std::chrono::nanoseconds refresh_period, std::chrono::nanoseconds gc_period) {
  return std::make_unique<RedisTracker>(std::move(log), client, prefix, ttl, refresh_period, gc_period);
}

}  // namespace agent_server::module::agent_tracker
