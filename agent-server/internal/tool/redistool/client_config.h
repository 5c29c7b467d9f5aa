#pragma once

#include <memory>

#include "base/error.h"
#include "pillar/redis/client.h"

namespace varnel::agent::ostrelcfg {
class RedisCF;
}

namespace agent_server::tool::redistool {

// The agent server's Redis client from the `redis` section of its configuration: one server (network tcp
// or unix) or the master of a sentinel-managed group, with the section's pool size, time-outs, user name,
// password file and TLS settings. Over TLS a single server's certificate must name the host part of its
// address, and a group's master and sentinels must match the address the client dials.
//
// Fails, with the error unchanged, when the TLS files or a password file cannot be read, or with
// "both certificate (%s) and key (%s) files must be specified" when only one of the two is named.
base::Result<std::unique_ptr<pillar::redis::Client>> NewClientFromConfig(
    const ::varnel::agent::ostrelcfg::RedisCF& config);

}  // namespace agent_server::tool::redistool
