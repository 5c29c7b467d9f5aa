/*
 * Carries a correlation ID and a client name in a context under two separate keys, so setting one
 * leaves the other readable, and reads both back through one lookup that turns a missing value
 * into an empty string.
 */
#include "pillar/correlation/context.h"

#include <utility>

namespace pillar::correlation {

namespace {

// Private to this file, so no other package can read or overwrite these values by accident.
constinit const base::ContextKey<std::string> kCorrelationIdKey("correlation_id");
constinit const base::ContextKey<std::string> kClientNameKey("client_name");

std::string ExtractFromContextByKey(const base::Context& ctx, const base::ContextKey<std::string>& key) {
  const std::string* v = ctx.Value(key);
  // The caller gets its own copy, and cannot tell a value that was never set from one set to an
  // empty string.
  return v != nullptr ? *v : std::string();
}

}  // namespace

base::Context ContextWithCorrelation(const base::Context& ctx, std::string correlation_id) {
  return base::WithValue(ctx, kCorrelationIdKey, std::move(correlation_id));
}

base::Context ContextWithClientName(const base::Context& ctx, std::string client_name) {
  return base::WithValue(ctx, kClientNameKey, std::move(client_name));
}

std::string ExtractFromContext(const base::Context& ctx) { return ExtractFromContextByKey(ctx, kCorrelationIdKey); }

std::string ExtractClientNameFromContext(const base::Context& ctx) {
  return ExtractFromContextByKey(ctx, kClientNameKey);
}

}  // namespace pillar::correlation
