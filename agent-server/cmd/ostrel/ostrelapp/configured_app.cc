/*
 * Brings the agent server up from a finished configuration and holds it up until its stages stop.
 * `Run` builds from the bottom up (metrics, tracer, clients, servers, trackers, router, modules)
 * and returns the first build error before any server has started. The objects refer to one
 * another by reference or raw pointer, so the order in which the locals are declared is also the
 * order of their lifetimes. Releases that need a step of their own are collected in `CleanUp` as
 * their objects appear. Redis and the private API are optional: without them no-op trackers, a
 * no-op readiness probe or a no-op router fill the gaps.
 */
#include "agent-server/cmd/ostrel/ostrelapp/configured_app.h"

#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent-server/cmd/cmd.h"
#include "agent-server/cmd/ostrel/ostrelapp/clients.h"
#include "agent-server/cmd/ostrel/ostrelapp/router.h"
#include "agent-server/cmd/ostrel/ostrelapp/servers.h"
#include "agent-server/internal/module/agent_configuration/server/server.h"
#include "agent-server/internal/module/agent_tracker/agent_tracker.h"
#include "agent-server/internal/module/agent_tracker/redis_tracker.h"
#include "agent-server/internal/module/agent_tracker/server/server.h"
#include "agent-server/internal/module/gitops/server/server.h"
#include "agent-server/internal/module/google_profiler/google_profiler.h"
#include "agent-server/internal/module/kubernetes_api/server/server.h"
#include "agent-server/internal/module/modserver/modserver.h"
#include "agent-server/internal/module/modserver/server_api.h"
#include "agent-server/internal/module/observability/observability.h"
#include "agent-server/internal/module/reverse_tunnel/server/server.h"
#include "agent-server/internal/module/reverse_tunnel/tracker/redis_tracker.h"
#include "agent-server/internal/module/reverse_tunnel/tracker/tracker.h"
#include "agent-server/internal/module/reverse_tunnel/tunnel/tunnel.h"
#include "agent-server/internal/module/usage_metrics/server/server.h"
#include "agent-server/internal/module/usage_metrics/usage_tracker.h"
#include "agent-server/internal/module/varnel_access/server/server.h"
#include "agent-server/internal/tavrin/tavrin.h"
#include "agent-server/internal/tool/grpctool/dial_listener.h"
#include "agent-server/internal/tool/logz/logz.h"
#include "agent-server/internal/tool/metric/stats_handler.h"
#include "agent-server/internal/tool/redistool/client_config.h"
#include "agent-server/internal/tool/tlstool/tlstool.h"
#include "agent-server/internal/tool/tracing/tracing.h"
#include "agent-server/internal/tool/validator/validator.h"
#include "agent-server/internal/varnel/client.h"
#include "base/file.h"
#include "base/url.h"
#include "pillar/metrics/metrics.h"
#include "pillar/monitoring/process_collector.h"

namespace agent_server::cmd::ostrel::ostrelapp {

namespace {

constexpr char kOstrelName[] = "varnel-ostrel";

// What `Run` releases when it returns, last acquired first.
class CleanUp {
 public:
  CleanUp() = default;
  CleanUp(const CleanUp&) = delete;
  CleanUp& operator=(const CleanUp&) = delete;
  // Covers the early returns, where nobody is left to take a failure. After an explicit `RunAll`
  // the list is empty, so no step runs twice.
  ~CleanUp() { (void)RunAll(); }

  // A step may run after the locals of `Run` are gone, so it must own what it uses or capture it
  // by value.
  void Add(std::function<base::Result<void>()> step) { steps_.push_back(std::move(step)); }

  // Runs every step once; the first failure.
  base::Result<void> RunAll() {
    base::Result<void> first = base::Ok();
    while (!steps_.empty()) {
      // Taken off the list before it runs, so the list holds only steps still to come. Steps added
      // as A, B, C run as C, B, A.
      auto step = std::move(steps_.back());
      steps_.pop_back();
      // The step runs in the initializer, so an earlier failure does not hold back the later ones.
      // If C and A both fail, `first` keeps C's error and A's is dropped.
      if (auto r = step(); !r && first) first = std::move(r);
    }
    return first;
  }

 private:
  std::vector<std::function<base::Result<void>()>> steps_;
};

// The facts are in the labels; the value says nothing.
std::shared_ptr<pillar::metrics::GaugeVec> VarnelBuildInfoGauge() {
  auto gauge = std::make_shared<pillar::metrics::GaugeVec>(
      "varnel_build_info", "Current build info for this Varnel Service",
      prometheus::Labels{{"version", std::string(cmd::Version())}, {"built", std::string(cmd::BuildTime())}});
  // The empty label set makes the family's one series, fixed at 1, so that there is something to
  // export.
  gauge->Family().Add({}).Set(1);
  return gauge;
}

// Checks the address, the CA file and the secret in that order and builds nothing if one fails.
// With both a bad address and a missing secret, only the address is reported.
base::Result<std::unique_ptr<varnel::Client>> ConstructVarnelClient(const base::Context& ctx,
                                                                     const pillar::log::Logger& log,
                                                                     const ConfigurationFile& config,
                                                                     std::shared_ptr<pillar::tracing::Tracer> tracer) {
  const auto& v = config.varnel();
  auto url = base::Url::Parse(v.address());
  if (!url) return base::Fail(std::move(url).error());
  // The client reads the CA file itself; checked here so that a bad file stops the start.
  auto tls = tool::tlstool::DefaultClientTLSConfigWithCACert(v.ca_certificate_file());
  if (!tls) return base::Fail(std::move(tls).error());
  auto secret = LoadAuthSecret(ctx, v.authentication_secret_file());
  if (!secret) return base::Fail(base::Wrap(std::move(secret).error(), "authentication secret"));
  return std::make_unique<varnel::Client>(
      std::move(*url), std::move(*secret),
      std::vector<varnel::ClientOption>{
          varnel::WithCorrelationClientName(kOstrelName),
          varnel::WithUserAgent(OstrelUserAgent()),
          varnel::WithTracer(std::move(tracer)),
          varnel::WithLogger(log),
          varnel::WithTLSConfig(v.ca_certificate_file()),
          varnel::WithRateLimiter(NewTokenBucket(v.api_rate_limit())),
      });
}

}  // namespace

// Sets up the factories that need inputs, then lists all of them in order. The pointers are copied
// from `in` without a null check and stay borrowed.
std::vector<std::unique_ptr<module::modserver::Factory>> NewModuleFactories(const ModuleFactoryInputs& in) {
  auto observability_factory = std::make_unique<module::observability::Factory>();
  observability_factory->Gatherer = in.gatherer;
  // Liveness gets the no-op probe whatever the inputs are; only readiness can depend on Redis.
  observability_factory->LivenessProbe = module::observability::NoopProbe;
  observability_factory->ReadinessProbe = in.readiness_probe;
  auto profiler_factory = std::make_unique<module::google_profiler::Factory>();
  // `Run` leaves this input unset, so it is null when the call comes from there.
  profiler_factory->Agent = in.profiler_agent;
  auto agent_configuration_factory = std::make_unique<module::agent_configuration::Factory>();
  // The same tracker object goes to the agent tracker factory below as its querier, so both
  // modules work on one tracker.
  agent_configuration_factory->AgentRegisterer = in.agent_tracker;
  auto usage_metrics_factory = std::make_unique<module::usage_metrics::server::Factory>();
  usage_metrics_factory->UsageTracker = in.usage_tracker;
  auto agent_tracker_factory = std::make_unique<module::agent_tracker::server::Factory>();
  agent_tracker_factory->AgentQuerier = in.agent_tracker;
  auto reverse_tunnel_factory = std::make_unique<module::reverse_tunnel::server::Factory>();
  reverse_tunnel_factory->TunnelHandler = in.tunnel_handler;

  std::vector<std::unique_ptr<module::modserver::Factory>> factories;
  factories.push_back(std::move(observability_factory));
  factories.push_back(std::move(profiler_factory));
  factories.push_back(std::move(agent_configuration_factory));
  factories.push_back(std::make_unique<module::gitops::Factory>());
  factories.push_back(std::move(usage_metrics_factory));
  factories.push_back(std::make_unique<module::varnel_access::server::Factory>());
  factories.push_back(std::move(agent_tracker_factory));
  factories.push_back(std::move(reverse_tunnel_factory));
  factories.push_back(std::make_unique<module::kubernetes_api::server::Factory>());
  return factories;
}

// The configuration must not be null: `Run` dereferences it without a check.
ConfiguredApp::ConfiguredApp(pillar::log::Logger log, std::shared_ptr<const ConfigurationFile> configuration)
    : log_(std::move(log)), configuration_(std::move(configuration)) {}

// Blocks until the stages have stopped. An error before the stages returns at once, and the
// destructors undo what was built so far.
base::Result<void> ConfiguredApp::Run(const base::Context& ctx) {
  const ConfigurationFile& config = *configuration_;
  // Declared before the objects it releases, so destroyed after them: on an early return the steps
  // run when the later locals are already gone. That is why the steps below capture copies or
  // shared pointers and not references.
  CleanUp clean_up;

  // 1. The URL peers reach this instance's private API under.
  const char* own_url_env = std::getenv("OWN_PRIVATE_API_URL");
  // `getenv` gives null for an unset variable, which must not reach the string constructor. Unset
  // and empty count as the same from here on.
  const std::string own_private_api_url = own_url_env != nullptr ? own_url_env : "";
  // An empty URL does not stop the start. The ostrel pool then makes no in-process connection to
  // this instance, and the router skips tunnel records that carry no URL.
  if (own_private_api_url.empty()) {
    log_.Warn("OWN_PRIVATE_API_URL is not set, this ostrel instance will not be accessible to other ostrel instances");
  }

  // 2. Metrics, with the process's own (CPU, memory, descriptors, threads) that operators look at first.
  auto server_stats = tool::metric::NewServerStatsHandler();
  auto client_stats = tool::metric::NewClientStatsHandler(OstrelUserAgent());
  auto unregister = pillar::metrics::Register(
      pillar::metrics::DefaultRegistry(),
      {server_stats, client_stats, VarnelBuildInfoGauge(), std::make_shared<pillar::monitoring::ProcessCollector>()});
  if (!unregister) return base::Fail(std::move(unregister).error());
  // Added first, so it runs last: the metrics stay registered while the other steps close what may
  // still count in them. The function is copied because the local result may be gone by then.
  clean_up.Add([unregister = *unregister]() -> base::Result<void> {
    unregister();
    return base::Ok();
  });

  // 3. Tracer.
  auto tracer = tool::tracing::ConstructTracer(kOstrelName, config.observability().tracing().connection_string());
  if (!tracer) return base::Fail(base::Wrap(std::move(tracer).error(), "tracing"));
  // There may be nothing to close. The closer is held by a shared pointer because `std::function`
  // needs a callable that can be copied.
  if (std::shared_ptr<pillar::tracing::Closer> closer = std::move(tracer->closer)) {
    clean_up.Add([closer]() { return closer->Close(); });
  }

  // 4. Web application client.
  auto varnel_client = ConstructVarnelClient(ctx, log_, config, tracer->tracer);
  if (!varnel_client) return base::Fail(std::move(varnel_client).error());

  // 5. Error tracker.
  auto error_tracker = ConstructErrorTracker(log_, config);
  if (!error_tracker) return base::Fail(base::Wrap(std::move(error_tracker).error(), "error tracker"));

  // 6. Redis client: none without a `redis` section. Its users (the agent tracker, the connection limiter,
  // the readiness probe) are done with it once the stages have stopped, when it closes.
  pillar::redis::Client* redis_client = nullptr;
  // From here on a null `redis_client` means there is no Redis, and each later user tests for it.
  if (config.has_redis()) {
    auto client = tool::redistool::NewClientFromConfig(config.redis());
    if (!client) return base::Fail(std::move(client).error());
    // The client has a single owner, but a step must be copyable, so that owner is itself put in a
    // shared pointer. `reset` then destroys the client when the step runs, however many copies of
    // the step exist.
    auto owned = std::make_shared<std::unique_ptr<pillar::redis::Client>>(std::move(*client));
    // Stays valid after this block because the step below keeps `owned` alive.
    redis_client = owned->get();
    clean_up.Add([owned]() -> base::Result<void> {
      owned->reset();
      return base::Ok();
    });
  }

  // 7. Every request on every server ends when this context ends.
  auto [interceptors_ctx, cancel_interceptors] = base::WithCancel(base::Context::Background());
  // Needed for an early return as well, when no server has been started that could call
  // `cancel_all`.
  clean_up.Add([cancel = cancel_interceptors]() -> base::Result<void> {
    cancel();
    return base::Ok();
  });
  // The request context comes from `Background`, not from `ctx`, so cancelling `ctx` does not by
  // itself end requests in flight. Ending them is left to this function, which each server's start
  // call receives.
  auto cancel_all = [cancel = cancel_interceptors] { cancel(); };
  ServerEnv env{.log = log_,
                .config = configuration_,
                .interceptors_ctx = interceptors_ctx,
                .tracer = tracer->tracer,
                .start_ctx = ctx};

  // 8-10. Agent-facing, API and private API servers; the agent-facing one limits each agent token's calls
  // per minute when there is Redis to count them in.
  std::unique_ptr<tool::grpctool::ServerLimiter> connection_limiter;
  // Stays null without Redis, and the agent server is then given a null limiter. It is declared
  // before that server, which gets only the raw pointer, so that it is destroyed after it.
  if (redis_client != nullptr) connection_limiter = ConstructAgentConnectionLimiter(env, *redis_client);
  auto agent_server = ConstructAgentServer(env, connection_limiter.get(), *server_stats);
  if (!agent_server) return base::Fail(std::move(agent_server).error());
  auto api_server = ConstructApiServer(env, *server_stats);
  if (!api_server) return base::Fail(std::move(api_server).error());
  // Called with or without a `private_api` section; the section only decides below whether a pool
  // and a router use the server.
  auto private_api_server = ConstructPrivateApiServer(env, *server_stats);
  if (!private_api_server) return base::Fail(std::move(private_api_server).error());

  // 11. The in-memory listener, the internal server and the modules' connection to it, in process.
  std::unique_ptr<tool::grpctool::DialListener> internal_listener = tool::grpctool::NewDialListener();
  std::unique_ptr<pillar::rpc::Server> internal_server = ConstructInternalServer(env);
  // A module's call to an agent takes this path: over `agent_conn` to the internal server, there
  // into the router, which picks an instance from the tunnel records and calls its private API
  // server, and from there through that instance's tunnel to the agent.
  pillar::rpc::ClientConn agent_conn = ConstructInternalServerConn(tracer->tracer, *internal_server);

  // 12. Tunnel tracker: no-op without Redis.
  std::unique_ptr<module::reverse_tunnel::tracker::Tracker> tunnel_tracker;
  if (redis_client != nullptr) {
    // Both trackers share one client and one set of durations, and the suffix keeps their keys
    // apart. With the prefix `p` this one works under `p:tunnel_tracker` and the agent tracker
    // under `p:agent_tracker`.
    tunnel_tracker = std::make_unique<module::reverse_tunnel::tracker::RedisTracker>(
        log_, *redis_client, config.redis().key_prefix() + ":tunnel_tracker",
        tool::validator::DurationNanos(config.agent().redis_conn_info_ttl()),
        tool::validator::DurationNanos(config.agent().redis_conn_info_refresh()),
        tool::validator::DurationNanos(config.agent().redis_conn_info_gc()));
  } else {
    tunnel_tracker = std::make_unique<module::reverse_tunnel::tracker::NopTracker>();
  }

  // 13. Tunnel registry.
  auto tunnel_registry = module::reverse_tunnel::tunnel::TunnelRegistry::New(log_, *tunnel_tracker, own_private_api_url);
  if (!tunnel_registry) return base::Fail(base::Wrap(std::move(tunnel_registry).error(), "tunnel registry"));

  // 15. Router to agents: without a private API no call can reach another instance, nor this one.
  std::unique_ptr<OstrelPool> ostrel_pool;
  std::unique_ptr<OstrelRouter> router;
  if (config.has_private_api()) {
    // Warned about once already, when the private API server read it.
    auto secret = LoadJwtSecret(ctx, pillar::log::Logger::Nop(), "private_api.listen.authentication_secret_file",
                                config.private_api().listen().authentication_secret_file());
    if (!secret) return base::Fail(base::Wrap(std::move(secret).error(), "auth secret file"));
    // Given the own URL and server, the pool answers a dial to exactly that URL with an in-process
    // connection. Tunnels held by this instance are thus reached through the same router code as
    // those of a peer, without a network connection.
    ostrel_pool = ConstructOstrelPool(std::move(*secret), tracer->tracer,
                                      {.url = own_private_api_url, .server = private_api_server->get()});
    // The tracker tells the sending side which instances have tunnels of an agent; the registry
    // finds the actual tunnel on the receiving side. The router keeps references to both, to the
    // pool and to the two servers, so all of them are declared before it.
    auto r = NewRouter(log_, *ostrel_pool, *tunnel_tracker, **tunnel_registry, *internal_server,
                       **private_api_server);
    if (!r) return base::Fail(std::move(r).error());
    router = std::move(*r);
  } else {
    router = std::make_unique<NopOstrelRouter>();
  }
  // For a service passed in here the router installs a handler per method on the internal server
  // and on the private API server. The modules are built before the servers start, so what they
  // register while being built is in place for the first call.
  std::function<void(const google::protobuf::ServiceDescriptor*)> register_agent_api =
      [&router = *router](const google::protobuf::ServiceDescriptor* service) { router.RegisterAgentApi(service); };

  // 16. Agent tracker: no-op without Redis.
  std::unique_ptr<module::agent_tracker::Tracker> agent_tracker;
  if (redis_client) {
    agent_tracker = module::agent_tracker::NewRedisTracker(
        log_, *redis_client, config.redis().key_prefix() + ":agent_tracker",
        tool::validator::DurationNanos(config.agent().redis_conn_info_ttl()),
        tool::validator::DurationNanos(config.agent().redis_conn_info_refresh()),
        tool::validator::DurationNanos(config.agent().redis_conn_info_gc()));
  } else {
    agent_tracker = std::make_unique<module::agent_tracker::NopTracker>();
  }

  // 17. Usage tracker.
  module::usage_metrics::UsageTracker usage_tracker;

  // 18. Storage connection pool, and repository access over it.
  std::shared_ptr<repository_tools::client::Pool> storage_pool =
      ConstructTavrinPool(config, *client_stats, tracer->tracer);
  // Added last, so it runs first. The full order of release is storage pool, request context,
  // Redis client, tracer, metrics.
  clean_up.Add([storage_pool] { return storage_pool->Close(); });
  std::unique_ptr<tavrin::ClientPool> tavrin_client_pool = tavrin::NewClientPool(*storage_pool);
  // Each of the three pool layers refers to the one before it, so they must stay declared in this
  // order.
  tavrin::Pool tavrin_pool(*tavrin_client_pool);

  // 19. Readiness probe.
  module::observability::Probe readiness_probe =
      redis_client != nullptr
          ? module::observability::NewRedisReadinessProbe(
                [redis_client](const base::Context& c) { return redis_client->Ping(c); })
          : module::observability::NoopProbe;

  // 20. Module factories.
  std::vector<std::unique_ptr<module::modserver::Factory>> factories = NewModuleFactories({
      .gatherer = &pillar::metrics::DefaultRegistry(),
      .readiness_probe = readiness_probe,
      .agent_tracker = agent_tracker.get(),
      .usage_tracker = &usage_tracker,
      .tunnel_handler = tunnel_registry->get(),
  });

  // 21. The server API with its agent-information cache.
  std::unique_ptr<module::modserver::API> server_api = module::modserver::NewAPI(
      **varnel_client, **error_tracker, tool::validator::DurationNanos(config.agent().info_cache_ttl()),
      tool::validator::DurationNanos(config.agent().info_cache_error_ttl()));

  // 23. Modules.
  std::vector<std::unique_ptr<module::modserver::Module>> modules;
  for (auto& factory : factories) {
    std::string name(factory->Name());
    // Made anew for each module because the logger carries the module's name; the other fields are
    // the same for all of them.
    module::modserver::Config module_config{
        .Log = log_.With({tool::logz::ModuleName(name)}),
        .Api = *server_api,
        .Config = config,
        .VarnelClient = **varnel_client,
        .Registerer = pillar::metrics::DefaultRegistry(),
        .UsageTracker = usage_tracker,
        .AgentServer = **agent_server,
        .ApiServer = **api_server,
        .RegisterAgentApi = register_agent_api,
        .AgentConn = agent_conn,
        .Tavrin = tavrin_pool,
        .OstrelName = kOstrelName,
        .Version = std::string(cmd::Version()),
        .CommitId = std::string(cmd::Commit()),
    };
    // If one module cannot be built, those built before it are destroyed without having run.
    auto m = factory->New(module_config);
    // The text replaces the error, as for a module's run below.
    if (!m) return base::Fail(fmt::format("{}: {}", name, m.error().Text()));
    modules.push_back(std::move(*m));
  }

  // 24. The stages; they stop last to first.
  pillar::rpc::Server& agent = **agent_server;
  pillar::rpc::Server& api = **api_server;
  pillar::rpc::Server& private_api = **private_api_server;
  // The stage functions capture the locals by reference, which holds only because `RunStages`
  // returns after the stages have stopped. The servers come last and so stop first, while the
  // modules, the registry and the trackers they rely on are still running.
  base::Result<void> result = cmd::RunStages(ctx, {
      [&](tool::stager::Stage& stage) {
        // Alone in the first stage, so it outlasts the tunnel registry, which was built on it.
        stage.Go([&](const base::Context& c) { return tunnel_tracker->Run(c); });
      },
      [&](tool::stager::Stage& stage) {
        stage.Go([&](const base::Context& c) { return agent_tracker->Run(c); });
        stage.Go([&](const base::Context& c) { return (*tunnel_registry)->Run(c); });
      },
      [&](tool::stager::Stage& stage) {
        for (auto& m : modules) {
          // Each module runs as a task of its own. The capture refers to the module object, which
          // `modules` keeps alive and in place until `Run` returns.
          stage.Go([&m = *m](const base::Context& c) -> base::Result<void> {
            auto r = m.Run(c);
            // The text replaces the error: a cancellation inside it no longer counts as one.
            if (!r) return base::Fail(fmt::format("{}: {}", m.Name(), r.error().Text()));
            return base::Ok();
          });
        }
      },
      [&](tool::stager::Stage& stage) {
        StartAgentServer(stage, agent, env, cancel_all);
        StartApiServer(stage, api, env, cancel_all);
        StartPrivateApiServer(stage, private_api, env, cancel_all);
        StartInternalServer(stage, *internal_server, *internal_listener, cancel_all);
      },
  });
  // Called here and not left to the destructor so that a failure can be returned. Unlike on an
  // early return, the locals still exist: the Redis client is destroyed before the trackers and
  // the limiter, so their destructors must not use it.
  auto cleaned = clean_up.RunAll();
  // The stages' error goes first. If a stage and a release step both fail, the caller sees only
  // the stage's error; a release failure is returned only after a run that ended well.
  if (!result) return result;
  return cleaned;
}

}  // namespace agent_server::cmd::ostrel::ostrelapp
