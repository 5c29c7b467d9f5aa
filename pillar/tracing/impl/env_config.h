#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pillar/tracing/impl/reporter.h"
#include "pillar/tracing/recording_tracer.h"

namespace pillar::tracing::impl {

// The jaeger driver's settings as its users set them in the environment, before the connection string's
// options are applied on top.
struct JaegerConfig {
  // Service name, sampler type and parameter, logging of spans, collector and agent endpoints.
  RecordingTracerOptions tracer;
  // The collector's basic authentication.
  std::string user;
  std::string password;
  // "host:port" of the sampling manager the "remote" sampler asks; empty: the local agent's.
  std::string sampling_manager;
  ReporterOptions reporter;
  // Tags of the reporting process.
  std::vector<std::pair<std::string, std::string>> tags;
  // No tracer: nothing is recorded.
  bool disabled = false;
};

// Reads JAEGER_SERVICE_NAME, JAEGER_DISABLED, JAEGER_TAGS ("k=v,k2=${VAR:default}"), JAEGER_SAMPLER_TYPE,
// JAEGER_SAMPLER_PARAM, JAEGER_SAMPLER_MANAGER_HOST_PORT, JAEGER_REPORTER_MAX_QUEUE_SIZE,
// JAEGER_REPORTER_FLUSH_INTERVAL, JAEGER_REPORTER_LOG_SPANS, JAEGER_AGENT_HOST, JAEGER_AGENT_PORT,
// JAEGER_ENDPOINT, JAEGER_USER and JAEGER_PASSWORD. An empty variable counts as unset. A value that does not
// parse fails with "cannot parse env var NAME=value: reason".
base::Result<JaegerConfig> ConfigFromEnv();

}  // namespace pillar::tracing::impl
