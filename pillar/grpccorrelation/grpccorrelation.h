#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

namespace pillar::grpccorrelation {

// Metadata keys; they travel in lower case.
inline constexpr std::string_view kMetadataCorrelationKey = "X-Varnel-Correlation-ID";
inline constexpr std::string_view kMetadataClientNameKey = "X-Varnel-Client-Name";

struct ClientInterceptConfig {
  std::string client_name;
};
using ClientCorrelationInterceptorOption = std::function<void(ClientInterceptConfig&)>;
// Sends "X-Varnel-Client-Name" with `name` on every call.
ClientCorrelationInterceptorOption WithClientName(std::string name);

struct ServerInterceptConfig {
  bool propagate_incoming_correlation_id = true;
};
using ServerCorrelationInterceptorOption = std::function<void(ServerInterceptConfig&)>;
// Every call gets a new correlation ID, whatever the client sent.
ServerCorrelationInterceptorOption WithoutPropagation();

// Client middleware that appends the context's correlation ID ("X-Varnel-Correlation-ID") and the
// configured client name ("X-Varnel-Client-Name") to the call's outgoing metadata, each only when
// non-empty. The runtime runs client middleware for unary calls and streams alike, so the two names make
// the same middleware: install one of them on a connection.
rpc::ClientMiddleware UnaryClientCorrelationInterceptor(std::vector<ClientCorrelationInterceptorOption> options = {});
rpc::ClientMiddleware StreamClientCorrelationInterceptor(std::vector<ClientCorrelationInterceptorOption> options = {});

// Server middleware that puts a correlation ID and the client name into the call's context: the incoming
// correlation ID when there is a non-empty one and propagation is on, otherwise a new one; the first
// incoming client name, even an empty one, when there is one. As on the client side, both names make the
// same middleware.
rpc::ServerMiddleware UnaryServerCorrelationInterceptor(std::vector<ServerCorrelationInterceptorOption> options = {});
rpc::ServerMiddleware StreamServerCorrelationInterceptor(std::vector<ServerCorrelationInterceptorOption> options = {});

// The context an outgoing call carries correlation in (what the client middleware does).
base::Context AppendToOutgoingContext(const base::Context& ctx, const std::string& client_name);
// The context a server call's handler runs under (what the server middleware does).
base::Context ExtractFromContext(const base::Context& ctx, bool propagate_incoming_correlation_id);

}  // namespace pillar::grpccorrelation
