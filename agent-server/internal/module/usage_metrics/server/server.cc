/*
 * Runs a loop that posts the non-empty usage counters as one JSON object per period. Each round
 * takes a snapshot of the shared tracker, sends it, and subtracts that same snapshot only after
 * the request succeeded, so counts survive a failed send and increments made meanwhile are kept.
 * `ApplyDefaults` has to fill in the configuration before `Factory::New` reads the period from it,
 * because an unset duration reads as zero and zero makes `Run` return at once.
 */
#include "agent-server/internal/module/usage_metrics/server/server.h"

#include <google/protobuf/duration.pb.h>

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent-server/internal/tool/errz/errz.h"
#include "agent-server/internal/tool/validator/validator.h"
#include "agent-server/internal/varnel/client.h"

namespace agent_server::module::usage_metrics::server {
namespace {

constexpr std::chrono::seconds kDefaultUsageReportingPeriod{60};

class Module final : public modserver::Module {
 public:
  Module(pillar::log::Logger log, modserver::API& api, UsageTrackerCollector& usage_tracker,
         varnel::ClientInterface& varnel_client, std::chrono::nanoseconds usage_reporting_period)
      : log_(std::move(log)),
        api_(api),
        usage_tracker_(usage_tracker),
        varnel_client_(varnel_client),
        usage_reporting_period_(usage_reporting_period) {}

  std::string_view Name() const override { return kModuleName; }

  base::Result<void> Run(const base::Context& ctx) override {
    // Without this return a zero period would never move `next` ahead of the clock, and the loop
    // would spin without pausing.
    if (usage_reporting_period_ <= std::chrono::nanoseconds(0)) return base::Ok();
    auto next = std::chrono::steady_clock::now() + usage_reporting_period_;
    // The first report goes out one full period after the start. A stop ends the loop without a
    // last report, so counts not yet sent stay in the tracker.
    while (!ctx.WaitUntil(next)) {
      // A send cut short by the stop is not reported as an error; the next wait then ends the loop
      // and `Run` still returns success.
      if (auto sent = SendUsageInternal(ctx); !sent && !tool::errz::ContextDone(sent.error())) {
        api_.HandleProcessingError(ctx, log_, "Failed to send usage data", sent.error());
      }
      // Stepping from the planned time rather than from now keeps the send duration from adding
      // drift: with a 60 s period, a report due at 60 that ends at 65 is followed by one at 120.
      // If it ends at 130 instead, 120 has passed and the next is due at 190.
      next += usage_reporting_period_;
      // A report slower than the period: the next one falls one period after this one, as a ticker drops
      // the ticks it could not deliver.
      if (auto now = std::chrono::steady_clock::now(); next <= now) next = now + usage_reporting_period_;
    }
    return base::Ok();
  }

 private:
  base::Result<void> SendUsageInternal(const base::Context& ctx) {
    // This copy is both the request body and the amount subtracted later; reading the tracker a
    // second time would take away increments that were never sent.
    UsageData usage = usage_tracker_.CloneUsageData();
    if (usage.Counters.empty()) return base::Ok();
    // std::map keeps the names sorted.
    nlohmann::json body = nlohmann::json::object();
    for (const auto& [name, count] : usage.Counters) body[name] = count;
    auto done = varnel_client_.Do(ctx, {
                                           varnel::WithMethod("POST"),
                                           varnel::WithPath(kUsageMetricsApiPath),
                                           varnel::WithJsonRequestBody(body),
                                           varnel::WithJWT(true),
                                           varnel::WithResponseHandler(varnel::NoContentResponseHandler()),
                                       });
    // Returning before `Subtract` leaves the counts in place, so the next report carries them
    // together with the newer ones.
    if (!done) return done;
    usage_tracker_.Subtract(usage);
    return base::Ok();
  }

  pillar::log::Logger log_;
  // The three references are borrowed: their targets must outlive the module.
  modserver::API& api_;
  UsageTrackerCollector& usage_tracker_;
  varnel::ClientInterface& varnel_client_;
  const std::chrono::nanoseconds usage_reporting_period_;
};

}  // namespace

void ApplyDefaults(::varnel::agent::ostrelcfg::ConfigurationFile& config) {
  auto* o = config.mutable_observability();
  if (!o->has_usage_reporting_period()) {
    o->mutable_usage_reporting_period()->set_seconds(kDefaultUsageReportingPeriod.count());
  }
}

base::Result<std::unique_ptr<modserver::Module>> Factory::New(const modserver::Config& config) {
  // Stands in when no tracker was set. It is static because the module keeps a reference to it
  // after `New` returns.
  static usage_metrics::UsageTracker empty;
  return std::unique_ptr<modserver::Module>(std::make_unique<Module>(
      config.Log, config.Api, UsageTracker != nullptr ? *UsageTracker : empty, config.VarnelClient,
      tool::validator::DurationNanos(config.Config.observability().usage_reporting_period())));
}

}  // namespace agent_server::module::usage_metrics::server
