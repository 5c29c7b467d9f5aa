#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent-server/internal/module/agent_tracker/agent_tracker.h"
#include "pillar/log/logger.h"
#include "pillar/redis/client.h"

namespace agent_server::module::agent_tracker {

// The tracker over Redis, shared by every instance of the server. Each live connection is stored twice, under
// its agent's hash and under its project's hash ("<prefix>:conn_by_agent_id:" and
// "<prefix>:conn_by_project_id:" followed by the ID as 8 little-endian bytes), one field per connection ID.
// Every record expires `ttl` after its last write, so the records of an instance that died drop out of
// the answers; `Run` writes this instance's records again every `refresh_period` and deletes expired fields
// of the hashes it writes every `gc_period` (a period that is not positive switches that work off).
//
// Nothing touches Redis before `Run`. `client` must outlive the tracker.
std::unique_ptr<Tracker> NewRedisTracker(pillar::log::Logger log, pillar::redis::Client& client,
                                         const std::string& prefix, std::chrono::nanoseconds ttl,
                                         std::chrono::nanoseconds refresh_period, std::chrono::nanoseconds gc_period);

}  // namespace agent_server::module::agent_tracker
