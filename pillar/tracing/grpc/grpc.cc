#include "pillar/tracing/grpc/grpc.h"

#include <grpcpp/support/status.h>

#include <memory>
#include <string>
#include <utility>

#include "pillar/rpc/metadata.h"
#include "pillar/tracing/tracer.h"

namespace pillar::tracing::grpc {

namespace {

base::Result<void> TraceCall(rpc::ClientCall& call) {
  std::shared_ptr<Tracer> tracer = GlobalTracer();
  auto [span, ctx] =
      StartSpanFromContext(call.Context(), *tracer, call.Method(),
                           {.tags = {{"span.kind", std::string("client")}, {"component", std::string("gRPC")}}});
  rpc::Metadata md;
  if (const rpc::Metadata* old = rpc::OutgoingMetadata(ctx)) md = *old;
  // A span that cannot be injected still times the call; the server starts a trace of its own.
  (void)tracer->Inject(span->Context(), Format::kHttpHeaders,
                       [&md](std::string key, std::string value) { md.Set(key, {std::move(value)}); });
  call.SetContext(rpc::WithOutgoingMetadata(ctx, std::move(md)));
  call.AddFinishHook([span = std::move(span), tracer](const ::grpc::Status& status) {
    if (!status.ok()) {
      span->SetTag("error", true);
      span->LogFields({{"event", std::string("error")}, {"message", status.error_message()}});
    }
    span->SetTag("response_code", static_cast<int64_t>(status.error_code()));
    span->Finish();
  });
  return base::Ok();
}

}  // namespace

rpc::ClientMiddleware UnaryClientTracingInterceptor() {
  return [](rpc::ClientCall& call) -> base::Result<void> {
    if (call.Method() == kHealthCheckMethod) return base::Ok();
    return TraceCall(call);
  };
}

rpc::ClientMiddleware StreamClientTracingInterceptor() { return TraceCall; }

}  // namespace pillar::tracing::grpc
