/*
 * Builds a JaegerConfig from JAEGER_ environment variables, stopping at the first value that does
 * not parse. ConfigFromEnv reads them through Env, which turns an unset variable into an empty
 * string, so one emptiness test covers both cases and optional parsed settings keep their
 * defaults. Failures go through ParseError, which puts the variable's name and value before the
 * reason. ParseTags splits the tag list and looks up the variables that tag values refer to. No
 * state is kept between calls.
 */
#include "pillar/tracing/impl/env_config.h"

#include <cstdlib>
#include <string_view>

#include "base/strings.h"

namespace pillar::tracing::impl {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

base::Error ParseError(const char* name, const std::string& value, const base::Error& reason) {
  return base::Error("cannot parse env var " + std::string(name) + "=" + value + ": " + reason.Text());
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "k=v, k2=${VAR:default}": a value in that form is the variable's value, or the default when it is unset.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseTags(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> tags;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // A trailing comma is accepted, since "a=1," leaves nothing to read, but "a=1,,b=2" yields an
    // empty item that fails for want of '='.
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return base::Fail("tag \"" + std::string(Trim(item)) + "\" has no value");
    std::string_view key = Trim(item.substr(0, eq));
    std::string_view value = Trim(item.substr(eq + 1));
    if (key.empty()) return base::Fail("a tag has no name");
    if (value.starts_with("${") && value.ends_with("}")) {
      // Drops the leading "${" and the closing brace: "${VAR:eu}" has 9 characters, so the 6 of
      // "VAR:eu" remain.
      std::string_view inner = value.substr(2, value.size() - 3);
      size_t colon = inner.find(':');
      std::string var(inner.substr(0, colon));
      const char* set = std::getenv(var.c_str());
      // A variable set to an empty string gives an empty value here, not the default. The view
      // borrows from the environment or the input text until emplace_back stores a copy.
      value = set != nullptr ? std::string_view(set)
                             : (colon == std::string_view::npos ? std::string_view() : inner.substr(colon + 1));
    }
    tags.emplace_back(std::string(key), std::string(value));
  }
  return tags;
}

}  // namespace

base::Result<JaegerConfig> ConfigFromEnv() {
  JaegerConfig c;
  c.tracer.service_name = Env("JAEGER_SERVICE_NAME");
  if (std::string v = Env("JAEGER_DISABLED"); !v.empty()) {
    base::Result<bool> b = base::ParseBool(v);
    if (!b) return base::Fail(ParseError("JAEGER_DISABLED", v, b.error()));
    c.disabled = *b;
  }
  if (std::string v = Env("JAEGER_TAGS"); !v.empty()) {
    auto tags = ParseTags(v);
    if (!tags) return base::Fail(ParseError("JAEGER_TAGS", v, tags.error()));
    c.tags = std::move(*tags);
  }
  if (std::string v = Env("JAEGER_SAMPLER_TYPE"); !v.empty()) c.tracer.sampler_type = v;
  if (std::string v = Env("JAEGER_SAMPLER_PARAM"); !v.empty()) {
    base::Result<double> f = base::ParseFloat(v);
    if (!f) return base::Fail(ParseError("JAEGER_SAMPLER_PARAM", v, f.error()));
    c.tracer.sampler_param = *f;
  }
  c.sampling_manager = Env("JAEGER_SAMPLER_MANAGER_HOST_PORT");
  if (std::string v = Env("JAEGER_REPORTER_MAX_QUEUE_SIZE"); !v.empty()) {
    base::Result<int64_t> n = base::ParseInt(v);
    // Turns a parsed but unusable number into a failed result, so it shares the error path of text
    // that does not parse.
    if (n && *n <= 0) n = base::Fail("must be positive");
    if (!n) return base::Fail(ParseError("JAEGER_REPORTER_MAX_QUEUE_SIZE", v, n.error()));
    c.reporter.queue_size = static_cast<size_t>(*n);
  }
  if (std::string v = Env("JAEGER_REPORTER_FLUSH_INTERVAL"); !v.empty()) {
    base::Result<std::chrono::nanoseconds> d = base::ParseDuration(v);
    if (d && d->count() <= 0) d = base::Fail("must be positive");
    if (!d) return base::Fail(ParseError("JAEGER_REPORTER_FLUSH_INTERVAL", v, d.error()));
    // Truncation to milliseconds can turn a positive interval into 0: 500 microseconds becomes 0
    // and is raised to 1 ms.
    c.reporter.flush_interval = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*d),
                                         std::chrono::milliseconds(1));
  }
  if (std::string v = Env("JAEGER_REPORTER_LOG_SPANS"); !v.empty()) {
    base::Result<bool> b = base::ParseBool(v);
    if (!b) return base::Fail(ParseError("JAEGER_REPORTER_LOG_SPANS", v, b.error()));
    c.tracer.debug = *b;
  }
  std::string host = Env("JAEGER_AGENT_HOST");
  std::string port = Env("JAEGER_AGENT_PORT");
  if (!port.empty()) {
    // The port is checked as a number from 1 to 65535 but stays text, ready to be joined to the
    // host.
    base::Result<uint64_t> p = base::ParseUint(port);
    if (p && (*p == 0 || *p > 65535)) p = base::Fail(base::kErrRange);
    if (!p) return base::Fail(ParseError("JAEGER_AGENT_PORT", port, p.error()));
  }
  if (!host.empty() || !port.empty()) {
    // Either variable alone is enough: port 6832 gives "localhost:6832", host "agent.local" gives
    // "agent.local:6831". With neither set the endpoint is left alone and the driver falls back to
    // its own default.
    c.tracer.udp_endpoint = (host.empty() ? "localhost" : host) + ":" + (port.empty() ? "6831" : port);
  }
  c.tracer.http_endpoint = Env("JAEGER_ENDPOINT");
  c.user = Env("JAEGER_USER");
  c.password = Env("JAEGER_PASSWORD");
  return c;
}

}  // namespace pillar::tracing::impl
