/*
 * Wraps gRPC calls in trace spans on both sides. The client middleware starts a span, writes its
 * context into the outgoing metadata and leaves a finish hook on the call; the server middleware
 * reads that metadata, starts a span under the caller's and puts it in the handler's context. Both
 * hooks end in the same helper, which records the status before finishing the span.
 */
#include "pillar/tracing/grpc/grpc.h"

#include <grpcpp/support/status.h>

#include <memory>
#include <string>
#include <utility>

#include "pillar/rpc/metadata.h"
#include "pillar/tracing/tracer.h"

namespace pillar::tracing::grpc {

namespace {

// Tags the span with the call's status and finishes it.
void FinishSpan(Span& span, const ::grpc::Status& status) {
  if (!status.ok()) {
    span.SetTag("error", true);
    span.LogFields({{"event", std::string("error")}, {"message", status.error_message()}});
  }
  // Set for successful calls too, where the code is 0; a NotFound failure gives 5.
  span.SetTag("response_code", static_cast<int64_t>(status.error_code()));
  span.Finish();
}

base::Result<void> TraceCall(rpc::ClientCall& call, std::shared_ptr<Tracer> tracer) {
  auto [span, ctx] =
      StartSpanFromContext(call.Context(), *tracer, call.Method(),
                           {.tags = {{"span.kind", std::string("client")}, {"component", std::string("gRPC")}}});
  rpc::Metadata md;
  // Starts from a copy of the metadata already in the context, so the caller's own entries are
  // sent along with the span's.
  if (const rpc::Metadata* old = rpc::OutgoingMetadata(ctx)) md = *old;
  // A span that cannot be injected still times the call; the server starts a trace of its own.
  (void)tracer->Inject(span->Context(), Format::kHttpHeaders,
                       [&md](std::string key, std::string value) { md.Set(key, {std::move(value)}); });
  // Built on `ctx`, not on the call's old context, so that the new span becomes the current one
  // for the rest of the call.
  call.SetContext(rpc::WithOutgoingMetadata(ctx, std::move(md)));
  // The hook takes over the span, so this must stay after the last use of `span` above. It also
  // holds the tracer until the call has ended.
  call.AddFinishHook([span = std::move(span), tracer](const ::grpc::Status& status) { FinishSpan(*span, status); });
  return base::Ok();
}

}  // namespace

rpc::ClientMiddleware UnaryClientTracingInterceptor() {
  return [](rpc::ClientCall& call) -> base::Result<void> {
    if (call.Method() == kHealthCheckMethod) return base::Ok();
    // Looked up for each call, so middleware built before the process-wide tracer is replaced uses
    // the new one afterwards.
    return TraceCall(call, GlobalTracer());
  };
}

rpc::ClientMiddleware StreamClientTracingInterceptor() {
  return [](rpc::ClientCall& call) { return TraceCall(call, GlobalTracer()); };
}

rpc::ClientMiddleware UnaryClientTracingInterceptor(std::shared_ptr<Tracer> tracer) {
  return [tracer = std::move(tracer)](rpc::ClientCall& call) -> base::Result<void> {
    if (call.Method() == kHealthCheckMethod) return base::Ok();
    return TraceCall(call, tracer);
  };
}

rpc::ClientMiddleware StreamClientTracingInterceptor(std::shared_ptr<Tracer> tracer) {
  return [tracer = std::move(tracer)](rpc::ClientCall& call) { return TraceCall(call, tracer); };
}

rpc::ServerMiddleware ServerTracingInterceptor(std::shared_ptr<Tracer> tracer) {
  return [tracer = std::move(tracer)](rpc::ServerStream& stream) -> base::Result<void> {
    const rpc::Metadata* md = rpc::IncomingMetadata(stream.Context());
    // Without metadata nothing is visited. A key with several values is visited once for each
    // value.
    base::Result<SpanContext> parent = tracer->Extract(Format::kHttpHeaders, [md](const auto& visit) {
      if (md == nullptr) return;
      for (const auto& [k, values] : *md) {
        for (const auto& v : values) visit(k, v);
      }
    });
    StartSpanOptions options{.tags = {{"span.kind", std::string("server")}, {"component", std::string("gRPC")}}};
    // A failed extraction is not an error for the call: `child_of` stays unset and the span starts
    // a trace of its own.
    if (parent) options.child_of = *parent;
    std::shared_ptr<Span> span = tracer->StartSpan(stream.Method(), std::move(options));
    stream.SetContext(ContextWithSpan(stream.Context(), span));
    stream.AddFinishHook([span, tracer](const ::grpc::Status& status) { FinishSpan(*span, status); });
    return base::Ok();
  };
}

}  // namespace pillar::tracing::grpc
