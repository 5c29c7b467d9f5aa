/*
 * Passes a request's correlation ID and trace span between processes as environment entries. On
 * the receiving side the entries become a map, from which the correlation ID is read and the
 * process-wide tracer looks for a parent span. On the sending side the injector gathers its
 * additions from the context and the process, then appends them to the child's list. Both sides
 * use the tracer's text-map form, so what one injects the other can extract.
 */
#include "pillar/tracing/env.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "pillar/correlation/context.h"
#include "pillar/log/standard_logger.h"
#include "pillar/tracing/tracer.h"

extern char** environ;

namespace pillar::tracing {

const base::Error kErrConfiguration("tracing is not properly configured");

namespace {

// Names to values; an entry without "=" is skipped and a later entry of a name replaces an earlier one.
std::map<std::string, std::string, std::less<>> EnvironAsMap(const std::vector<std::string>& entries) {
  std::map<std::string, std::string, std::less<>> m;
  for (const std::string& e : entries) {
    // Only the first "=" separates: "CORRELATION_ID=a=b" gives the name "CORRELATION_ID" and the
    // value "a=b".
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    m[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return m;
}

}  // namespace

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  // The array ends with a null pointer, and `environ` itself can be null, for example after
  // glibc's clearenv().
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::pair<base::Context, std::function<void()>> ExtractFromEnv(const base::Context& ctx,
                                                              std::vector<ExtractFromEnvOption> options) {
  ExtractFromEnvConfig config;
  for (const ExtractFromEnvOption& o : options) o(config);
  return ExtractFromEnvEntries(ctx, ProcessEnviron());
}

std::pair<base::Context, std::function<void()>> ExtractFromEnvEntries(const base::Context& ctx,
                                                                     const std::vector<std::string>& environ) {
  std::shared_ptr<Tracer> tracer = GlobalTracer();
  // `environ` here is the parameter, which hides the process's global array of that name.
  auto env = EnvironAsMap(environ);
  base::Context out = ctx;
  std::string correlation_id;
  if (auto it = env.find(kCorrelationEnvKey); it != env.end() && !it->second.empty()) {
    correlation_id = it->second;
    // Done before the span lookup, so the correlation ID reaches the caller even when no parent
    // span is found.
    out = correlation::ContextWithCorrelation(out, correlation_id);
  }
  base::Result<SpanContext> parent = tracer->Extract(Format::kTextMap, [&](const auto& visit) {
    for (const auto& [k, v] : env) visit(k, v);
  });
  if (!parent) return {out, [] {}};
  StartSpanOptions span_options{.child_of = *parent, .tags = {{"span.kind", std::string("server")}}};
  if (!correlation_id.empty()) span_options.tags.emplace_back("correlation_id", correlation_id);
  std::shared_ptr<Span> span = tracer->StartSpan("execute", std::move(span_options));
  out = ContextWithSpan(out, span);
  // The returned operation shares ownership of the span, so it can finish it even after the
  // returned context is gone.
  return {out, [span] { span->Finish(); }};
}

EnvInjector NewEnvInjector(std::vector<EnvInjectorOption> options) {
  EnvInjectorConfig config;
  for (const EnvInjectorOption& o : options) o(config);
  return [](const base::Context& ctx, std::vector<std::string> env) {
    std::map<std::string, std::string, std::less<>> additions;
    if (std::string id = correlation::ExtractFromContext(ctx); !id.empty()) {
      additions[std::string(kCorrelationEnvKey)] = id;
    }
    // A variable set to the empty string is still copied, as "VARNEL_TRACING="; only an unset one
    // is left out.
    if (const char* tracing = std::getenv(std::string(kTracingEnvKey).c_str()); tracing != nullptr) {
      additions[std::string(kTracingEnvKey)] = tracing;
    }
    if (std::shared_ptr<Span> span = SpanFromContext(ctx)) {
      base::Result<void> r = span->GetTracer().Inject(
          span->Context(), Format::kTextMap, [&](std::string k, std::string v) { additions[k] = std::move(v); });
      if (!r) {
        log::ContextLogger(ctx).Error("tracing span injection failed", {log::Field::Err(r.error())});
      }
    }
    std::vector<std::string> texts;
    texts.reserve(additions.size());
    for (const auto& [k, v] : additions) texts.push_back(k + "=" + v);
    // The map orders by name alone, while the texts are ordered with their "=": "A1=x" sorts
    // before "A=x" although the name "A" comes before "A1".
    std::sort(texts.begin(), texts.end());
    // Additions go after the given entries, so `EnvironAsMap`, where the last entry wins, reads
    // the new value: "CORRELATION_ID=old" followed by "CORRELATION_ID=abc" gives "abc".
    for (std::string& t : texts) env.push_back(std::move(t));
    return env;
  };
}

}  // namespace pillar::tracing
