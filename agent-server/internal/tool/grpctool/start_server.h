#pragma once

#include <functional>

#include "agent-server/internal/tool/stager/stager.h"
#include "base/error.h"
#include "pillar/rpc/server.h"

namespace agent_server::tool::grpctool {

// Yields the listener a server serves on; fails when it cannot listen.
using ListenerFunc = std::move_only_function<base::Result<pillar::rpc::Listener>()>;

// Runs `server` as two tasks of `stage`:
//  - serving: takes the listener from `listener` (its failure is the task's) and serves until the server
//    stops, ending with the serving's result (success after a graceful stop);
//  - stopping: when the stage's context ends, calls `cancel_interceptors` (which ends the context every
//    request is joined to, so calls in progress see their contexts end), then stops the server gracefully
//    and succeeds.
// `server` must outlive the stage's tasks.
void StartServer(stager::Stage& stage, pillar::rpc::Server& server, std::function<void()> cancel_interceptors,
                 ListenerFunc listener);

}  // namespace agent_server::tool::grpctool
