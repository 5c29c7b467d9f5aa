/*
 * Splits a server's life into two tasks of one stage, so that the end of the stage's context is
 * what makes the blocking `Serve` return.
 */
#include "agent-server/internal/tool/grpctool/start_server.h"

#include <utility>

namespace agent_server::tool::grpctool {

void StartServer(stager::Stage& stage, pillar::rpc::Server& server, std::function<void()> cancel_interceptors,
                 ListenerFunc listener) {
  stage.Go([&server, listener = std::move(listener)](const base::Context&) mutable -> base::Result<void> {
    auto l = listener();
    if (!l) return std::unexpected(l.error());
    return server.Serve(std::move(*l));
  });
  stage.Go([&server, cancel = std::move(cancel_interceptors)](const base::Context& ctx) -> base::Result<void> {
    ctx.Wait();
    // Must precede the graceful stop, which waits for calls in progress to end.
    cancel();
    server.GracefulStop();
    return base::Ok();
  });
}

}  // namespace agent_server::tool::grpctool
