/*
 * Serves one HTTP endpoint with Prometheus metrics, liveness and readiness probes and pprof
 * profiling. ApplyDefaults fills the configuration's gaps, and the factory turns the configuration
 * and its probes into a module. The module's Run opens the listener and hands it, with the
 * configured paths, to a MetricServer, whose own Run builds the routes and serves them under the
 * caller's context. Defaults have to be in place before the module runs, because it uses the
 * configured address and paths as they stand.
 */
#include "agent-server/internal/module/observability/observability.h"

#include <prometheus/collectable.h>

#include <map>
#include <utility>

#include "agent-server/internal/tool/httpz/httpz.h"
#include "agent-server/internal/tool/logz/logz.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "pillar/metrics/metrics.h"
#include "pillar/monitoring/handler.h"
#include "pillar/monitoring/pprof.h"

namespace agent_server::module::observability {
namespace {

namespace httpz = tool::httpz;
namespace monitoring = pillar::monitoring;
using ::varnel::agent::ostrelcfg::ConfigurationFile;

constexpr char kDefaultListenAddress[] = "127.0.0.1:8151";
constexpr char kDefaultPrometheusUrlPath[] = "/metrics";
constexpr char kDefaultLivenessProbeUrlPath[] = "/liveness";
constexpr char kDefaultReadinessProbeUrlPath[] = "/readiness";

// The endpoint's HTTP settings, shared with the Kubernetes API proxy's listener.
constexpr std::chrono::seconds kReadTimeout{1};
// Also passed to the CPU profile handler, so changing it affects both ordinary responses and
// profile requests.
constexpr std::chrono::seconds kWriteTimeout{15};
constexpr std::chrono::seconds kIdleTimeout{60};
constexpr std::chrono::seconds kShutdownTimeout{15};

constexpr char kPprofPrefix[] = "/debug/pprof/";

// Empty counts as unset, so a configuration cannot ask for an empty value: "" becomes the default,
// while "/m" is kept.
void SetDefault(std::string* field, const char* value) {
  if (field->empty()) *field = value;
}

class Module final : public modserver::Module {
 public:
  Module(const modserver::Config& config, prometheus::Collectable& gatherer, Probe liveness, Probe readiness)
      : tracker_(config.Api),
        log_(config.Log),
        cfg_(config.Config.observability()),
        gatherer_(gatherer),
        registerer_(config.Registerer),
        server_name_(config.OstrelName + "/" + config.Version + "/" + config.CommitId),
        liveness_probe_(std::move(liveness)),
        readiness_probe_(std::move(readiness)) {}

  std::string_view Name() const override { return kModuleName; }

  base::Result<void> Run(const base::Context& ctx) override {
    // The enum value's name is itself the network string given to Listen, so renaming a value in
    // the proto changes what is listened on. A number without a name yields an empty string.
    const std::string network = ::varnel::agent::ostrelcfg::listen_network_enum_Name(cfg_.listen().network());
    auto listener = pillar::httpserver::Listener::Listen(network, cfg_.listen().address());
    if (!listener) return base::Fail(listener.error());
    // Set up only once listening has succeeded; it closes the listener on every return below,
    // including when the server fails before serving.
    base::ScopeGuard close_listener([&listener] { listener->Close(); });
    log_.Info("Observability endpoint is up",
              {tool::logz::NetNetwork(listener->Network()), tool::logz::NetAddress(listener->Address())});
    MetricServer server{
        .Tracker = tracker_,
        .Log = log_,
        .Name = server_name_,
        .Listener = *listener,
        .PrometheusUrlPath = cfg_.prometheus().url_path(),
        .LivenessProbeUrlPath = cfg_.liveness_probe().url_path(),
        .ReadinessProbeUrlPath = cfg_.readiness_probe().url_path(),
        .Gatherer = gatherer_,
        .Registerer = registerer_,
        .LivenessProbe = liveness_probe_,
        .ReadinessProbe = readiness_probe_,
    };
    return server.Run(ctx);
  }

 private:
  pillar::errortracking::Tracker& tracker_;
  const pillar::log::Logger log_;
  // Borrowed from the configuration passed to the constructor, which must outlive this module.
  const ::varnel::agent::ostrelcfg::ObservabilityCF& cfg_;
  prometheus::Collectable& gatherer_;
  pillar::metrics::Registry& registerer_;
  // Name, version and commit joined by slashes, such as "agent/1.2/abc"; sent as the Server header
  // of routed responses.
  const std::string server_name_;
  const Probe liveness_probe_;
  const Probe readiness_probe_;
};

}  // namespace

base::Result<void> NoopProbe(const base::Context&) { return base::Ok(); }

Probe NewRedisReadinessProbe(std::function<base::Result<void>(const base::Context& ctx)> ping) {
  return [ping = std::move(ping)](const base::Context& ctx) -> base::Result<void> {
    // The prefix tells a reader of the probe's response or the log which dependency failed:
    // "timeout" is reported as "redis: timeout" or similar.
    auto pong = ping(ctx);
    if (!pong) return base::Fail(base::Wrap(pong.error(), "redis"));
    return base::Ok();
  };
}

void ApplyDefaults(ConfigurationFile& config) {
  // Each mutable call creates its submessage when absent, so the three sections without defaults
  // here are present afterwards too. Running this twice changes nothing more.
  auto* o = config.mutable_observability();
  o->mutable_tracing();
  o->mutable_sentry();
  o->mutable_logging();
  SetDefault(o->mutable_listen()->mutable_address(), kDefaultListenAddress);
  SetDefault(o->mutable_prometheus()->mutable_url_path(), kDefaultPrometheusUrlPath);
  SetDefault(o->mutable_liveness_probe()->mutable_url_path(), kDefaultLivenessProbeUrlPath);
  SetDefault(o->mutable_readiness_probe()->mutable_url_path(), kDefaultReadinessProbeUrlPath);
}

base::Result<void> MetricServer::Run(const base::Context& ctx) {
  // Built before any route, so a failure here ends Run with its error and nothing is served.
  auto metrics = monitoring::MetricsHandler::New(Gatherer, Registerer, kPrometheusTimeout);
  if (!metrics) return base::Fail(metrics.error());

  auto log_and_capture = [this](const base::Context& req_ctx, std::string_view msg, const base::Error& err) {
    Log.Error(msg, {pillar::log::Field::Err(err)});
    Tracker.Capture(base::Wrap(err, std::string(msg)), {pillar::errortracking::WithContext(req_ctx)});
  };
  auto probe_route = [log_and_capture](Probe probe, std::string failure_msg) -> monitoring::Router::Route {
    // Captures by copy, since the probe and message are parameters that are gone once the route
    // has been returned.
    return [=](pillar::httpserver::ResponseWriter& w, pillar::httpserver::Request& r) {
      auto healthy = probe(r.context);
      // The probe runs anew for each request under that request's context. Success answers 200
      // with no body; failure is logged and captured, then answers 500 with the error's text.
      if (!healthy) {
        log_and_capture(r.context, failure_msg, healthy.error());
        w.WriteHeader(500);
        (void)w.Write(healthy.error().Text());
        return;
      }
      w.WriteHeader(200);
    };
  };
  monitoring::Router router;
  router.Handle(LivenessProbeUrlPath, probe_route(LivenessProbe, "LivenessProbe failed"));
  router.Handle(ReadinessProbeUrlPath, probe_route(ReadinessProbe, "ReadinessProbe failed"));
  router.HandlePrefix(kPprofPrefix, monitoring::pprof::Index);
  router.Handle("/debug/pprof/cmdline", monitoring::pprof::Cmdline);
  router.Handle("/debug/pprof/profile",
                [](pillar::httpserver::ResponseWriter& w, pillar::httpserver::Request& r) { monitoring::pprof::Profile(w, r, kWriteTimeout); });
  router.Handle("/debug/pprof/symbol", monitoring::pprof::Symbol);
  router.Handle("/debug/pprof/trace", monitoring::pprof::Trace);
  router.Handle(PrometheusUrlPath,
                [&metrics](pillar::httpserver::ResponseWriter& w, pillar::httpserver::Request& r) { (*metrics)->Serve(w, r); });

  // The handlers borrow the router and metrics from this stack frame, so no request may still be
  // running when Run returns.
  pillar::httpserver::Server server(
      [this, &router](pillar::httpserver::ResponseWriter& w, pillar::httpserver::Request& r) {
        bool redirect = false;
        const monitoring::Router::Route* route = router.Find(r.RawPath(), &redirect);
        // Checked before the null test so that a redirect is not answered as not found. The target
        // can be fixed because pprof is the only prefix registered.
        if (redirect) {
          w.Header().Set("Location", kPprofPrefix);
          w.WriteHeader(301);
          return;
        }
        if (route == nullptr) return pillar::httpserver::NotFound(w, r);
        // Set before the route runs, because headers must be in place when the route writes its
        // status.
        w.Header().Set("Server", Name);
        (*route)(w, r);
      },
      pillar::httpserver::ServerOptions{.read_timeout = kReadTimeout, .write_timeout = kWriteTimeout, .idle_timeout = kIdleTimeout});
  return httpz::RunServer(ctx, server, Listener, kShutdownTimeout);
}

base::Result<std::unique_ptr<modserver::Module>> Factory::New(const modserver::Config& config) {
  // A null Gatherer selects the process-wide default registry. The module keeps a reference either
  // way, so the chosen one must outlive it.
  prometheus::Collectable& gatherer = Gatherer != nullptr ? *Gatherer : pillar::metrics::DefaultRegistry();
  return std::make_unique<Module>(config, gatherer, LivenessProbe, ReadinessProbe);
}

}  // namespace agent_server::module::observability
