#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pillar/httpclient/http.h"
#include "pillar/log/logger.h"
#include "pillar/tracing/impl/impl.h"
#include "pillar/tracing/tracer.h"

namespace agent_server::tool::tracing {

using TracerAndCloser = pillar::tracing::impl::TracerAndCloser;

// The tracer the connection string configures, reporting under `service_name` when that is non-empty
// (whatever service the string names). An empty string gives a tracer that records nothing and a closer
// that does nothing. Fails with "unable to parse connection: ..." for a string that is no tracing
// connection string, and with the driver's errors.
base::Result<TracerAndCloser> ConstructTracer(std::string_view service_name, std::string_view connection_string);

// Names the span of one HTTP request.
using OperationNamer = std::function<std::string(const pillar::httpclient::Request& request)>;

struct RoundTripperConfig {
  OperationNamer get_operation_name;
  std::shared_ptr<pillar::tracing::Tracer> tracer;
  pillar::log::Logger log = pillar::log::Logger::Nop();
};
using RoundTripperOption = std::function<void(RoundTripperConfig&)>;

RoundTripperOption WithRoundTripperTracer(std::shared_ptr<pillar::tracing::Tracer> tracer);
RoundTripperOption WithLogger(pillar::log::Logger log);

// A transport that wraps each request through `delegate` in a client span: named "METHOD scheme://host" by
// default, a child of the context's span (or a new trace), tagged with the kind, the method and the URL
// with its secrets masked, with the span context in the request's headers, log records at the moments of
// the request's life and at its end ("roundtrip complete" with the status, or "roundtrip error"). The span
// ends when the answer's head has arrived. Defaults: the process-wide tracer, a logger that discards.
// Thread-safe.
std::shared_ptr<pillar::httpclient::RoundTripperInterface> NewRoundTripper(
    std::shared_ptr<pillar::httpclient::RoundTripperInterface> delegate, std::vector<RoundTripperOption> options = {});

}  // namespace agent_server::tool::tracing
