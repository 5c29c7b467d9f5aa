#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent-server/internal/api/agent_info.h"
#include "agent-server/internal/api/agent_md.h"
#include "agent-server/internal/tool/retry/retry.h"
#include "base/context.h"
#include "base/error.h"
#include "pillar/errortracking/errortracking.h"
#include "pillar/log/logger.h"
#include "pillar/rpc/client.h"
#include "pkg/ostrelcfg/ostrelcfg.pb.h"

namespace google::protobuf {
class ServiceDescriptor;
}
namespace pillar::rpc {
class Server;
}
namespace pillar::metrics {
class Registry;
}
namespace agent_server::varnel {
class ClientInterface;
}
namespace agent_server::module::usage_metrics {
class UsageTrackerRegisterer;
}
namespace agent_server::tavrin {
class PoolInterface;
}

// The contract between the agent server's core and its modules: every feature is a module, made by a
// `Factory` from one `Config`, run through `Module`, reaching the core's shared services through `API`.
namespace agent_server::module::modserver {

// The shared services the core gives every module. `Capture` (inherited) reports an error to the
// configured error tracker, so an `API` serves wherever an error tracker is expected. Implementations are
// thread-safe.
class API : public pillar::errortracking::Tracker {
 public:
  // The agent's record at the web application, cached per token. The error is always an RPC status:
  // PermissionDenied "forbidden", Unauthenticated "unauthenticated", or Unavailable "unavailable" (also
  // when `ctx` ends). Blocks while the web application answers, or until `ctx` ends.
  virtual base::Result<api::AgentInfo> GetAgentInfo(const base::Context& ctx, const pillar::log::Logger& log,
                                                    const api::AgentToken& agent_token) = 0;
  // The same, logging through the call's request logger (`tool::grpctool::LoggerFromContext(ctx)`), which is
  // looked up only when a failure is logged: a call that goes on to wait idle never has it built.
  virtual base::Result<api::AgentInfo> GetAgentInfo(const base::Context& ctx,
                                                    const api::AgentToken& agent_token) = 0;
  // How an error met while serving a request is handled: nothing for a request cancellation, an info
  // line for a user error, an error line and a report otherwise.
  virtual void HandleProcessingError(const base::Context& ctx, const pillar::log::Logger& log, std::string_view msg,
                                     const base::Error& err) = 0;
  // For a failed send on a stream: a debug line unless the request was cancelled; always returns
  // Unavailable "gRPC send failed".
  virtual base::Error HandleSendError(const pillar::log::Logger& log, std::string_view msg,
                                      const base::Error& err) = 0;
  // Runs `attempt` as `tool::retry::PollWithBackoff` does, for at most `max_connection_age` spread by
  // plus or minus 5%; the end of that time, or of `ctx`, is a normal end (success).
  virtual base::Result<void> PollWithBackoff(const base::Context& ctx, tool::retry::BackoffManager& backoff,
                                             bool sliding, std::chrono::nanoseconds max_connection_age,
                                             std::chrono::nanoseconds interval,
                                             const tool::retry::PollWithBackoffFunc& attempt) = 0;
};

// `HandleProcessingError` and `HandleSendError` of an `API` as stand-alone functions bound to it.
using ProcessingErrorHandler = std::function<void(const base::Context& ctx, const pillar::log::Logger& log,
                                                  std::string_view msg, const base::Error& err)>;
using SendErrorHandler =
    std::function<base::Error(const pillar::log::Logger& log, std::string_view msg, const base::Error& err)>;
ProcessingErrorHandler BindProcessingErrorHandler(API& api);
SendErrorHandler BindSendErrorHandler(API& api);

// What a module is built from: one fresh record per module. Everything referenced is owned by the
// composition root and outlives every module.
struct Config {
  // The process logger with "mod_name" set to the module's name.
  pillar::log::Logger Log;
  API& Api;
  // The whole configuration after defaults; read-only.
  const ::varnel::agent::ostrelcfg::ConfigurationFile& Config;
  varnel::ClientInterface& VarnelClient;
  pillar::metrics::Registry& Registerer;
  usage_metrics::UsageTrackerRegisterer& UsageTracker;
  // The agent-facing server, for agent-facing services.
  pillar::rpc::Server& AgentServer;
  pillar::rpc::Server& ApiServer;
  // Announces a service that agents serve, so that calls to it are routed to agents.
  std::function<void(const google::protobuf::ServiceDescriptor* service)> RegisterAgentApi;
  // The in-memory internal connection, for calling agents' services.
  pillar::rpc::ClientConn AgentConn;
  tavrin::PoolInterface& Tavrin;
  // "varnel-ostrel".
  std::string OstrelName;
  std::string Version;
  std::string CommitId;
};

// A module's long-lived work. Owned by the composition root.
class Module {
 public:
  virtual ~Module() = default;
  // The module's name: a lower-case word with underscores, used in logs and errors.
  virtual std::string_view Name() const = 0;
  // Returns when `ctx` ends (a module with nothing to run returns at once, with no error).
  virtual base::Result<void> Run(const base::Context& ctx) = 0;
};

// Builds one module. The composition root may fill a factory's own fields before calling `New`.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual std::string_view Name() const = 0;
  virtual base::Result<std::unique_ptr<Module>> New(const modserver::Config& config) = 0;
};

// Fills in the unset values of the configuration sections its module owns; run before the configuration
// is frozen.
using ApplyDefaults = std::function<void(::varnel::agent::ostrelcfg::ConfigurationFile& config)>;

}  // namespace agent_server::module::modserver
