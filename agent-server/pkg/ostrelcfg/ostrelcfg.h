#pragma once

#include "base/error.h"
#include "pkg/ostrelcfg/ostrelcfg.pb.h"

namespace agent_server::ostrelcfg {

// The cross-field check of the server configuration, run once defaults are filled in: the refresh of
// the connection records kept in Redis must come before they expire. A missing agent section or
// duration counts as zero. Fails with a `validator::ValidationError` of `AgentCF` ("invalid
// AgentCF.RedisConnInfoRefresh: must be smaller than RedisConnInfoTtl"). Never changes the message.
[[nodiscard]] base::Result<void> ValidateExtra(const ::varnel::agent::ostrelcfg::ConfigurationFile& config);

}  // namespace agent_server::ostrelcfg
