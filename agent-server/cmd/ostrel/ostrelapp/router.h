#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "pillar/log/logger.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

namespace google::protobuf {
class ServiceDescriptor;
}  // namespace google::protobuf

namespace agent_server::module::reverse_tunnel {
namespace tracker {
class Querier;
}  // namespace tracker
namespace tunnel {
class TunnelFinder;
}  // namespace tunnel
}  // namespace agent_server::module::reverse_tunnel

// Routing of calls meant for agents between server instances: modules call an agent's service on the
// internal connection naming the agent in `kRoutingAgentIdMetadataKey`, and the router carries the call to
// whichever instance holds an idle tunnel of that agent, through that instance's private API.
namespace agent_server::cmd::ostrel::ostrelapp {

inline constexpr std::string_view kRoutingAgentIdMetadataKey = "ostrel-hop-routing-agent-id";

// Connections to other instances' private APIs by URL ("grpc://host:port", or "grpcs://host:port" for a
// private API that serves TLS). Thread-safe.
class OstrelPool {
 public:
  virtual ~OstrelPool() = default;
  // Never waits for the connection to be established: a peer that cannot be reached fails the first call.
  virtual base::Result<pillar::rpc::ClientConn> Dial(const base::Context& ctx, std::string_view url) = 0;
};

// This instance's own private API: its URL as the tunnel records give it, and its server.
struct OwnPrivateApi {
  std::string url;
  // Must outlive the pool; none when this instance has no private API.
  pillar::rpc::Server* server = nullptr;
};

// Keeps one connection per URL, so that routed calls to one instance share it, and closes the least
// recently used one beyond `max_conns` (instances come and go with their addresses). `options` are every
// connection's middleware, credentials and statistics; its `transport_secure` is set per URL. Calls to
// `own`'s URL reach its server in process, with the same middleware, credentials and checks, but without
// the socket and the encryption between this process and itself.
std::unique_ptr<OstrelPool> NewOstrelPool(pillar::rpc::ClientOptions options, OwnPrivateApi own = {},
                                          size_t max_conns = 64);

// Announces services that agents serve. `RegisterAgentApi` runs before the servers start.
class OstrelRouter {
 public:
  virtual ~OstrelRouter() = default;
  virtual void RegisterAgentApi(const google::protobuf::ServiceDescriptor* service) = 0;
};

// Without a private API no call can be routed: nothing is registered, and calls to agents' services end
// with Unimplemented.
class NopOstrelRouter final : public OstrelRouter {
 public:
  void RegisterAgentApi(const google::protobuf::ServiceDescriptor*) override {}
};

struct RouterOptions {
  // The pause between routing passes that found no instance to take the call.
  std::chrono::nanoseconds route_attempt_interval = std::chrono::seconds(3);
};

// Registers each announced method, as a bidirectional stream, on `internal_server` (the sending side:
// finds the agent's tunnels through `querier`, dials their instances through `pool` and relays the call
// to the first that takes it) and on `private_api_server` (the receiving side: waits for an idle tunnel of
// the agent in `finder` and forwards the call through it). Neither side holds a thread while a call waits for
// a tunnel, nor does the relay; the sending side's Redis reads after a call's first run on a small pool of
// the router's own.
//
// Everything passed in must outlive the servers. Thread-safe; immutable after construction.
base::Result<std::unique_ptr<OstrelRouter>> NewRouter(pillar::log::Logger log, OstrelPool& pool,
                                                      module::reverse_tunnel::tracker::Querier& querier,
                                                      module::reverse_tunnel::tunnel::TunnelFinder& finder,
                                                      pillar::rpc::Server& internal_server,
                                                      pillar::rpc::Server& private_api_server,
                                                      RouterOptions options = {});

}  // namespace agent_server::cmd::ostrel::ostrelapp
