/*
 * Creates tracers by driver name and wires up the parts a "jaeger" tracer needs. New finds the
 * factory in Registry and calls it; JaegerTracerFactory loads the environment's settings, overlays
 * the options through ConfigMapper, then builds a sender, a reporter around it, an optional remote
 * sampler, and finally the tracer that uses them. The reporter and sampler are shared between the
 * tracer's options and a ReporterCloser, which the caller closes to shut them down. The two lookup
 * tables are built on first use and do not change afterwards.
 */
#include "pillar/tracing/impl/impl.h"

#include <unistd.h>

#include <charconv>
#include <functional>
#include <utility>

#include "pillar/httpclient/curl_transport.h"
#include "pillar/log/std_logger.h"
#include "pillar/tracing/impl/env_config.h"
#include "pillar/tracing/impl/remote_sampler.h"
#include "pillar/tracing/impl/reporter.h"
#include "pillar/tracing/recording_tracer.h"

namespace pillar::tracing::impl {

// Wrapped into errors so that callers can recognize them with base::Is while the text still names
// the specific problem.
const base::Error kErrConfiguration("jaeger tracer: configuration error");

namespace {

using TracerFactoryFunc = std::function<base::Result<TracerAndCloser>(const Options&)>;
using TraceConfigMapper = std::function<base::Result<void>(RecordingTracerOptions&, const std::string&)>;

// Accepts a number only if the whole text is consumed, so "0.5x" fails. std::from_chars does not
// take a leading '+', which is why it is removed first.
base::Result<double> ParseFloat(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return base::Fail("strconv.ParseFloat: parsing " + std::string(s) + ": invalid syntax");
  }
  return v;
}

const std::map<std::string, TraceConfigMapper, std::less<>>& ConfigMapper() {
  // Allocated once and deliberately not freed, so the table stays usable while other static
  // objects are destroyed at exit.
  static const auto& mapper = *new std::map<std::string, TraceConfigMapper, std::less<>>{
      {"service_name",
       [](RecordingTracerOptions& c, const std::string& v) -> base::Result<void> {
         c.service_name = v;
         return base::Ok();
       }},
      {"debug",
       [](RecordingTracerOptions& c, const std::string&) -> base::Result<void> {
         // The option's presence turns debug on; its value is not read, so an empty one works too.
         c.debug = true;
         return base::Ok();
       }},
      {"sampler",
       [](RecordingTracerOptions& c, const std::string& v) -> base::Result<void> {
         c.sampler_type = v;
         return base::Ok();
       }},
      {"sampler_param",
       [](RecordingTracerOptions& c, const std::string& v) -> base::Result<void> {
         base::Result<double> f = ParseFloat(v);
         // The parser's own reason is dropped; the caller sees the fixed message followed by the
         // configuration error.
         if (!f) return base::Fail(base::Wrap(kErrConfiguration, "sampler_param must be a float"));
         c.sampler_param = *f;
         return base::Ok();
       }},
      {"http_endpoint",
       [](RecordingTracerOptions& c, const std::string& v) -> base::Result<void> {
         c.http_endpoint = v;
         return base::Ok();
       }},
      {"udp_endpoint",
       [](RecordingTracerOptions& c, const std::string& v) -> base::Result<void> {
         c.udp_endpoint = v;
         return base::Ok();
       }},
  };
  return mapper;
}

// Where spans go when the options name no endpoint: the agent on this host, at its usual port.
constexpr std::string_view kDefaultAgent = "localhost:6831";

// Where the "remote" sampler asks when no manager is named: the agent on this host, at its usual port.
constexpr std::string_view kDefaultSamplingManager = "localhost:5778";

// Sends what is queued and stops the reporter, and stops asking the sampling manager.
class ReporterCloser : public Closer {
 public:
  ReporterCloser(std::shared_ptr<RemoteReporter> reporter, std::shared_ptr<RemoteSampler> sampler)
      : reporter_(std::move(reporter)), sampler_(std::move(sampler)) {}
  base::Result<void> Close() override {
    // The sampler is null unless the sampler type is "remote".
    if (sampler_ != nullptr) sampler_->Close();
    reporter_->Close();
    return base::Ok();
  }

 private:
  const std::shared_ptr<RemoteReporter> reporter_;
  const std::shared_ptr<RemoteSampler> sampler_;
};

base::Result<TracerAndCloser> JaegerTracerFactory(const Options& options) {
  // The settings the driver's users give it in the environment come first; the options apply on top.
  base::Result<JaegerConfig> from_env = ConfigFromEnv();
  if (!from_env) return std::unexpected(std::move(from_env).error());
  JaegerConfig env = std::move(*from_env);
  // Refers into env, so the options overwrite the environment's values in place and whatever they
  // don't mention survives.
  RecordingTracerOptions& config = env.tracer;
  auto strict = options.find("strict_parsing");
  const bool strict_parsing = strict != options.end() && !strict->second.empty();
  // The map iterates in name order, so with several bad options the alphabetically first one
  // decides the error. Under strict parsing "colour" is reported before a malformed
  // "sampler_param".
  for (const auto& [name, value] : options) {
    if (name == "strict_parsing") continue;
    const auto& mapper = ConfigMapper();
    if (auto it = mapper.find(name); it != mapper.end()) {
      if (auto r = it->second(config, value); !r) return std::unexpected(std::move(r).error());
      continue;
    }
    if (strict_parsing) return base::Fail(base::Wrap(kErrConfiguration, "jaeger tracer: invalid option: " + name));
    pillar::log::PrintStd("jaeger tracer: warning: ignoring unknown configuration option: " + name);
  }
  // Checked after the options, so a bad option still fails when tracing is disabled, and before
  // the service name, which a disabled tracer doesn't need.
  if (env.disabled) return TracerAndCloser{.tracer = std::make_shared<NopTracer>(), .closer = nullptr};
  if (config.service_name.empty()) return base::Fail("no service name provided");
  // Spans go to the backend, not into memory.
  config.max_kept_spans = 0;
  // The name is copied because the sampler and the tracer still need it in config.
  Process process{.service_name = config.service_name, .tags = {}};
  for (auto& [key, value] : env.tags) process.tags.emplace_back(key, std::move(value));
  if (char host[256]; gethostname(host, sizeof(host)) == 0) {
    // gethostname may leave a truncated name without a terminator, so the last byte is set before
    // the buffer is read as a string.
    host[sizeof(host) - 1] = '\0';
    process.tags.emplace_back("hostname", std::string(host));
  }
  std::unique_ptr<Sender> sender;
  // A collector endpoint takes precedence: when both endpoints are set, the UDP one is not used
  // for sending.
  if (!config.http_endpoint.empty()) {
    base::Result<base::Url> url = base::Url::Parse(config.http_endpoint);
    if (!url) return base::Fail(base::Wrap(kErrConfiguration, "http_endpoint: " + url.error().Text()));
    sender = NewHttpSender(std::move(process), std::move(*url), httpclient::NewCurlTransport(), env.user,
                           env.password);
  } else {
    sender = NewUdpSender(std::move(process), config.udp_endpoint.empty() ? std::string(kDefaultAgent)
                                                                          : config.udp_endpoint);
  }
  base::Result<std::shared_ptr<RemoteReporter>> reporter = RemoteReporter::Start(std::move(sender), env.reporter);
  if (!reporter) return std::unexpected(std::move(reporter).error());
  // Must be in place before the options are moved into the tracer below.
  config.reporter = *reporter;
  std::shared_ptr<RemoteSampler> sampler;
  // Tested after the options are applied, so "remote" may come from either source, while the
  // manager's address comes from the environment or the default.
  if (config.sampler_type == "remote") {
    const std::string manager = env.sampling_manager.empty() ? std::string(kDefaultSamplingManager)
                                                             : env.sampling_manager;
    sampler = RemoteSampler::Start({.service_name = config.service_name, .manager_url = "http://" + manager + "/sampling"});
    config.sampler = sampler;
  }
  base::Result<std::shared_ptr<RecordingTracer>> tracer = RecordingTracer::Create(std::move(config));
  // No closer is handed out on this path, so the reporter already started is closed here; the
  // sampler closes itself in its destructor.
  if (!tracer) {
    (*reporter)->Close();
    return std::unexpected(std::move(tracer).error());
  }
  return TracerAndCloser{.tracer = std::move(*tracer),
                         .closer = std::make_unique<ReporterCloser>(*reporter, std::move(sampler))};
}

const std::map<std::string, TracerFactoryFunc, std::less<>>& Registry() {
  static const auto& registry = *new std::map<std::string, TracerFactoryFunc, std::less<>>{
      {"jaeger", JaegerTracerFactory},
  };
  return registry;
}

}  // namespace

// An unknown driver fails before the environment is read; otherwise the factory's result, error
// included, is returned as it is.
base::Result<TracerAndCloser> New(std::string_view driver_name, const Options& options) {
  const auto& registry = Registry();
  auto it = registry.find(driver_name);
  if (it == registry.end()) {
    return base::Fail(base::Wrap(kErrConfiguration, "tracer: unable to load driver " + std::string(driver_name)));
  }
  return it->second(options);
}

}  // namespace pillar::tracing::impl
