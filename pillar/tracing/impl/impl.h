#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pillar/tracing/tracer.h"

namespace pillar::tracing::impl {

// "jaeger tracer: configuration error": wrapped by every configuration failure of the drivers.
extern const base::Error kErrConfiguration;

struct TracerAndCloser {
  std::shared_ptr<Tracer> tracer;
  // Null when the driver has nothing to release.
  std::unique_ptr<Closer> closer;
};

using Options = std::map<std::string, std::string>;

// Builds a tracer with the driver named `driver_name` ("jaeger": a tracer whose sampled spans a background
// reporter sends to the tracing backend: to the collector at http_endpoint over HTTP when that is set,
// otherwise to the agent at udp_endpoint over UDP, "localhost:6831" by default). Closing the closer sends
// what is still queued. The "jaeger" driver starts from the JAEGER_ settings of the environment
// (`ConfigFromEnv`, whose errors it returns unchanged) and applies the options on top; JAEGER_DISABLED
// gives a tracer that records nothing. Its "remote" sampler asks the sampling manager
// (JAEGER_SAMPLER_MANAGER_HOST_PORT, "localhost:5778" by default) for the service's strategy.
// Fails with "tracer: unable to load driver x: ..." (wrapping `kErrConfiguration`) for an unknown driver,
// and with the driver's own errors.
//
// The "jaeger" driver reads the options service_name, debug, sampler, sampler_param (a float; otherwise
// "sampler_param must be a float: ..."), http_endpoint and udp_endpoint. Another option fails with
// "jaeger tracer: invalid option: x: ..." when strict_parsing is non-empty, and is otherwise ignored with a
// warning through the process-wide plain logger. Without a service name the tracer cannot be built.
base::Result<TracerAndCloser> New(std::string_view driver_name, const Options& options);

}  // namespace pillar::tracing::impl
