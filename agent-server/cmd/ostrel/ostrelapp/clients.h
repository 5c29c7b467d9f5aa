#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "agent-server/cmd/ostrel/ostrelapp/app.h"
#include "agent-server/cmd/ostrel/ostrelapp/router.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "agent-server/internal/tool/httpz/rate_limiting_round_tripper.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "pillar/errortracking/errortracking.h"
#include "pillar/log/logger.h"
#include "pillar/rpc/stats.h"
#include "repository-tools/client/pool.h"

namespace pillar::tracing {
class Tracer;
}  // namespace pillar::tracing

// How the agent server's outgoing clients are configured: secrets, rate limits and the error tracker.
namespace agent_server::cmd::ostrel::ostrelapp {

// The length the web application's shared secret must decode to.
inline constexpr size_t kAuthSecretLength = 32;
// A JWT secret shorter than this is guessed more easily than its signatures are forged.
inline constexpr size_t kMinJwtSecretLength = 32;

// A token bucket: `refill_rate_per_second` tokens a second up to `bucket_size`, full at first. Each `Wait`
// takes one token, waiting for it when the bucket is empty; a wait whose context ends first fails with the
// context's error and takes nothing. Thread-safe.
class TokenBucket final : public tool::httpz::Limiter, public tool::grpctool::ClientLimiter {
 public:
  TokenBucket(double refill_rate_per_second, uint32_t bucket_size);
  base::Result<void> Wait(const base::Context& ctx) override;

 private:
  const double rate_;
  const double size_;
  base::Mutex mu_;
  // May go below zero: tokens promised to waiters.
  double tokens_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point last_ ABSL_GUARDED_BY(mu_);
};

std::shared_ptr<TokenBucket> NewTokenBucket(const ::varnel::agent::ostrelcfg::TokenBucketRateLimitCF& config);

// The web application's shared secret from `file`: standard base64 with padding (line breaks skipped) that
// decodes to exactly 32 bytes. Fails with "read file: ...", "decoding: ..." or "decoding: expecting 32
// bytes, was N"; a read that waits ends with `ctx`.
[[nodiscard]] base::Result<std::string> LoadAuthSecret(const base::Context& ctx, const std::string& file);

// The JWT secret of the API or the private API server: the whole content of `file`, which the setting
// `setting` names, byte for byte. An empty file fails with "<setting>: secret file <file> is empty", as
// tokens signed with an empty key would pass; a secret shorter than 32 bytes is logged as a warning. A read
// that waits ends with `ctx`.
[[nodiscard]] base::Result<std::string> LoadJwtSecret(const base::Context& ctx, const pillar::log::Logger& log,
                                                      std::string_view setting, const std::string& file);

// The error tracker of observability.sentry: a tracker that reports nothing when no endpoint is set.
[[nodiscard]] base::Result<std::unique_ptr<pillar::errortracking::Tracker>> ConstructErrorTracker(
    const pillar::log::Logger& log, const ConfigurationFile& config);

// The connection pool to storage servers: each connection counts its calls (`client_stats`, which must
// outlive the pool), names the agent server in its user agent and correlation metadata, is traced with
// `tracer`, and waits on the process's global token bucket and on a bucket of its own.
std::unique_ptr<repository_tools::client::Pool> ConstructTavrinPool(const ConfigurationFile& config,
                                                                    pillar::rpc::StatsHandler& client_stats,
                                                                    std::shared_ptr<pillar::tracing::Tracer> tracer);

// Connections to the private APIs of the server's instances: each call is signed with `secret` (the private
// API's own secret file, as it is), counted by the RPC metrics, correlated, traced with `tracer`, and its
// answers validated; calls to `own` stay in this process. The in-flight gauge of client calls is the storage
// connections' alone.
std::unique_ptr<OstrelPool> ConstructOstrelPool(std::string secret, std::shared_ptr<pillar::tracing::Tracer> tracer,
                                                OwnPrivateApi own);

// "varnel-ostrel/<version>/<commit>": the user agent and release of the agent server.
std::string OstrelUserAgent();

}  // namespace agent_server::cmd::ostrel::ostrelapp
