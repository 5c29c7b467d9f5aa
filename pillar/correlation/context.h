#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace pillar::correlation {

// A child of `ctx` that carries `correlation_id` as the request's correlation ID.
base::Context ContextWithCorrelation(const base::Context& ctx, std::string correlation_id);
// A child of `ctx` that carries `client_name` as the name of the program that made the request.
base::Context ContextWithClientName(const base::Context& ctx, std::string client_name);

// The correlation ID the context carries, or "" when it carries none.
std::string ExtractFromContext(const base::Context& ctx);
// The client name the context carries, or "" when it carries none.
std::string ExtractClientNameFromContext(const base::Context& ctx);

}  // namespace pillar::correlation
