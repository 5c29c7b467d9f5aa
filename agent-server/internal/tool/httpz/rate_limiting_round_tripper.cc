/*
 * Puts a blocking limiter in front of an HTTP transport, so that a request reaches the wrapped
 * transport only after the limiter has let it go.
 */
#include "agent-server/internal/tool/httpz/rate_limiting_round_tripper.h"

#include <utility>

namespace agent_server::tool::httpz {

RateLimitingRoundTripper::RateLimitingRoundTripper(
    std::shared_ptr<pillar::httpclient::RoundTripperInterface> delegate, std::shared_ptr<Limiter> limiter)
    : delegate_(std::move(delegate)), limiter_(std::move(limiter)) {}

base::Result<pillar::httpclient::Response> RateLimitingRoundTripper::RoundTrip(
    const base::Context& ctx, pillar::httpclient::Request request) {
  // The limiter's own error is passed on, so callers can still compare it.
  if (auto waited = limiter_->Wait(ctx); !waited) return base::Fail(waited.error());
  return delegate_->RoundTrip(ctx, std::move(request));
}

}  // namespace agent_server::tool::httpz
