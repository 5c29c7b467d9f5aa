/*
 * Wraps an HTTP round tripper so that outgoing requests can name their origin: the correlation ID
 * is read from the context on every call, while the client name is fixed when the wrapper is
 * built, and the delegate then does the actual exchange.
 */
#include "pillar/correlation/instrumented_round_tripper.h"

#include <utility>

#include "pillar/correlation/context.h"

namespace pillar::correlation {

namespace {

class InstrumentedRoundTripper : public httpclient::RoundTripperInterface {
 public:
  InstrumentedRoundTripper(std::shared_ptr<httpclient::RoundTripperInterface> delegate,
                           InstrumentedRoundTripperConfig config)
      : delegate_(std::move(delegate)), config_(std::move(config)) {}

  base::Result<httpclient::Response> RoundTrip(const base::Context& ctx, httpclient::Request request) override {
    std::string id = ExtractFromContext(ctx);
    // With no ID in the context, the header is left as the caller set it.
    if (!id.empty()) request.header.Set("X-Request-ID", std::move(id));
    if (!config_.client_name.empty()) request.header.Set("X-Varnel-Client-Name", config_.client_name);
    return delegate_->RoundTrip(ctx, std::move(request));
  }

 private:
  const std::shared_ptr<httpclient::RoundTripperInterface> delegate_;
  const InstrumentedRoundTripperConfig config_;
};

}  // namespace

InstrumentedRoundTripperOption WithClientName(std::string name) {
  // Copied rather than moved out of the closure, so one option can be applied to several configs.
  return [name = std::move(name)](InstrumentedRoundTripperConfig& c) { c.client_name = name; };
}

std::shared_ptr<httpclient::RoundTripperInterface> NewInstrumentedRoundTripper(
    std::shared_ptr<httpclient::RoundTripperInterface> delegate, std::vector<InstrumentedRoundTripperOption> options) {
  InstrumentedRoundTripperConfig config;
  // Applied in order, so the last client name given wins.
  for (const auto& apply : options) apply(config);
  return std::make_shared<InstrumentedRoundTripper>(std::move(delegate), std::move(config));
}

}  // namespace pillar::correlation
