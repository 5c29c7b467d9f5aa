#pragma once

#include <memory>

#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"
#include "pillar/tracing/tracer.h"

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
// As above, with spans of `tracer` instead of the process-wide tracer.
rpc::ClientMiddleware UnaryClientTracingInterceptor(std::shared_ptr<Tracer> tracer);
rpc::ClientMiddleware StreamClientTracingInterceptor(std::shared_ptr<Tracer> tracer);

// Server middleware that runs each call in a server span of `tracer`: named after the full method, a child
// of the span context in the call's incoming metadata (a new trace when there is none or it cannot be
// read), tagged "span.kind" "server" and "component" "gRPC", in the handler's context, and finished with
// the call's status.
rpc::ServerMiddleware ServerTracingInterceptor(std::shared_ptr<Tracer> tracer);

}  // namespace pillar::tracing::grpc
