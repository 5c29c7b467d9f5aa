#include "pillar/grpccorrelation/grpccorrelation.h"

#include <utility>

#include "pillar/correlation/context.h"
#include "pillar/correlation/generator.h"
#include "pillar/rpc/metadata.h"

namespace pillar::grpccorrelation {

ClientCorrelationInterceptorOption WithClientName(std::string name) {
  return [name = std::move(name)](ClientInterceptConfig& c) { c.client_name = name; };
}

ServerCorrelationInterceptorOption WithoutPropagation() {
  return [](ServerInterceptConfig& c) { c.propagate_incoming_correlation_id = false; };
}

base::Context AppendToOutgoingContext(const base::Context& ctx, const std::string& client_name) {
  base::Context out = ctx;
  std::string id = correlation::ExtractFromContext(ctx);
  if (!id.empty()) out = rpc::AppendToOutgoingMetadata(out, kMetadataCorrelationKey, std::move(id));
  if (!client_name.empty()) out = rpc::AppendToOutgoingMetadata(out, kMetadataClientNameKey, client_name);
  return out;
}

base::Context ExtractFromContext(const base::Context& ctx, bool propagate_incoming_correlation_id) {
  const rpc::Metadata* md = rpc::IncomingMetadata(ctx);
  if (md == nullptr) return correlation::ContextWithCorrelation(ctx, correlation::SafeRandomID());
  base::Context out = ctx;
  bool stored = false;
  if (propagate_incoming_correlation_id) {
    const std::vector<std::string>& ids = md->Get(kMetadataCorrelationKey);
    if (!ids.empty() && !ids.front().empty()) {
      out = correlation::ContextWithCorrelation(out, ids.front());
      stored = true;
    }
  }
  const std::vector<std::string>& names = md->Get(kMetadataClientNameKey);
  if (!names.empty()) out = correlation::ContextWithClientName(out, names.front());
  if (!stored) out = correlation::ContextWithCorrelation(out, correlation::SafeRandomID());
  return out;
}

namespace {

rpc::ClientMiddleware ClientMiddleware(std::vector<ClientCorrelationInterceptorOption> options) {
  ClientInterceptConfig config;
  for (const auto& apply : options) apply(config);
  return [client_name = std::move(config.client_name)](rpc::ClientCall& call) -> base::Result<void> {
    call.SetContext(AppendToOutgoingContext(call.Context(), client_name));
    return base::Ok();
  };
}

rpc::ServerMiddleware ServerMiddleware(std::vector<ServerCorrelationInterceptorOption> options) {
  ServerInterceptConfig config;
  for (const auto& apply : options) apply(config);
  return [propagate = config.propagate_incoming_correlation_id](rpc::ServerStream& stream) -> base::Result<void> {
    stream.SetContext(ExtractFromContext(stream.Context(), propagate));
    return base::Ok();
  };
}

}  // namespace

rpc::ClientMiddleware UnaryClientCorrelationInterceptor(std::vector<ClientCorrelationInterceptorOption> options) {
  return ClientMiddleware(std::move(options));
}

rpc::ClientMiddleware StreamClientCorrelationInterceptor(std::vector<ClientCorrelationInterceptorOption> options) {
  return ClientMiddleware(std::move(options));
}

rpc::ServerMiddleware UnaryServerCorrelationInterceptor(std::vector<ServerCorrelationInterceptorOption> options) {
  return ServerMiddleware(std::move(options));
}

rpc::ServerMiddleware StreamServerCorrelationInterceptor(std::vector<ServerCorrelationInterceptorOption> options) {
  return ServerMiddleware(std::move(options));
}

}  // namespace pillar::grpccorrelation
