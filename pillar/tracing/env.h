#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

// Carrying a request's correlation ID and trace span to a child process through its environment.
namespace pillar::tracing {

// The environment entry naming the tracing connection setting; copied from parent to child as it is.
inline constexpr std::string_view kTracingEnvKey = "VARNEL_TRACING";
inline constexpr std::string_view kCorrelationEnvKey = "CORRELATION_ID";

// "tracing is not properly configured".
extern const base::Error kErrConfiguration;

struct ExtractFromEnvConfig {};
using ExtractFromEnvOption = std::function<void(ExtractFromEnvConfig&)>;
struct EnvInjectorConfig {};
using EnvInjectorOption = std::function<void(EnvInjectorConfig&)>;

// Adds the context's correlation ID, the process's VARNEL_TRACING and the current span's context (in the
// process-wide tracer's text-map form) to a child's environment: the given entries, then the additions as
// sorted "NAME=value" texts. Entries already in the list stay. Never fails: a span that cannot be injected is
// logged ("tracing span injection failed") and left out. Thread-safe.
using EnvInjector = std::function<std::vector<std::string>(const base::Context& ctx, std::vector<std::string> env)>;
EnvInjector NewEnvInjector(std::vector<EnvInjectorOption> options = {});

// Rebuilds a request context from this process's environment: the correlation ID of a non-empty
// CORRELATION_ID and, when the process-wide tracer finds a span context there, a server span "execute" as its
// child. Run the returned operation when the work ends (it finishes the span; it does nothing when there is
// none). Never fails.
std::pair<base::Context, std::function<void()>> ExtractFromEnv(const base::Context& ctx,
                                                              std::vector<ExtractFromEnvOption> options = {});
// As `ExtractFromEnv` over the given entries instead of the process's environment.
std::pair<base::Context, std::function<void()>> ExtractFromEnvEntries(const base::Context& ctx,
                                                                     const std::vector<std::string>& environ);

// The process's environment as "NAME=value" entries, in order.
std::vector<std::string> ProcessEnviron();

}  // namespace pillar::tracing
