#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"
#include "pillar/httpserver/server.h"

namespace agent_server::tool::httpz {

// Serves `server` on `listener` until `ctx` ends, then shuts it down gracefully within `shutdown_timeout`
// and closes it when that fails. Success when serving ended because of that stop; otherwise the serving
// error. Returns only after the shutdown has finished.
base::Result<void> RunServer(const base::Context& ctx, pillar::httpserver::Server& server,
                             pillar::httpserver::Listener& listener, std::chrono::nanoseconds shutdown_timeout);

}  // namespace agent_server::tool::httpz
