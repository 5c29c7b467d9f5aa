/*
 * Decides which traces to sample by following a strategy fetched from a sampling manager over
 * HTTP. Start launches a thread that calls Poll repeatedly; Poll requests the strategy,
 * ParseSamplingStrategy validates it, and Apply installs it for IsSampled to use. The strategy and
 * its rate limiters are shared between the polling thread and callers under mu_, while the joining
 * of the thread is guarded separately by close_mu_. A failed poll is logged and leaves the current
 * strategy in force.
 */
#include "pillar/tracing/impl/remote_sampler.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/tasks.h"
#include "base/url.h"
#include "pillar/httpclient/curl_transport.h"
#include "pillar/log/std_logger.h"
#include "pillar/tracing/recording_tracer.h"

namespace pillar::tracing::impl {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds kPollTimeout{10};
constexpr size_t kMaxAnswerBytes = 1 << 20;

// A missing key counts as 0, but a key that is present with another type, null included, is an
// error.
base::Result<double> Number(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0.0;
  if (!it->is_number()) return base::Fail(std::string(key) + " is not a number");
  return it->get<double>();
}

// Both ends are allowed, so 0 and 1 are valid probabilities.
base::Result<double> Probability(const json& object, const char* key) {
  base::Result<double> p = Number(object, key);
  if (p && (*p < 0 || *p > 1)) return base::Fail(std::string(key) + " is outside [0, 1]");
  return p;
}

base::Result<double> Rate(const json& object, const char* key) {
  base::Result<double> r = Number(object, key);
  if (r && *r < 0) return base::Fail(std::string(key) + " is negative");
  return r;
}

// Lets callers read nested settings without checking for them first: a missing or non-object
// member becomes an empty object, whose numbers then read as 0. The result may refer into parent,
// which must outlive it.
const json& Object(const json& parent, const char* key) {
  static const auto& empty = *new json(json::object());
  auto it = parent.find(key);
  return it != parent.end() && it->is_object() ? *it : empty;
}

}  // namespace

base::Result<SamplingStrategy> ParseSamplingStrategy(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so fails the next check.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return base::Fail("sampling strategy: not a JSON object");
  SamplingStrategy s;
  // Per-operation settings take precedence: when this object is present, strategyType isn't read.
  if (auto ops = j.find("operationSampling"); ops != j.end() && ops->is_object()) {
    s.kind = SamplingStrategy::Kind::kPerOperation;
    base::Result<double> p = Probability(*ops, "defaultSamplingProbability");
    base::Result<double> lower = Rate(*ops, "defaultLowerBoundTracesPerSecond");
    if (!p) return base::Fail(base::Wrap(p.error(), "sampling strategy"));
    if (!lower) return base::Fail(base::Wrap(lower.error(), "sampling strategy"));
    s.probability = *p;
    s.lower_bound_per_second = *lower;
    const json& list = ops->value("perOperationStrategies", json::array());
    for (const json& op : list.is_array() ? list : json::array()) {
      // The check for the key must come first, because operator[] on a const json requires the key
      // to exist.
      if (!op.is_object() || !op.contains("operation") || !op["operation"].is_string()) {
        return base::Fail("sampling strategy: an operation's strategy has no operation name");
      }
      base::Result<double> q = Probability(Object(op, "probabilisticSampling"), "samplingRate");
      if (!q) return base::Fail(base::Wrap(q.error(), "sampling strategy"));
      // If an operation is listed twice, the later entry wins.
      s.operation_probabilities[op["operation"].get<std::string>()] = *q;
    }
    return s;
  }
  // The type may be a name or a number, 0 for probabilistic and 1 for rate limiting; an answer
  // without one is treated as probabilistic.
  const json type = j.value("strategyType", json("PROBABILISTIC"));
  if (type == "PROBABILISTIC" || type == 0) {
    base::Result<double> p = Probability(Object(j, "probabilisticSampling"), "samplingRate");
    if (!p) return base::Fail(base::Wrap(p.error(), "sampling strategy"));
    s.probability = *p;
    return s;
  }
  if (type == "RATE_LIMITING" || type == 1) {
    s.kind = SamplingStrategy::Kind::kRateLimiting;
    base::Result<double> r = Rate(Object(j, "rateLimitingSampling"), "maxTracesPerSecond");
    if (!r) return base::Fail(base::Wrap(r.error(), "sampling strategy"));
    s.max_traces_per_second = *r;
    return s;
  }
  return base::Fail("sampling strategy: unknown strategy type " + type.dump());
}

RemoteSampler::RemoteSampler(RemoteSamplerOptions options)
    : options_(std::move(options)),
      ctx_(base::WithCancel(base::Context::Background())),
      random_(std::random_device()()) {}

// The thread is started after construction, so it sees a complete object. It holds a raw pointer
// rather than a shared one, so it doesn't keep the sampler alive; the destructor joins it before
// the members go away. The first poll happens at once, not after an interval.
std::shared_ptr<RemoteSampler> RemoteSampler::Start(RemoteSamplerOptions options) {
  if (options.transport == nullptr) options.transport = httpclient::NewCurlTransport();
  auto sampler = std::make_shared<RemoteSampler>(std::move(options));
  sampler->poller_ = std::thread([s = sampler.get()] {
    while (!s->ctx_.first.Done()) {
      s->Poll();
      (void)base::Sleep(s->ctx_.first, s->options_.refresh_interval);
    }
  });
  return sampler;
}

RemoteSampler::~RemoteSampler() { Close(); }

// May be called repeatedly, as the destructor does after an explicit close. Cancelling comes
// before the join, since the polling loop ends only once its context is done. A second caller
// waits on close_mu_ and then finds nothing left to join, and the thread check prevents the poller
// from joining itself.
void RemoteSampler::Close() {
  ctx_.second();
  base::MutexLock lock(&close_mu_);
  if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
}

void RemoteSampler::Poll() {
  base::Result<base::Url> url = base::Url::Parse(options_.manager_url);
  if (!url) {
    log::PrintStd("jaeger tracer: sampling manager address: " + url.error().Text());
    return;
  }
  // Starts from the query already in the manager's address, so its other parameters are kept.
  base::Values query = url->Query();
  query.Set("service", options_.service_name);
  url->raw_query = query.Encode();
  auto [ctx, cancel] = base::WithTimeout(ctx_.first, kPollTimeout);
  httpclient::Request req;
  req.url = std::move(*url);
  base::Result<std::string> body = [&]() -> base::Result<std::string> {
    base::Result<httpclient::Response> res = options_.transport->RoundTrip(ctx, std::move(req));
    if (!res) return base::Fail(res.error());
    if (res->content_length > static_cast<int64_t>(kMaxAnswerBytes)) return base::Fail("the answer is too large");
    // The body is read before the status is judged, so that an error can quote up to 256
    // characters of the answer.
    base::Result<std::string> text = httpclient::ReadAll(ctx, *res->body);
    if (!text) return base::Fail(text.error());
    if (res->status_code != 200) {
      return base::Fail("status " + std::to_string(res->status_code) + ": " + text->substr(0, 256));
    }
    return text;
  }();
  // Called only after the body has been read, because that read uses the same context.
  cancel();
  // Once the sampler is closing, the outcome is dropped: no strategy is installed and the
  // cancelled request isn't logged as a failure.
  if (ctx_.first.Done()) return;
  base::Result<SamplingStrategy> strategy = body ? ParseSamplingStrategy(*body) : base::Fail(body.error());
  if (!strategy) {
    log::PrintStd("jaeger tracer: failed to fetch sampling strategy: " + strategy.error().Text());
    return;
  }
  Apply(std::move(*strategy));
}

void RemoteSampler::Apply(SamplingStrategy strategy) {
  base::MutexLock lock(&mu_);
  // Probabilities are left out of the comparison because the limiters don't depend on them.
  // Changing an operation's share from 0.1 to 0.2 keeps its limiter; changing the lower bound from
  // 1 to 2 discards them all, and IsSampled creates new ones with the new rate.
  if (strategy_ && strategy_->kind == strategy.kind &&
      strategy_->max_traces_per_second == strategy.max_traces_per_second &&
      strategy_->lower_bound_per_second == strategy.lower_bound_per_second) {
    // The same limits: keep the credit the limiters have.
    strategy_ = std::move(strategy);
    return;
  }
  limiter_.reset();
  operations_.clear();
  if (strategy.kind == SamplingStrategy::Kind::kRateLimiting) {
    limiter_.emplace(strategy.max_traces_per_second, std::max(strategy.max_traces_per_second, 1.0));
  }
  strategy_ = std::move(strategy);
}

// The lock also covers the random generator and the limiters, which change with use.
bool RemoteSampler::IsSampled(std::string_view operation) {
  base::MutexLock lock(&mu_);
  // The draw lies in [0, 1), so a probability of 0 rejects and 1 accepts.
  auto coin = [this](double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; };
  if (!strategy_) return coin(kRemoteInitialProbability);
  switch (strategy_->kind) {
    case SamplingStrategy::Kind::kProbabilistic:
      return coin(strategy_->probability);
    case SamplingStrategy::Kind::kRateLimiting:
      // Apply creates the limiter whenever it installs a strategy of this kind, so it is present
      // here.
      return limiter_->Allow();
    case SamplingStrategy::Kind::kPerOperation: {
      auto it = strategy_->operation_probabilities.find(operation);
      const bool listed = it != strategy_->operation_probabilities.end();
      const double p = listed ? it->second : strategy_->probability;
      // Operations beyond the bound share the default share and get no guaranteed rate.
      auto op = operations_.find(operation);
      if (op == operations_.end() && operations_.size() < options_.max_operations) {
        const double rate = strategy_->lower_bound_per_second;
        // With no lower bound the limiter gets 0 for both arguments, so it adds no guaranteed
        // traces.
        op = operations_.emplace(std::string(operation), RateLimiter(rate, rate > 0 ? 1 : 0)).first;
      }
      if (coin(p)) {
        // A sampled trace also spends the guaranteed rate's credit, so the bound adds traces only when the
        // share leaves an operation below it.
        if (op != operations_.end()) (void)op->second.Allow();
        return true;
      }
      // The share said no, so the trace is kept only if this operation still has guaranteed
      // credit.
      return op != operations_.end() && op->second.Allow();
    }
  }
  return false;
}

// Returns a copy taken under the lock, empty until a first strategy has been applied.
std::optional<SamplingStrategy> RemoteSampler::Strategy() const {
  base::MutexLock lock(&mu_);
  return strategy_;
}

}  // namespace pillar::tracing::impl
