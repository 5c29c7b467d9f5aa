#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pillar/httpclient/http.h"

namespace pillar::correlation {

struct InstrumentedRoundTripperConfig {
  std::string client_name;
};
using InstrumentedRoundTripperOption = std::function<void(InstrumentedRoundTripperConfig&)>;

// Sends "X-Varnel-Client-Name" with `name` on every request.
InstrumentedRoundTripperOption WithClientName(std::string name);

// A transport that puts the context's correlation ID into the header "X-Request-ID" and the configured
// client name into "X-Varnel-Client-Name" (each replacing values already there, each only when non-empty)
// and then sends the request through `delegate`, whose result it returns unchanged. Thread-safe.
std::shared_ptr<httpclient::RoundTripperInterface> NewInstrumentedRoundTripper(
    std::shared_ptr<httpclient::RoundTripperInterface> delegate,
    std::vector<InstrumentedRoundTripperOption> options = {});

}  // namespace pillar::correlation
