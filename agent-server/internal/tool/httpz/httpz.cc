/*
 * Runs the blocking `Serve` call on the caller's thread while a second thread waits for the
 * context to end and then stops the server.
 */
#include "agent-server/internal/tool/httpz/httpz.h"

#include <thread>

#include "base/thread_name.h"

namespace agent_server::tool::httpz {

base::Result<void> RunServer(const base::Context& ctx, pillar::httpserver::Server& server,
                             pillar::httpserver::Listener& listener, std::chrono::nanoseconds shutdown_timeout) {
  auto [serve_ctx, cancel] = base::WithCancel(ctx);
  std::jthread watcher([&server, serve_ctx = serve_ctx, shutdown_timeout] {
    base::SetThreadName("http-shutdown");
    serve_ctx.Wait();
    // A fresh time-out: the caller's context has already ended by now.
    auto [shutdown_ctx, shutdown_cancel] = base::WithTimeout(base::Context::Background(), shutdown_timeout);
    if (!server.Shutdown(shutdown_ctx)) server.Close();
    shutdown_cancel();
  });
  auto served = server.Serve(listener);
  // Wakes the watcher when serving ended by itself; otherwise `join` would wait until the caller's
  // context ends.
  cancel();
  // `Serve` can return while the shutdown still waits for active requests.
  watcher.join();
  if (!served && base::Is(served.error(), pillar::httpserver::kErrServerClosed)) return base::Ok();
  return served;
}

}  // namespace agent_server::tool::httpz
