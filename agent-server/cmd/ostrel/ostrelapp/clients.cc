/*
 * Builds what the agent server needs for its outgoing calls: secrets read from files, token
 * buckets, two connection pools with their middleware, and an error tracker. The secrets are
 * loaded separately and passed in, so file errors surface before a pool is made. Storage
 * connections share one global token bucket, and each dial adds a bucket of its own; the pool for
 * private APIs sets up no bucket. What runs on a later dial or call holds its own copies or shared
 * pointers, except the stats handler, which is kept by address.
 */
#include "agent-server/cmd/ostrel/ostrelapp/clients.h"

#include <grpc/grpc.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent-server/cmd/cmd.h"
#include "agent-server/internal/api/jwt.h"
#include "agent-server/internal/tool/logz/logz.h"
#include "base/base64.h"
#include "base/file.h"
#include "pillar/metrics/rpc_metrics.h"
#include "base/tasks.h"
#include "pillar/grpccorrelation/grpccorrelation.h"
#include "pillar/tracing/grpc/grpc.h"
#include "repository-tools/client/dial.h"

namespace agent_server::cmd::ostrel::ostrelapp {

namespace cfg = ::varnel::agent::ostrelcfg;

// Starting the clock here means that the first `Wait` credits just the time since construction.
TokenBucket::TokenBucket(double refill_rate_per_second, uint32_t bucket_size)
    : rate_(refill_rate_per_second),
      size_(bucket_size),
      tokens_(bucket_size),
      last_(std::chrono::steady_clock::now()) {}

// A caller takes its token at once, even if that makes the count negative, and then sleeps until
// the refill covers the debt. This spaces out concurrent callers: at 10 tokens a second and a
// count of 0, the first goes to -1 and sleeps 0.1 s, the next goes to -2 and sleeps 0.2 s.
base::Result<void> TokenBucket::Wait(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::chrono::nanoseconds wait(0);
  {
    // Held for the arithmetic and released before the sleep, so other callers can reserve their
    // tokens meanwhile.
    base::MutexLock lock(&mu_);
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - last_).count();
    // Refill is computed on demand, without a timer, and capped at the bucket size: with size 3, 1
    // token left and 0.5 s at 10 a second, 1 + 5 = 6 becomes 3.
    tokens_ = std::min(size_, tokens_ + elapsed * rate_);
    last_ = now;
    tokens_ -= 1;
    if (tokens_ < 0) {
      // Without a positive rate the debt would never be paid and the division below would have no
      // meaning, so the token is put back and the call fails at once.
      if (rate_ <= 0) {
        tokens_ += 1;
        return base::Fail(fmt::format("rate: Wait(n=1) exceeds limiter's burst {}", size_));
      }
      // The debt divided by the rate, in nanoseconds: 0.5 tokens short at 10 a second is 0.05 s,
      // or 50000000.
      wait = std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / rate_ * 1e9));
    }
  }
  if (wait.count() == 0) return base::Ok();
  if (auto r = base::Sleep(ctx, wait); !r) {
    // The promised token goes back to the bucket.
    base::MutexLock lock(&mu_);
    // Capped because the bucket may have refilled during the sleep. `last_` stays as it is, so the
    // next `Wait` credits the time since then.
    tokens_ = std::min(size_, tokens_ + 1);
    return r;
  }
  return base::Ok();
}

// Shared ownership lets a dialer and the middleware of several connections hold the same bucket.
std::shared_ptr<TokenBucket> NewTokenBucket(const cfg::TokenBucketRateLimitCF& config) {
  return std::make_shared<TokenBucket>(config.refill_rate_per_second(), config.bucket_size());
}

base::Result<std::string> LoadAuthSecret(const base::Context& ctx, const std::string& file) {
  auto text = base::ReadFileBounded(ctx, file, kMaxFileSize);
  if (!text) return base::Fail(base::Wrap(std::move(text).error(), "read file"));
  auto decoded = base::Base64Decode(*text);
  if (!decoded) return base::Fail(base::Wrap(std::move(decoded).error(), "decoding"));
  // Checked after decoding, because line breaks and padding make the length of the file useless as
  // a measure.
  if (decoded->size() != kAuthSecretLength) {
    return base::Fail(fmt::format("decoding: expecting {} bytes, was {}", kAuthSecretLength, decoded->size()));
  }
  return std::move(*decoded);
}

// Nothing is trimmed, so a trailing newline is part of the key and of its length: 31 characters
// and a newline make 32 bytes and give no warning.
base::Result<std::string> LoadJwtSecret(const base::Context& ctx, const pillar::log::Logger& log,
                                        std::string_view setting, const std::string& file) {
  auto secret = base::ReadFileBounded(ctx, file, kMaxFileSize);
  if (!secret) return secret;
  if (secret->empty()) return base::Fail(fmt::format("{}: secret file {} is empty", setting, file));
  if (secret->size() < kMinJwtSecretLength) {
    // A short secret is still returned. The log entry carries its length and the setting's name,
    // not its content.
    log.Warn(fmt::format("JWT secret is shorter than {} bytes, which makes it easier to guess", kMinJwtSecretLength),
             {pillar::log::Field::String("setting", std::string(setting)),
              pillar::log::Field::Int64("secret_length", static_cast<int64_t>(secret->size()))});
  }
  return secret;
}

std::unique_ptr<repository_tools::client::Pool> ConstructTavrinPool(const ConfigurationFile& config,
                                                                    pillar::rpc::StatsHandler& client_stats,
                                                                    std::shared_ptr<pillar::tracing::Tracer> tracer) {
  namespace client = repository_tools::client;
  // Created once per pool and captured by the dialer, so calls on all of its connections draw on
  // the same tokens.
  std::shared_ptr<TokenBucket> global = NewTokenBucket(config.tavrin().global_api_rate_limit());
  // Copied because the dialer runs after this function has returned, when `config` may be gone.
  cfg::TokenBucketRateLimitCF per_server = config.tavrin().per_server_api_rate_limit();
  // The bucket lives as long as the middleware that waits on it, which the connection keeps.
  auto limiting = [](std::shared_ptr<TokenBucket> bucket) {
    // Made before `bucket` is moved into the closure. Moving the shared pointer leaves the bucket
    // where it is, so the reference taken here stays valid.
    pillar::rpc::ClientMiddleware wait = tool::grpctool::StreamClientLimitingInterceptor(*bucket);
    return client::WithMiddleware(
        [bucket = std::move(bucket), wait = std::move(wait)](pillar::rpc::ClientCall& call) { return wait(call); });
  };
  return client::NewPoolWithOptions({
      client::WithDialOptions({
          client::WithChannelArg(GRPC_ARG_PRIMARY_USER_AGENT_STRING, OstrelUserAgent()),
          client::WithStatsHandler(&client_stats),
      }),
      client::WithDialer([global, per_server, tracer, limiting](const base::Context& ctx, std::string_view address,
                                                                const std::vector<client::DialOption>& options) {
        // Built anew for each dial, which is what gives a connection its own, initially full,
        // per-server bucket.
        std::vector<client::DialOption> all = {
            client::WithMiddleware(pillar::metrics::DefaultClientMetrics().Middleware()),
            client::WithMiddleware(pillar::grpccorrelation::StreamClientCorrelationInterceptor(
                {pillar::grpccorrelation::WithClientName("varnel-ostrel")})),
            client::WithMiddleware(pillar::tracing::grpc::StreamClientTracingInterceptor(tracer)),
            limiting(global),
            limiting(NewTokenBucket(per_server)),
        };
        // Options given by the caller of the dial come after the built-in ones.
        all.insert(all.end(), options.begin(), options.end());
        return client::DialContext(ctx, address, all);
      }),
  });
}

std::unique_ptr<OstrelPool> ConstructOstrelPool(std::string secret, std::shared_ptr<pillar::tracing::Tracer> tracer,
                                                OwnPrivateApi own) {
  pillar::rpc::ClientOptions options;
  // The validating interceptor is specific to this pool; the storage connections are set up
  // without it.
  options.middleware = {
      pillar::metrics::DefaultClientMetrics().Middleware(),
      pillar::grpccorrelation::StreamClientCorrelationInterceptor(
          {pillar::grpccorrelation::WithClientName("varnel-ostrel")}),
      pillar::tracing::grpc::StreamClientTracingInterceptor(std::move(tracer)),
      tool::grpctool::StreamClientValidatingInterceptor(),
  };
  // Allowed over plain connections too: the private API may be served without TLS inside the cluster.
  options.credentials = {std::make_shared<api::JwtCredentials>(std::move(secret), "varnel-ostrel", "varnel-ostrel",
                                                               /*insecure=*/true)};
  return NewOstrelPool(std::move(options), std::move(own));
}

// The storage user agent and the error tracker's version both use this string, so a change of
// format reaches both.
std::string OstrelUserAgent() { return fmt::format("varnel-ostrel/{}/{}", cmd::Version(), cmd::Commit()); }

base::Result<std::unique_ptr<pillar::errortracking::Tracker>> ConstructErrorTracker(const pillar::log::Logger& log,
                                                                                    const ConfigurationFile& config) {
  const cfg::SentryCF& sentry = config.observability().sentry();
  // Returning a tracker that does nothing, not null, spares callers a check for whether tracking
  // is configured.
  if (sentry.dsn().empty()) return std::make_unique<pillar::errortracking::NopTracker>();
  log.Debug("Initializing Sentry error tracking",
            {tool::logz::SentryDSN(sentry.dsn()), tool::logz::SentryEnv(sentry.environment())});
  return pillar::errortracking::NewTracker({
      pillar::errortracking::WithSentryDSN(sentry.dsn()),
      pillar::errortracking::WithVersion(OstrelUserAgent()),
      pillar::errortracking::WithSentryEnvironment(sentry.environment()),
  });
}

}  // namespace agent_server::cmd::ostrel::ostrelapp
