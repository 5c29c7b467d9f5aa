/*
 * Implements the tracker that stores nothing, whose methods succeed at once without touching their
 * arguments, and the collector that copies a query's records into a vector.
 */
#include "agent-server/internal/module/agent_tracker/agent_tracker.h"

namespace agent_server::module::agent_tracker {

base::Result<void> NopTracker::GetConnectionsByAgentId(const base::Context&, int64_t,
                                                       const ConnectedAgentInfoCallback&) {
  return base::Ok();
}

base::Result<void> NopTracker::GetConnectionsByProjectId(const base::Context&, int64_t,
                                                         const ConnectedAgentInfoCallback&) {
  return base::Ok();
}

bool NopTracker::RegisterConnection(const base::Context&, std::shared_ptr<const ConnectedAgentInfo>) { return true; }

bool NopTracker::UnregisterConnection(const base::Context&, std::shared_ptr<const ConnectedAgentInfo>) {
  return true;
}

base::Result<void> NopTracker::Run(const base::Context&) { return base::Ok(); }

ConnectedAgentInfoCallback ConnectedAgentInfoCollector::Collect() {
  // The callback captures `this`, so the collector must outlive it. Records append to those of
  // earlier queries, as nothing here clears the vector; false asks for the next record.
  return [this](const ConnectedAgentInfo& info) -> base::Result<bool> {
    records_.push_back(info);
    return false;
  };
}

}  // namespace agent_server::module::agent_tracker
