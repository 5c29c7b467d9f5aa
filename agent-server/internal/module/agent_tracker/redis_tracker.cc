/*
 * Keeps connection records in Redis so that they can be found by agent or by project. Each record
 * is written to two expiring hashes, one per kind of key, with the connection id as the field
 * within the key. Registrations and removals pass through the tracker loop, which applies them
 * with the two "Now" methods, so callers learn only whether the loop took a record. Queries bypass
 * the loop and scan the matching hash directly.
 */
#include "agent-server/internal/module/agent_tracker/redis_tracker.h"

#include <google/protobuf/any.pb.h>

#include <optional>
#include <utility>

#include "agent-server/internal/tool/redistool/expiring_hash.h"
#include "agent-server/internal/tool/redistool/tracker_loop.h"

namespace agent_server::module::agent_tracker {
namespace {

using pillar::log::Field;
using tool::redistool::ExpiringHashInterface;
using InfoPtr = std::shared_ptr<const ConnectedAgentInfo>;

// The first error of several steps that all run.
void KeepFirst(std::optional<base::Error>& first, const base::Result<void>& r) {
  // Later errors are dropped, so one log line reports the step that failed first.
  if (!r && !first) first = r.error();
}

class RedisTracker final : public Tracker {
 public:
  // `log` is moved into `log_`, so the later initializers must use the field, not the emptied
  // parameter. The two key prefixes differ, which keeps agent 42 and project 42 in separate
  // hashes. The loop gets plain pointers to the hashes and callbacks that capture `this`.
  RedisTracker(pillar::log::Logger log, pillar::redis::Client& client, const std::string& prefix,
               std::chrono::nanoseconds ttl, std::chrono::nanoseconds refresh_period,
               std::chrono::nanoseconds gc_period)
      : log_(std::move(log)),
        connections_by_agent_id_(tool::redistool::NewExpiringHash(
            log_, client,
            [p = prefix + ":conn_by_agent_id:"](int64_t id) { return tool::redistool::PrefixedInt64Key(p, id); },
            ttl)),
        connections_by_project_id_(tool::redistool::NewExpiringHash(
            log_, client,
            [p = prefix + ":conn_by_project_id:"](int64_t id) { return tool::redistool::PrefixedInt64Key(p, id); },
            ttl)),
        loop_({.log = log_,
               .hashes = {connections_by_project_id_.get(), connections_by_agent_id_.get()},
               .refresh_period = refresh_period,
               .gc_period = gc_period,
               .gc_deleted_message = "Deleted expired agent connections records"},
              [this](const base::Context& ctx, const ConnectedAgentInfo& info) { RegisterConnectionNow(ctx, info); },
              [this](const base::Context& ctx, const ConnectedAgentInfo& info) { UnregisterConnectionNow(ctx, info); }) {}

  // Registrations are applied only while this runs; without it, Register and Unregister wait until
  // their context ends.
  base::Result<void> Run(const base::Context& ctx) override { return loop_.Run(ctx); }

  bool RegisterConnection(const base::Context& ctx, InfoPtr info) override {
    return loop_.Register(ctx, std::move(info));
  }

  bool UnregisterConnection(const base::Context& ctx, InfoPtr info) override {
    return loop_.Unregister(ctx, std::move(info));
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
  // Failures are only logged, since the caller that registered the connection has long been
  // answered.
  void RegisterConnectionNow(const base::Context& ctx, const ConnectedAgentInfo& info) {
    google::protobuf::Any any;
    // Packing comes first, so a record that cannot be serialized touches neither hash.
    if (!any.PackFrom(info)) {
      log_.Error("Failed to register connection", {Field::Err(base::Error("proto: failed to marshal"))});
      return;
    }
    std::optional<base::Error> first;
    // Both writes are attempted even if the first fails. They are not atomic: a connection may
    // then be found by its agent but not by its project, or the other way round.
    KeepFirst(first, connections_by_project_id_->Set(ctx, info.project_id(), info.connection_id(), any));
    KeepFirst(first, connections_by_agent_id_->Set(ctx, info.agent_id(), info.connection_id(), any));
    if (first) log_.Error("Failed to register connection", {Field::Err(*first)});
  }

  // The ids must equal those used at registration, because they select the key and the field to
  // remove in each hash.
  void UnregisterConnectionNow(const base::Context& ctx, const ConnectedAgentInfo& info) {
    std::optional<base::Error> first;
    KeepFirst(first, connections_by_project_id_->Unset(ctx, info.project_id(), info.connection_id()));
    KeepFirst(first, connections_by_agent_id_->Unset(ctx, info.agent_id(), info.connection_id()));
    if (first) log_.Error("Failed to unregister connection", {Field::Err(*first)});
  }

  // Shared by both queries, which differ only in the hash and the key. An unreadable record is
  // logged and skipped, so one bad entry does not hide the others.
  base::Result<void> GetConnectionsByKey(const base::Context& ctx, ExpiringHashInterface& hash, int64_t key,
                                         const ConnectedAgentInfoCallback& cb) {
    tool::redistool::DeletedCount result =
        hash.Scan(ctx, key, [&](const google::protobuf::Any* value, const base::Error* err) -> base::Result<bool> {
          // On an error there is no value to look at; returning false lets the scan go on.
          if (err != nullptr) {
            log_.Error("Redis hash scan", {Field::Err(*err)});
            return false;
          }
          ConnectedAgentInfo info;
          std::optional<base::Error> unpack_error;
          // The order matters: the pointer is checked before use, and the type before unpacking,
          // so that a foreign message is reported with its type name.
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
          // The caller's answer goes to the scan unchanged: true stops it, and an error ends it.
          return cb(info);
        });
    // Only the scan's error is passed on; its other results do not concern a query.
    if (result.error) return base::Fail(std::move(*result.error));
    return base::Ok();
  }

  // Declared first because the initializers of the hashes and the loop copy it.
  pillar::log::Logger log_;
  // Their own records are touched only by `Run`; queries read Redis alone.
  std::unique_ptr<ExpiringHashInterface> connections_by_agent_id_;
  std::unique_ptr<ExpiringHashInterface> connections_by_project_id_;
  // Declared after the hashes it keeps.
  tool::redistool::TrackerLoop<ConnectedAgentInfo> loop_;
};

}  // namespace

// The client is taken by reference and the caller keeps ownership, so it should outlive the
// tracker. Nothing is registered until the caller starts Run.
std::unique_ptr<Tracker> NewRedisTracker(pillar::log::Logger log, pillar::redis::Client& client,
                                         const std::string& prefix, std::chrono::nanoseconds ttl,
                                         std::chrono::nanoseconds refresh_period, std::chrono::nanoseconds gc_period) {
  return std::make_unique<RedisTracker>(std::move(log), client, prefix, ttl, refresh_period, gc_period);
}

}  // namespace agent_server::module::agent_tracker
