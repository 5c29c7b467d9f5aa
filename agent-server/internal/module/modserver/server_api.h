#pragma once

#include <chrono>
#include <memory>

#include "agent-server/internal/module/modserver/modserver.h"
#include "agent-server/internal/tool/mathz/mathz.h"
#include "base/clock.h"
#include "pillar/errortracking/errortracking.h"

namespace agent_server::varnel {
class ClientInterface;
}

namespace agent_server::module::modserver {

// The path of the web application's agent lookup.
inline constexpr std::string_view kAgentInfoApiPath = "/api/v4/internal/kubernetes/agent_info";

// The core's `API`, shared by every module. Agent records are cached per token, successes for
// `agent_info_cache_ttl` and failures for `agent_info_cache_error_ttl`, with at most one lookup per token
// in flight; a zero `agent_info_cache_ttl` turns the cache off. A lookup failure is logged and reported
// once per lookup made, not per caller served from the cache. `client`, `tracker`, `clock` and `rand` must
// outlive the result.
std::unique_ptr<API> NewAPI(varnel::ClientInterface& client, pillar::errortracking::Tracker& tracker,
                            std::chrono::nanoseconds agent_info_cache_ttl,
                            std::chrono::nanoseconds agent_info_cache_error_ttl,
                            base::Clock& clock = base::Clock::Real(),
                            tool::mathz::Rand& rand = tool::mathz::Default());

}  // namespace agent_server::module::modserver
