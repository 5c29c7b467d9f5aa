#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "pillar/httpclient/http.h"
#include "pillar/tracing/sampler.h"

namespace pillar::tracing::impl {

// What the sampling manager says a service's traces are sampled by.
struct SamplingStrategy {
  enum class Kind { kProbabilistic, kRateLimiting, kPerOperation } kind = Kind::kProbabilistic;
  // kProbabilistic: the share of traces; kPerOperation: the share for operations not listed.
  double probability = 0;
  // kRateLimiting: traces a second at most.
  double max_traces_per_second = 0;
  // kPerOperation: traces a second each operation records at least, whatever its share.
  double lower_bound_per_second = 0;
  std::map<std::string, double, std::less<>> operation_probabilities;
};

// The sampling manager's answer (JSON): "strategyType" ("PROBABILISTIC"/0 or "RATE_LIMITING"/1) with
// "probabilisticSampling" {"samplingRate"} or "rateLimitingSampling" {"maxTracesPerSecond"}; an
// "operationSampling" object {"defaultSamplingProbability", "defaultLowerBoundTracesPerSecond",
// "perOperationStrategies": [{"operation", "probabilisticSampling": {"samplingRate"}}]} makes it per
// operation. Shares must lie in [0, 1] and rates must not be negative.
base::Result<SamplingStrategy> ParseSamplingStrategy(std::string_view json);

struct RemoteSamplerOptions {
  std::string service_name;
  // The manager's strategy address; the service name is added as the query "service".
  std::string manager_url = "http://localhost:5778/sampling";
  std::chrono::nanoseconds refresh_interval = std::chrono::minutes(1);
  // Operations with a sampler of their own; others get the default share.
  size_t max_operations = 2000;
  // Null: the process's HTTP client.
  std::shared_ptr<httpclient::RoundTripperInterface> transport;
};

// Samples as the sampling manager says: it asks at once and then every refresh interval, samples with
// `kRemoteInitialProbability` until the first good answer, and keeps the last good strategy while the
// manager fails or answers nonsense (each such failure is logged on the process-wide plain logger).
// Thread-safe; destroying it stops the polling.
class RemoteSampler : public Sampler {
 public:
  static std::shared_ptr<RemoteSampler> Start(RemoteSamplerOptions options);
  ~RemoteSampler() override;

  bool IsSampled(std::string_view operation) override;
  // Stops asking the manager; sampling goes on with the last strategy.
  void Close();
  // The strategy in use, none before the first good answer.
  std::optional<SamplingStrategy> Strategy() const;

  explicit RemoteSampler(RemoteSamplerOptions options);

 private:
  struct Operation;
  void Poll();
  void Apply(SamplingStrategy strategy);

  const RemoteSamplerOptions options_;
  const std::pair<base::Context, base::CancelFunc> ctx_;
  mutable base::Mutex mu_;
  std::mt19937_64 random_ ABSL_GUARDED_BY(mu_);
  std::optional<SamplingStrategy> strategy_ ABSL_GUARDED_BY(mu_);
  std::optional<RateLimiter> limiter_ ABSL_GUARDED_BY(mu_);
  // Per operation: its lower-bound limiter.
  std::map<std::string, RateLimiter, std::less<>> operations_ ABSL_GUARDED_BY(mu_);
  // Held while the poller is joined, apart from `mu_`, which the poller takes.
  base::Mutex close_mu_;
  std::thread poller_;
};

}  // namespace pillar::tracing::impl
