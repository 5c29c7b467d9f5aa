/*
 * Builds a configuration from the options, obtains the listener, starts the profiler the
 * environment asks for, then sets up the routes and serves them. Without a listener it stops after
 * the profiler step. Profiler problems end as log warnings, while listener, registration and
 * serving errors go back to the caller. The router and the metrics handler are locals of `Start`:
 * the routes refer to them, and they stay alive because serving blocks.
 */
#include "pillar/monitoring/monitoring.h"

#include <prometheus/gauge.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/url.h"
#include "pillar/log/standard_logger.h"
#include "pillar/monitoring/handler.h"
#include "pillar/monitoring/pprof.h"
#include "pillar/monitoring/process_collector.h"

namespace pillar::monitoring {
namespace {


// Borrowed, not owned; null selects the process's own agent. It is atomic because the thread that
// sets it need not be the one that runs `Start`.
std::atomic<ProfilerAgent*> agent_for_test{nullptr};

ProfilerAgent& Agent() {
  // Loaded once, so the null check and the dereference see the same pointer even if it is replaced
  // in between.
  ProfilerAgent* agent = agent_for_test.load();
  return agent != nullptr ? *agent : profiler::ProcessAgent();
}

void StartProfiler(const std::string& version, const std::string& credentials_file) {
  const char* value = std::getenv(kContinuousProfilingVariable);
  // Unset is the silent case. A variable set to the empty string goes on, parses to an empty path
  // and ends in the unknown-driver warning.
  if (value == nullptr) return;
  const log::Logger logger = log::StandardLogger().Get();
  base::Result<base::Url> ref = base::Url::Parse(value);
  if (!ref) {
    logger.Warn("unable to parse env var content", {log::Field::Err(ref.error())});
    return;
  }
  // The value is read as a relative URL, so "stackdriver?service=a" has the path "stackdriver",
  // which is the driver, and the query "service=a".
  const std::string& driver = ref->path;
  if (driver != "stackdriver") {
    logger.Warn("unknown driver", {log::Field::String("driver", driver)});
    return;
  }
  const base::Values query = ref->Query();
  AgentSettings settings{
      .Service = query.Get("service"),
      .ServiceVersion = query.Get("service_version"),
      .MutexProfiling = true,
      .ProjectId = query.Get("project_id"),
      .CredentialsFile = credentials_file,
      .Log = logger,
  };
  // The version given by the program takes precedence; the query's "service_version" stays only
  // when there is none.
  if (!version.empty()) settings.ServiceVersion = version;
  if (base::Result<void> started = Agent().Start(settings); !started) {
    logger.Warn("unable to initialize " + driver + " profiler", {log::Field::Err(started.error())});
    return;
  }
  logger.Info("profiler enabled", {log::Field::String("driver", driver), log::Field::String("service", settings.Service),
                                   log::Field::String("serviceVersion", settings.ServiceVersion),
                                   log::Field::String("projectId", settings.ProjectId)});
}

}  // namespace

Option WithListener(httpserver::Listener& listener) {
  return [&listener](optionsConfig& c) {
    // Replaces the whole factory, so of several listeners the last one given is served.
    c.listenerFactory = [&listener]() -> base::Result<httpserver::Listener*> { return &listener; };
  };
}

Option WithBuildInformation(std::string version, std::string build_time) {
  // The strings are copied into the configuration rather than moved, so the same option can be
  // applied again.
  return [version = std::move(version), build_time = std::move(build_time)](optionsConfig& c) {
    c.buildInfoGaugeLabels["version"] = version;
    c.buildInfoGaugeLabels["built"] = build_time;
    c.version = version;
  };
}

void SetProfilerAgentForTest(ProfilerAgent* agent) { agent_for_test.store(agent); }

base::Result<void> Start(const std::vector<Option>& options) {
  optionsConfig config;
  for (const Option& option : options) option(config);

  base::Result<httpserver::Listener*> listener = config.listenerFactory();
  if (!listener) return base::Fail(listener.error());
  // Comes after the listener's error check, so a failed start leaves no profiler running, and
  // before the null check, so a process that serves nothing can still be profiled.
  if (!config.continuousProfilingDisabled) StartProfiler(config.version, config.profilerCredentialsFile);
  if (*listener == nullptr) return base::Ok();

  Router router;
  std::unique_ptr<MetricsHandler> metrics;
  if (!config.metricsDisabled) {
    if (!config.buildInfoGaugeLabels.empty()) {
      // The information is in the labels; the value 1 is set only so that the series exists.
      prometheus::Labels labels(config.buildInfoGaugeLabels.begin(), config.buildInfoGaugeLabels.end());
      auto gauge = std::make_shared<metrics::GaugeVec>("varnel_build_info",
                                                      "Current build info for this Varnel Service", labels);
      gauge->Family().Add({}).Set(1);
      // Unlike the process metrics below, a refused registration ends `Start` here.
      if (base::Result<void> r = config.registerer->Register(gauge); !r) return base::Fail(r.error());
    }
    // The registry may already hold them when another part of the process registered them first.
    (void)config.registerer->Register(std::make_shared<ProcessCollector>());
    base::Result<std::unique_ptr<MetricsHandler>> handler =
        MetricsHandler::New(*config.gatherer, *config.registerer, std::chrono::nanoseconds(0));
    if (!handler) return base::Fail(handler.error());
    // Owned by this function, so its counters are unregistered when `Start` returns.
    metrics = std::move(*handler);
    router.Handle(config.metricsHandlerPattern,
                  [&metrics](httpserver::ResponseWriter& w, httpserver::Request& r) { metrics->Serve(w, r); });
  }
  if (!config.pprofDisabled) {
    // The subtree catches what has no exact route, "heap" among them; the exact paths below take
    // precedence in the router.
    router.HandlePrefix("/debug/pprof/", pprof::Index);
    router.Handle("/debug/pprof/cmdline", pprof::Cmdline);
    // Zero means no write time-out, so `Profile` accepts durations of any length.
    router.Handle("/debug/pprof/profile", [](httpserver::ResponseWriter& w, httpserver::Request& r) {
      pprof::Profile(w, r, std::chrono::nanoseconds(0));
    });
    router.Handle("/debug/pprof/symbol", pprof::Symbol);
    router.Handle("/debug/pprof/trace", pprof::Trace);
  }
  // Requests read the router without a lock, so all routes are in place before this. The server is
  // declared last and therefore destroyed first, before the router and the handler it uses.
  httpserver::Server server(RouterHandler(router));
  return server.Serve(**listener);
}

}  // namespace pillar::monitoring
