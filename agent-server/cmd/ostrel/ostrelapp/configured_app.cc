#include "agent-server/cmd/ostrel/ostrelapp/configured_app.h"

#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent-server/cmd/cmd.h"
#include "agent-server/cmd/ostrel/ostrelapp/clients.h"
#include "agent-server/cmd/ostrel/ostrelapp/servers.h"
#include "agent-server/internal/tool/grpctool/dial_listener.h"
#include "agent-server/internal/tool/metric/metric.h"
#include "agent-server/internal/tool/metric/stats_handler.h"
#include "agent-server/internal/tool/tlstool/tlstool.h"
#include "agent-server/internal/tool/tracing/tracing.h"
#include "base/url.h"

namespace agent_server::cmd::ostrel::ostrelapp {

namespace {

constexpr char kOstrelName[] = "varnel-ostrel";

// What `Run` releases when it returns, last acquired first.
class CleanUp {
 public:
  CleanUp() = default;
  CleanUp(const CleanUp&) = delete;
  CleanUp& operator=(const CleanUp&) = delete;
  ~CleanUp() { (void)RunAll(); }

  void Add(std::function<base::Result<void>()> step) { steps_.push_back(std::move(step)); }

  // Runs every step once; the first failure.
  base::Result<void> RunAll() {
    base::Result<void> first = base::Ok();
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      if (auto r = step(); !r && first) first = std::move(r);
    }
    return first;
  }

 private:
  std::vector<std::function<base::Result<void>()>> steps_;
};

std::shared_ptr<tool::metric::GaugeVec> VarnelBuildInfoGauge() {
  auto gauge = std::make_shared<tool::metric::GaugeVec>(
      "varnel_build_info", "Current build info for this Varnel Service",
      prometheus::Labels{{"version", std::string(cmd::Version())}, {"built", std::string(cmd::BuildTime())}});
  gauge->Family().Add({}).Set(1);
  return gauge;
}

// What the web application client is built from, checked at start.
struct VarnelClientSettings {
  base::Url address;
  tool::tlstool::TlsConfig tls;
  std::string auth_secret;
  std::shared_ptr<TokenBucket> limiter;
};

base::Result<VarnelClientSettings> VarnelSettings(const ConfigurationFile& config) {
  const auto& varnel = config.varnel();
  auto url = base::Url::Parse(varnel.address());
  if (!url) return base::Fail(std::move(url).error());
  auto tls = tool::tlstool::DefaultClientTLSConfigWithCACert(varnel.ca_certificate_file());
  if (!tls) return base::Fail(std::move(tls).error());
  auto secret = LoadAuthSecret(varnel.authentication_secret_file());
  if (!secret) return base::Fail(base::Wrap(std::move(secret).error(), "authentication secret"));
  return VarnelClientSettings{.address = std::move(*url),
                              .tls = std::move(*tls),
                              .auth_secret = std::move(*secret),
                              .limiter = NewTokenBucket(varnel.api_rate_limit())};
}

}  // namespace

ConfiguredApp::ConfiguredApp(pillar::log::Logger log, std::shared_ptr<const ConfigurationFile> configuration)
    : log_(std::move(log)), configuration_(std::move(configuration)) {}

base::Result<void> ConfiguredApp::Run(const base::Context& ctx) {
  const ConfigurationFile& config = *configuration_;
  CleanUp clean_up;

  // 1. The URL peers reach this instance's private API under.
  const char* own_url_env = std::getenv("OWN_PRIVATE_API_URL");
  const std::string own_private_api_url = own_url_env != nullptr ? own_url_env : "";
  if (own_private_api_url.empty()) {
    log_.Warn("OWN_PRIVATE_API_URL is not set, this ostrel instance will not be accessible to other ostrel instances");
  }

  // 2. Metrics.
  auto server_stats = tool::metric::NewServerStatsHandler();
  auto client_stats = tool::metric::NewClientStatsHandler(OstrelUserAgent());
  auto unregister = tool::metric::Register(tool::metric::DefaultRegistry(),
                                           {server_stats, client_stats, VarnelBuildInfoGauge()});
  if (!unregister) return base::Fail(std::move(unregister).error());
  clean_up.Add([unregister = *unregister]() -> base::Result<void> {
    unregister();
    return base::Ok();
  });

  // 3. Tracer.
  auto tracer = tool::tracing::ConstructTracer(kOstrelName, config.observability().tracing().connection_string());
  if (!tracer) return base::Fail(base::Wrap(std::move(tracer).error(), "tracing"));
  if (std::shared_ptr<pillar::tracing::Closer> closer = std::move(tracer->closer)) {
    clean_up.Add([closer]() { return closer->Close(); });
  }

  // 4. Web application client.
  auto varnel = VarnelSettings(config);
  if (!varnel) return base::Fail(std::move(varnel).error());

  // 5. Error tracker.
  auto error_tracker = ConstructErrorTracker(log_, config);
  if (!error_tracker) return base::Fail(base::Wrap(std::move(error_tracker).error(), "error tracker"));

  // 6. Redis client: none without a `redis` section.

  // 7. Every request on every server ends when this context ends.
  auto [interceptors_ctx, cancel_interceptors] = base::WithCancel(base::Context::Background());
  clean_up.Add([cancel = cancel_interceptors]() -> base::Result<void> {
    cancel();
    return base::Ok();
  });
  auto cancel_all = [cancel = cancel_interceptors] { cancel(); };
  ServerEnv env{.log = log_, .config = configuration_, .interceptors_ctx = interceptors_ctx, .tracer = tracer->tracer};

  // 8-10. Agent-facing, API and private API servers.
  auto agent_server = ConstructAgentServer(env, nullptr, *server_stats);
  if (!agent_server) return base::Fail(std::move(agent_server).error());
  auto api_server = ConstructApiServer(env, *server_stats);
  if (!api_server) return base::Fail(std::move(api_server).error());
  auto private_api_server = ConstructPrivateApiServer(env, *server_stats);
  if (!private_api_server) return base::Fail(std::move(private_api_server).error());

  // 11. The in-memory listener and the modules' connection through it.
  std::unique_ptr<tool::grpctool::DialListener> internal_listener = tool::grpctool::NewDialListener();
  pillar::rpc::ClientConn agent_conn = ConstructInternalServerConn(tracer->tracer, *internal_listener);

  // 14. Internal server.
  std::unique_ptr<pillar::rpc::Server> internal_server = ConstructInternalServer(env);

  // 24. The stages; they stop last to first.
  pillar::rpc::Server& agent = **agent_server;
  pillar::rpc::Server& api = **api_server;
  pillar::rpc::Server& private_api = **private_api_server;
  base::Result<void> result = cmd::RunStages(ctx, {
      [](tool::stager::Stage&) {},
      [](tool::stager::Stage&) {},
      [](tool::stager::Stage&) {},
      [&](tool::stager::Stage& stage) {
        StartAgentServer(stage, agent, env, cancel_all);
        StartApiServer(stage, api, env, cancel_all);
        StartPrivateApiServer(stage, private_api, env, cancel_all);
        StartInternalServer(stage, *internal_server, *internal_listener, cancel_all);
      },
  });
  auto cleaned = clean_up.RunAll();
  if (!result) return result;
  return cleaned;
}

}  // namespace agent_server::cmd::ostrel::ostrelapp
