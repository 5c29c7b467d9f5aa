#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/module/agent_tracker/agent_tracker.pb.h"

// Which agents hold a configuration stream, as the core and the modules see it. The Redis-backed tracker
// and the no-op one implement these interfaces.
namespace agent_server::module::agent_tracker {

using ConnectedAgentInfo = ::varnel::agent::agent_tracker::ConnectedAgentInfo;

// Called once per record a query finds: true (done) stops the query with success, an error stops it with
// that error.
using ConnectedAgentInfoCallback = std::function<base::Result<bool>(const ConnectedAgentInfo& info)>;

// Answers queries from the store as it is at that moment, on the caller's task. A query that finds
// nothing succeeds without calling the callback; a record that cannot be read back is skipped.
// Implementations are thread-safe.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual base::Result<void> GetConnectionsByAgentId(const base::Context& ctx, int64_t agent_id,
                                                     const ConnectedAgentInfoCallback& cb) = 0;
  virtual base::Result<void> GetConnectionsByProjectId(const base::Context& ctx, int64_t project_id,
                                                       const ConnectedAgentInfoCallback& cb) = 0;
};

// Hands records to the tracker's owner task. Each call blocks until that task takes the record (true) or
// `ctx` ends first (false: the record is dropped); it says nothing about storing. Records are read-only
// once handed over. Implementations are thread-safe.
class Registerer {
 public:
  virtual ~Registerer() = default;
  virtual bool RegisterConnection(const base::Context& ctx, std::shared_ptr<const ConnectedAgentInfo> info) = 0;
  virtual bool UnregisterConnection(const base::Context& ctx, std::shared_ptr<const ConnectedAgentInfo> info) = 0;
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
  base::Result<void> GetConnectionsByAgentId(const base::Context& ctx, int64_t agent_id,
                                             const ConnectedAgentInfoCallback& cb) override;
  base::Result<void> GetConnectionsByProjectId(const base::Context& ctx, int64_t project_id,
                                               const ConnectedAgentInfoCallback& cb) override;
  bool RegisterConnection(const base::Context& ctx, std::shared_ptr<const ConnectedAgentInfo> info) override;
  bool UnregisterConnection(const base::Context& ctx, std::shared_ptr<const ConnectedAgentInfo> info) override;
  base::Result<void> Run(const base::Context& ctx) override;
};

// Gathers every record a query finds. Thread-compatible: use it with one query at a time.
class ConnectedAgentInfoCollector {
 public:
  // A callback that appends each record and never stops the query.
  ConnectedAgentInfoCallback Collect();

  const std::vector<ConnectedAgentInfo>& Records() const { return records_; }
  std::vector<ConnectedAgentInfo>& Records() { return records_; }

 private:
  std::vector<ConnectedAgentInfo> records_;
};

}  // namespace agent_server::module::agent_tracker
