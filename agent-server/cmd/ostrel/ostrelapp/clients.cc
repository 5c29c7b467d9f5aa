#include "agent-server/cmd/ostrel/ostrelapp/clients.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent-server/cmd/cmd.h"
#include "agent-server/internal/tool/logz/logz.h"
#include "base/file.h"
#include "agent-server/internal/tool/metric/rpc_metrics.h"
#include "base/tasks.h"
#include "pillar/grpccorrelation/grpccorrelation.h"
#include "pillar/tracing/grpc/grpc.h"
#include "repository-tools/client/dial.h"

namespace agent_server::cmd::ostrel::ostrelapp {

namespace cfg = ::varnel::agent::ostrelcfg;

TokenBucket::TokenBucket(double refill_rate_per_second, uint32_t bucket_size)
    : rate_(refill_rate_per_second),
      size_(bucket_size),
      tokens_(bucket_size),
      last_(std::chrono::steady_clock::now()) {}

base::Result<void> TokenBucket::Wait(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::chrono::nanoseconds wait(0);
  {
    base::MutexLock lock(&mu_);
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(size_, tokens_ + elapsed * rate_);
    last_ = now;
    tokens_ -= 1;
    if (tokens_ < 0) {
      if (rate_ <= 0) {
        tokens_ += 1;
        return base::Fail(fmt::format("rate: Wait(n=1) exceeds limiter's burst {}", size_));
      }
      wait = std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / rate_ * 1e9));
    }
  }
  if (wait.count() == 0) return base::Ok();
  if (auto r = base::Sleep(ctx, wait); !r) {
    // The promised token goes back to the bucket.
    base::MutexLock lock(&mu_);
    tokens_ = std::min(size_, tokens_ + 1);
    return r;
  }
  return base::Ok();
}

std::shared_ptr<TokenBucket> NewTokenBucket(const cfg::TokenBucketRateLimitCF& config) {
  return std::make_shared<TokenBucket>(config.refill_rate_per_second(), config.bucket_size());
}

base::Result<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // The characters that count, with their places in `text` for error messages.
  std::string chars;
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    chars.push_back(text[i]);
    at.push_back(i);
  }
  auto illegal = [&](size_t k) {
    return base::Fail(fmt::format("illegal base64 data at input byte {}", k < at.size() ? at[k] : text.size()));
  };
  std::string out;
  for (size_t q = 0; q < chars.size(); q += 4) {
    if (q + 4 > chars.size()) return illegal(q);
    size_t pads = 0;
    uint32_t acc = 0;
    for (size_t k = q; k < q + 4; ++k) {
      if (chars[k] == '=') {
        // Padding fills the end of the last quantum only, after at least two characters.
        if (k < q + 2 || q + 4 != chars.size()) return illegal(k);
        ++pads;
        acc <<= 6;
        continue;
      }
      if (pads > 0) return illegal(k);
      int v = value(chars[k]);
      if (v < 0) return illegal(k);
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>((acc >> 16) & 0xff));
    if (pads < 2) out.push_back(static_cast<char>((acc >> 8) & 0xff));
    if (pads < 1) out.push_back(static_cast<char>(acc & 0xff));
  }
  return out;
}

base::Result<std::string> LoadAuthSecret(const std::string& file) {
  auto text = base::ReadFile(file);
  if (!text) return base::Fail(base::Wrap(std::move(text).error(), "read file"));
  auto decoded = DecodeBase64(*text);
  if (!decoded) return base::Fail(base::Wrap(std::move(decoded).error(), "decoding"));
  if (decoded->size() != kAuthSecretLength) {
    return base::Fail(fmt::format("decoding: expecting {} bytes, was {}", kAuthSecretLength, decoded->size()));
  }
  return std::move(*decoded);
}

std::unique_ptr<repository_tools::client::Pool> ConstructTavrinPool(const ConfigurationFile& config,
                                                                    pillar::rpc::StatsHandler& client_stats,
                                                                    std::shared_ptr<pillar::tracing::Tracer> tracer) {
  namespace client = repository_tools::client;
  std::shared_ptr<TokenBucket> global = NewTokenBucket(config.tavrin().global_api_rate_limit());
  cfg::TokenBucketRateLimitCF per_server = config.tavrin().per_server_api_rate_limit();
  // The bucket lives as long as the middleware that waits on it, which the connection keeps.
  auto limiting = [](std::shared_ptr<TokenBucket> bucket) {
    pillar::rpc::ClientMiddleware wait = tool::grpctool::StreamClientLimitingInterceptor(*bucket);
    return client::WithMiddleware(
        [bucket = std::move(bucket), wait = std::move(wait)](pillar::rpc::ClientCall& call) { return wait(call); });
  };
  return client::NewPoolWithOptions({
      client::WithDialOptions({
          client::WithChannelArg("grpc.primary_user_agent", OstrelUserAgent()),
          client::WithStatsHandler(&client_stats),
      }),
      client::WithDialer([global, per_server, tracer, limiting](const base::Context& ctx, std::string_view address,
                                                                const std::vector<client::DialOption>& options) {
        std::vector<client::DialOption> all = {
            client::WithMiddleware(tool::metric::DefaultClientMetrics().Middleware()),
            client::WithMiddleware(pillar::grpccorrelation::StreamClientCorrelationInterceptor(
                {pillar::grpccorrelation::WithClientName("varnel-ostrel")})),
            client::WithMiddleware(pillar::tracing::grpc::StreamClientTracingInterceptor(tracer)),
            limiting(global),
            limiting(NewTokenBucket(per_server)),
        };
        all.insert(all.end(), options.begin(), options.end());
        return client::DialContext(ctx, address, all);
      }),
  });
}

std::string OstrelUserAgent() { return fmt::format("varnel-ostrel/{}/{}", cmd::Version(), cmd::Commit()); }

base::Result<std::unique_ptr<pillar::errortracking::Tracker>> ConstructErrorTracker(const pillar::log::Logger& log,
                                                                                    const ConfigurationFile& config) {
  const cfg::SentryCF& sentry = config.observability().sentry();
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
