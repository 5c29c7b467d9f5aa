#pragma once

#include "pillar/rpc/client.h"

// Inside this namespace `grpc` names this package: the framework's namespace is spelled `::grpc`.
namespace pillar::tracing::grpc {

// The health check, which is never traced by the unary form.
inline constexpr std::string_view kHealthCheckMethod = "/grpc.health.v1.Health/Check";

// Client middleware that runs each call in a client span of the process-wide tracer (taken when the call
// starts): named after the full method, a child of the context's span, with the span context in the
// call's outgoing metadata, finished with the call's status. The runtime runs client middleware for unary
// calls and streams alike: install one of the two. The unary form lets health checks pass untraced; the
// stream form traces every call.
rpc::ClientMiddleware UnaryClientTracingInterceptor();
rpc::ClientMiddleware StreamClientTracingInterceptor();

}  // namespace pillar::tracing::grpc
