#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent-server/cmd/ostrel/ostrelapp/app.h"
#include "agent-server/internal/tool/grpctool/dial_listener.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "agent-server/internal/tool/stager/stager.h"
#include "base/context.h"
#include "base/error.h"
#include "pillar/log/logger.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/stats.h"

namespace pillar::tracing {
class Tracer;
}  // namespace pillar::tracing

namespace pillar::redis {
class Client;
}  // namespace pillar::redis

// The agent server's four gRPC servers (agent-facing, API, private API, internal) and the in-process
// connection to the internal one: their middleware, keep-alive, transport security, listeners, start and
// stop.
namespace agent_server::cmd::ostrel::ostrelapp {

// What every server is built from. The configuration is complete (defaults applied).
struct ServerEnv {
  pillar::log::Logger log;
  std::shared_ptr<const ConfigurationFile> config;
  // Every request's context also ends when this one ends.
  base::Context interceptors_ctx;
  std::shared_ptr<pillar::tracing::Tracer> tracer;
  // The run's context: a signal during the start ends a wait for a secret file.
  base::Context start_ctx = base::Context::Background();
};

// The channel arguments of the keep-alive rule for a server whose connections may live `max_age` (zero:
// no age limit): clients may ping every 20 s, also without calls; the server pings after 50 s of silence;
// connections end at 0.8 of `max_age`, with `max_age` of grace for the calls in progress.
std::vector<std::pair<std::string, int>> KeepaliveArgs(std::chrono::nanoseconds max_age);

// The agent-facing server. `limiter` (null without Redis) refuses calls over a token's rate; it must
// outlive the server, as must `stats`.
[[nodiscard]] base::Result<std::unique_ptr<pillar::rpc::Server>> ConstructAgentServer(
    const ServerEnv& env, tool::grpctool::ServerLimiter* limiter, pillar::rpc::StatsHandler& stats);
// The per-token connection limit of the agent-facing server: a token limiter in `redis` under the key
// prefix redis.key_prefix + ":agent_limit", allowing agent.listen.connections_per_token_per_minute calls
// per token and minute. It takes the token from the agent metadata, so it runs after that middleware.
// `redis` must outlive it.
std::unique_ptr<tool::grpctool::ServerLimiter> ConstructAgentConnectionLimiter(const ServerEnv& env,
                                                                              pillar::redis::Client& redis);
// The API server and the private API server; without their section, a server with no options that is
// never started. Fail with "auth secret file: ..." when the listener's secret cannot be read or is empty.
[[nodiscard]] base::Result<std::unique_ptr<pillar::rpc::Server>> ConstructApiServer(const ServerEnv& env,
                                                                                    pillar::rpc::StatsHandler& stats);
[[nodiscard]] base::Result<std::unique_ptr<pillar::rpc::Server>> ConstructPrivateApiServer(
    const ServerEnv& env, pillar::rpc::StatsHandler& stats);
// The internal server: the modules reach it in process, and it serves an in-memory listener that no
// network reaches (`StartInternalServer`).
std::unique_ptr<pillar::rpc::Server> ConstructInternalServer(const ServerEnv& env);
// The modules' connection to the internal server, in process: a message goes from one call to the other
// without a socket between them. A call made before the server started waits for it. `internal_server`
// must outlive the connection.
pillar::rpc::ClientConn ConstructInternalServerConn(std::shared_ptr<pillar::tracing::Tracer> tracer,
                                                    pillar::rpc::Server& internal_server);

// Serve and stop tasks on `stage` for each server; `cancel_interceptors` ends `interceptors_ctx`. The API
// and private API servers start only with their sections.
void StartAgentServer(tool::stager::Stage& stage, pillar::rpc::Server& server, const ServerEnv& env,
                      std::function<void()> cancel_interceptors);
void StartApiServer(tool::stager::Stage& stage, pillar::rpc::Server& server, const ServerEnv& env,
                    std::function<void()> cancel_interceptors);
void StartPrivateApiServer(tool::stager::Stage& stage, pillar::rpc::Server& server, const ServerEnv& env,
                           std::function<void()> cancel_interceptors);
void StartInternalServer(tool::stager::Stage& stage, pillar::rpc::Server& server,
                         tool::grpctool::DialListener& listener, std::function<void()> cancel_interceptors);

}  // namespace agent_server::cmd::ostrel::ostrelapp
