/*
 * Reads both durations of the agent section as nanosecond counts and turns a refresh that is not
 * shorter into an error naming that field.
 */
#include "agent-server/pkg/ostrelcfg/ostrelcfg.h"

#include <chrono>

#include "agent-server/internal/tool/validator/validator.h"

namespace agent_server::ostrelcfg {

base::Result<void> ValidateExtra(const ::varnel::agent::ostrelcfg::ConfigurationFile& config) {
  const auto& agent = config.agent();
  // Absent durations read as the empty Duration, zero.
  std::chrono::nanoseconds refresh = tool::validator::DurationNanos(agent.redis_conn_info_refresh());
  std::chrono::nanoseconds ttl = tool::validator::DurationNanos(agent.redis_conn_info_ttl());
  // Strict, so equal values fail, as do two absent ones: 0 < 0 is false.
  if (refresh < ttl) return base::Ok();
  return base::Fail(
      tool::validator::ValidationError("AgentCF", "RedisConnInfoRefresh", "must be smaller than RedisConnInfoTtl")
          .ToError());
}

}  // namespace agent_server::ostrelcfg
