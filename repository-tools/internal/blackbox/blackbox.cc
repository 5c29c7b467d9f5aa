/*
 * Times trial clones of the configured repositories and publishes the results as Prometheus
 * gauges. `Run` opens the listener, starts `ProbeLoop` on a second thread and serves metrics on
 * the calling one. The loop runs one probe at a time through `RunProbe`, which writes to the
 * gauges that `RegisterGauges` puts in the default registry. Both reach them through `Gauges()`,
 * so they work on the same objects.
 */
#include "repository-tools/internal/blackbox/blackbox.h"

#include <prometheus/gauge.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include "base/scope_guard.h"
#include "base/thread_name.h"
#include "pillar/httpserver/server.h"
#include "pillar/log/standard_logger.h"
#include "pillar/metrics/metrics.h"
#include "pillar/monitoring/monitoring.h"
#include "repository-tools/internal/git/stats/clone.h"
#include "repository-tools/internal/version/version.h"

namespace repository_tools::blackbox {
namespace {

using pillar::log::Field;

// `kGauges` and the `values` array in `RunProbe` follow this order, so a new gauge needs the same
// position in all three, before `kGaugeCount`. An entry left out of `kGauges` would have a null
// name.
enum GaugeIndex {
  kGetFirstPacket,
  kGetTotalTime,
  kGetAdvertisedRefs,
  kWantedRefs,
  kPostTotalTime,
  kPostFirstProgressPacket,
  kPostFirstPackPacket,
  kPostPackBytes,
  kGaugeCount,
};

struct GaugeSpec {
  const char* name;
  const char* help;
};

constexpr std::array<GaugeSpec, kGaugeCount> kGauges = {{
    {"get_first_packet_seconds", "Time to first Git packet in GET /info/refs response"},
    {"get_total_time_seconds", "Time to receive entire GET /info/refs response"},
    {"get_advertised_refs", "Number of Git refs advertised in GET /info/refs"},
    {"wanted_refs", "Number of Git refs selected for (fake) Git clone (branches + tags)"},
    {"post_total_time_seconds", "Time to receive entire POST /upload-pack response"},
    {"post_first_progress_packet_seconds", "Time to first progress band Git packet in POST /upload-pack response"},
    {"post_first_pack_packet_seconds", "Time to first pack band Git packet in POST /upload-pack response"},
    {"post_pack_bytes", "Number of pack band bytes in POST /upload-pack response"},
}};

// Built on the first call, which C++ makes thread-safe for a local static. The array is never
// freed, so it stays usable while the process shuts down.
std::array<std::shared_ptr<pillar::metrics::GaugeVec>, kGaugeCount>& Gauges() {
  static auto& gauges = *[] {
    auto* g = new std::array<std::shared_ptr<pillar::metrics::GaugeVec>, kGaugeCount>();
    for (size_t i = 0; i < kGaugeCount; ++i) {
      (*g)[i] = std::make_shared<pillar::metrics::GaugeVec>(std::string("tavrin_blackbox_git_http_") + kGauges[i].name,
                                                   kGauges[i].help);
    }
    return g;
  }();
  return gauges;
}

// 1,500,000,000 ns gives 1.5.
double Seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// Sets the gauges only after a successful clone. A failed probe returns earlier, so its gauges
// keep the values of its last success and the log entry is what tells of the failure.
void RunProbe(const base::Context& parent, const Probe& probe, std::chrono::nanoseconds timeout) {
  // One stalled server must not hold up the other probes, nor leave the gauges quietly stale.
  auto [ctx, cancel] = base::WithTimeout(parent, timeout);
  // Cancels on both the failing and the successful return.
  base::ScopeGuard end([&cancel] { cancel(); });
  const pillar::log::Logger log = pillar::log::StandardLogger().Get().With({Field::String("probe", probe.Name)});
  log.Info("starting probe");
  git::stats::Clone clone(probe.URL, probe.User, probe.Password);
  if (base::Result<void> done = clone.Perform(ctx); !done) {
    log.Error("probe failed", {Field::Err(done.error())});
    return;
  }
  log.Info("finished probe");
  const std::array<double, kGaugeCount> values = {
      Seconds(clone.get.FirstGitPacket()),
      Seconds(clone.get.ResponseBody()),
      static_cast<double>(clone.get.discovery.Refs.size()),
      static_cast<double>(clone.RefsWanted()),
      Seconds(clone.post.ResponseBody()),
      Seconds(clone.BandFirstPacket("progress")),
      Seconds(clone.BandFirstPacket("pack")),
      static_cast<double>(clone.BandPayloadSize("pack")),
  };
  // The name is the sole label, so two probes with the same name write to the same series.
  for (size_t i = 0; i < kGaugeCount; ++i) Gauges()[i]->Family().Add({{"probe", probe.Name}}).Set(values[i]);
}

}  // namespace

void RegisterGauges() {
  for (const std::shared_ptr<pillar::metrics::GaugeVec>& g : Gauges()) (void)pillar::metrics::DefaultRegistry().Register(g);
}

// `SleepDuration` is both the pause and the limit for one probe: at 900 s, three stalled probes
// can stretch a round to 2700 s before the pause begins. It must be above zero, as `ParseConfig`
// ensures, or probes would time out at once and the loop would spin.
void ProbeLoop(const base::Context& ctx, const Config& config) {
  while (!ctx.Done()) {
    for (const Probe& probe : config.Probes) {
      // Ends a round early on cancellation instead of starting the remaining probes.
      if (ctx.Done()) return;
      RunProbe(ctx, probe, config.SleepDuration);
    }
    (void)ctx.WaitUntil(std::chrono::steady_clock::now() + config.SleepDuration);
  }
}

base::Result<void> Run(const Config& config) {
  // Listening comes first, so an address that cannot be bound is reported before a thread exists.
  base::Result<pillar::httpserver::Listener> listener =
      pillar::httpserver::Listener::Listen("tcp", config.PrometheusListenAddr);
  if (!listener) return base::Fail(listener.error());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread borrows `ctx` and `config`. Both outlive it, because the `jthread` is joined before
  // `Run` returns.
  std::jthread loop([&ctx, &config] {
    base::SetThreadName("probe-loop");
    ProbeLoop(ctx, config);
  });
  // Declared after `loop` so that it is destroyed first: the context is cancelled, and then the
  // thread is joined. In the opposite order the join would wait for a loop that nobody had told to
  // stop.
  base::ScopeGuard stop_loop([&cancel] { cancel(); });
  return pillar::monitoring::Start({
      pillar::monitoring::WithListener(*listener),
      pillar::monitoring::WithBuildInformation(version::Version(), version::BuildTime()),
  });
}

}  // namespace repository_tools::blackbox
