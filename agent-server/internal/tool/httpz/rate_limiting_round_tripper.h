#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "pillar/httpclient/http.h"

namespace agent_server::tool::httpz {

// Decides when the next request may go. Implementations are thread-safe.
class Limiter {
 public:
  virtual ~Limiter() = default;
  // Blocks until one more request may go; fails when it may not (for instance when `ctx` ends first).
  virtual base::Result<void> Wait(const base::Context& ctx) = 0;
};

// An HTTP transport that waits on `Limiter` before each request it hands to `Delegate`. A failed wait is
// the request's error and nothing is sent. Thread-safe; both collaborators are shared.
class RateLimitingRoundTripper : public pillar::httpclient::RoundTripperInterface {
 public:
  RateLimitingRoundTripper(std::shared_ptr<pillar::httpclient::RoundTripperInterface> delegate,
                           std::shared_ptr<Limiter> limiter);

  base::Result<pillar::httpclient::Response> RoundTrip(const base::Context& ctx,
                                                       pillar::httpclient::Request request) override;

 private:
  const std::shared_ptr<pillar::httpclient::RoundTripperInterface> delegate_;
  const std::shared_ptr<Limiter> limiter_;
};

}  // namespace agent_server::tool::httpz
