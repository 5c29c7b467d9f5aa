#include "agent-server/internal/module/observability/observability.h"

#include <prometheus/collectable.h>
#include <prometheus/text_serializer.h>
#include <zlib.h>

#include <map>
#include <utility>

#include "agent-server/internal/module/observability/pprof.h"
#include "agent-server/internal/tool/logz/logz.h"
#include "agent-server/internal/tool/metric/metric.h"
#include "base/scope_guard.h"
#include "base/strings.h"

namespace agent_server::module::observability {
namespace {

namespace httpz = tool::httpz;
using ::varnel::agent::ostrelcfg::ConfigurationFile;

constexpr char kDefaultListenAddress[] = "127.0.0.1:8151";
constexpr char kDefaultPrometheusUrlPath[] = "/metrics";
constexpr char kDefaultLivenessProbeUrlPath[] = "/liveness";
constexpr char kDefaultReadinessProbeUrlPath[] = "/readiness";

// The endpoint's HTTP settings, shared with the Kubernetes API proxy's listener.
constexpr std::chrono::seconds kReadTimeout{1};
constexpr std::chrono::seconds kWriteTimeout{15};
constexpr std::chrono::seconds kIdleTimeout{60};
constexpr std::chrono::seconds kShutdownTimeout{15};

constexpr char kPprofPrefix[] = "/debug/pprof/";
constexpr char kTextFormat[] = "text/plain; version=0.0.4; charset=utf-8";

void SetDefault(std::string* field, const char* value) {
  if (field->empty()) *field = value;
}

// Whether the client takes a gzip answer: "gzip" among the Accept-Encoding codings, without q=0.
bool AcceptsGzip(const httpz::Header& header) {
  const std::vector<std::string>* values = header.Values("Accept-Encoding");
  if (values == nullptr) return false;
  for (const std::string& value : *values) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string_view part = std::string_view(value).substr(start, comma == std::string::npos ? comma : comma - start);
      start = comma == std::string::npos ? value.size() + 1 : comma + 1;
      std::string_view coding = part.substr(0, part.find(';'));
      while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
      while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
      if (coding != "gzip") continue;
      std::string_view params = part.substr(std::min(part.size(), part.find(';')));
      std::string compact;
      for (char c : params) {
        if (c != ' ') compact.push_back(c);
      }
      if (compact == ";q=0" || compact == ";q=0.0" || compact == ";q=0.00" || compact == ";q=0.000") return false;
      return true;
    }
  }
  return false;
}

base::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip wrapper rather than a zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: init failed");
  }
  base::ScopeGuard end([&zs] { deflateEnd(&zs); });
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return base::Fail("gzip: deflate failed");
  out.resize(zs.total_out);
  return out;
}

// The metrics route's own two metrics: answers by status code, and answers being served.
struct HandlerMetrics {
  std::shared_ptr<tool::metric::CounterVec> requests = std::make_shared<tool::metric::CounterVec>(
      "promhttp_metric_handler_requests_total", "Total number of scrapes by HTTP status code.");
  std::shared_ptr<tool::metric::GaugeVec> in_flight = std::make_shared<tool::metric::GaugeVec>(
      "promhttp_metric_handler_requests_in_flight", "Current number of scrapes being served.");
};

class Router {
 public:
  using Route = std::function<void(httpz::ResponseWriter&, httpz::Request&)>;

  void Handle(std::string path, Route route) { routes_.emplace(std::move(path), std::move(route)); }
  void HandlePrefix(std::string prefix, Route route) { prefix_ = {std::move(prefix), std::move(route)}; }

  // Exact paths first, then the subtree; the subtree's root without its slash is redirected to it.
  const Route* Find(std::string_view path, bool* redirect) const {
    *redirect = false;
    if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
    if (!prefix_.first.empty()) {
      if (path.starts_with(prefix_.first)) return &prefix_.second;
      if (path.size() + 1 == prefix_.first.size() && prefix_.first.starts_with(path)) *redirect = true;
    }
    return nullptr;
  }

 private:
  std::map<std::string, Route, std::less<>> routes_;
  std::pair<std::string, Route> prefix_;
};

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
    const std::string network = ::varnel::agent::ostrelcfg::listen_network_enum_Name(cfg_.listen().network());
    auto listener = httpz::Listener::Listen(network, cfg_.listen().address());
    if (!listener) return base::Fail(listener.error());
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
  const ::varnel::agent::ostrelcfg::ObservabilityCF& cfg_;
  prometheus::Collectable& gatherer_;
  tool::metric::Registry& registerer_;
  const std::string server_name_;
  const Probe liveness_probe_;
  const Probe readiness_probe_;
};

}  // namespace

base::Result<void> NoopProbe(const base::Context&) { return base::Ok(); }

Probe NewRedisReadinessProbe(std::function<base::Result<void>(const base::Context& ctx)> ping) {
  return [ping = std::move(ping)](const base::Context& ctx) -> base::Result<void> {
    auto pong = ping(ctx);
    if (!pong) return base::Fail(base::Wrap(pong.error(), "redis"));
    return base::Ok();
  };
}

void ApplyDefaults(ConfigurationFile& config) {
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
  HandlerMetrics metrics;
  auto unregister = tool::metric::Register(Registerer, {metrics.requests, metrics.in_flight});
  if (!unregister) return base::Fail(unregister.error());
  base::ScopeGuard unregister_metrics([&unregister] { (*unregister)(); });
  prometheus::Gauge& in_flight = metrics.in_flight->Family().Add({});

  auto log_and_capture = [this](const base::Context& req_ctx, std::string_view msg, const base::Error& err) {
    Log.Error(msg, {pillar::log::Field::Err(err)});
    Tracker.Capture(base::Wrap(err, std::string(msg)), {pillar::errortracking::WithContext(req_ctx)});
  };
  auto probe_route = [log_and_capture](Probe probe, std::string failure_msg) -> Router::Route {
    return [=](httpz::ResponseWriter& w, httpz::Request& r) {
      auto healthy = probe(r.context);
      if (!healthy) {
        log_and_capture(r.context, failure_msg, healthy.error());
        w.WriteHeader(500);
        (void)w.Write(healthy.error().Text());
        return;
      }
      w.WriteHeader(200);
    };
  };
  auto prometheus_route = [this, &metrics, &in_flight](httpz::ResponseWriter& w, httpz::Request& r) {
    in_flight.Increment();
    base::ScopeGuard done([&in_flight] { in_flight.Decrement(); });
    const auto start = std::chrono::steady_clock::now();
    std::string text = prometheus::TextSerializer().Serialize(Gatherer.Collect());
    int status = 200;
    if (std::chrono::steady_clock::now() - start > kPrometheusTimeout) {
      status = 503;
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      text = "Exceeded configured timeout of " + base::FormatDuration(kPrometheusTimeout) + ".\n";
    } else {
      w.Header().Set("Content-Type", kTextFormat);
      if (AcceptsGzip(r.header)) {
        if (auto compressed = Gzip(text)) {
          w.Header().Set("Content-Encoding", "gzip");
          text = std::move(*compressed);
        }
      }
      w.Header().Add("Vary", "Accept-Encoding");
    }
    metrics.requests->Family().Add({{"code", std::to_string(status)}}).Increment();
    w.WriteHeader(status);
    (void)w.Write(text);
  };

  Router router;
  router.Handle(LivenessProbeUrlPath, probe_route(LivenessProbe, "LivenessProbe failed"));
  router.Handle(ReadinessProbeUrlPath, probe_route(ReadinessProbe, "ReadinessProbe failed"));
  router.HandlePrefix(kPprofPrefix, pprof::Index);
  router.Handle("/debug/pprof/cmdline", pprof::Cmdline);
  router.Handle("/debug/pprof/profile",
                [](httpz::ResponseWriter& w, httpz::Request& r) { pprof::Profile(w, r, kWriteTimeout); });
  router.Handle("/debug/pprof/symbol", pprof::Symbol);
  router.Handle("/debug/pprof/trace", pprof::Trace);
  router.Handle(PrometheusUrlPath, prometheus_route);

  httpz::Server server(
      [this, &router](httpz::ResponseWriter& w, httpz::Request& r) {
        bool redirect = false;
        const Router::Route* route = router.Find(r.RawPath(), &redirect);
        if (redirect) {
          w.Header().Set("Location", kPprofPrefix);
          w.WriteHeader(301);
          return;
        }
        if (route == nullptr) return httpz::NotFound(w, r);
        w.Header().Set("Server", Name);
        (*route)(w, r);
      },
      httpz::ServerOptions{.read_timeout = kReadTimeout, .write_timeout = kWriteTimeout, .idle_timeout = kIdleTimeout});
  return httpz::RunServer(ctx, server, Listener, kShutdownTimeout);
}

base::Result<std::unique_ptr<modserver::Module>> Factory::New(const modserver::Config& config) {
  prometheus::Collectable& gatherer = Gatherer != nullptr ? *Gatherer : tool::metric::DefaultRegistry();
  return std::make_unique<Module>(config, gatherer, LivenessProbe, ReadinessProbe);
}

}  // namespace agent_server::module::observability
