#pragma once

#include <grpcpp/security/credentials.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pillar/rpc/client.h"

// Connections to storage servers.
namespace repository_tools::client {

// What the scheme of a storage address asks for.
enum class ConnectionType { kInvalid, kTcp, kTls, kUnix };

// "tcp", "tls" or "unix" as the URL scheme of `address` (in any letter case); kInvalid for any other scheme
// or an address that is no URL.
ConnectionType GetConnectionType(std::string_view address);
// The "host:port" of "tcp://host:port" or "tls://host:port". Fails when the address does not parse, has a
// path (a lone "/" too) or has no host.
base::Result<std::string> ExtractHostFromRemoteURL(std::string_view address);
// The socket path after the lower-case prefix "unix:".
base::Result<std::string> ExtractPathFromSocketURL(std::string_view address);

// What a connection is made with. Dial options edit it in the order given.
struct DialSettings {
  // Run before the tracing and correlation middleware that `Dial` adds; outermost first.
  std::vector<pillar::rpc::ClientMiddleware> middleware;
  std::vector<std::shared_ptr<const pillar::rpc::CallCredentials>> credentials;
  // Must outlive the connection.
  std::vector<pillar::rpc::StatsHandler*> stats;
  std::vector<std::pair<std::string, int>> int_args;
  std::vector<std::pair<std::string, std::string>> string_args;
};
using DialOption = std::function<void(DialSettings&)>;

DialOption WithMiddleware(pillar::rpc::ClientMiddleware middleware);
DialOption WithPerRPCCredentials(std::shared_ptr<const pillar::rpc::CallCredentials> credentials);
DialOption WithStatsHandler(pillar::rpc::StatsHandler* handler);
DialOption WithChannelArg(std::string name, int value);
DialOption WithChannelArg(std::string name, std::string value);

// The client package's default dial options: none.
const std::vector<DialOption>& DefaultDialOpts();

// Replaces the transport credentials `Dial` chose (plain-text credentials for TCP and unix sockets).
using Handshaker = std::function<std::shared_ptr<grpc::ChannelCredentials>(
    std::shared_ptr<grpc::ChannelCredentials> chosen)>;

// How often a connection pings its server, also while no call is active.
inline constexpr std::chrono::seconds kKeepaliveTime{20};

// A connection to the storage server at `address`:
//   tcp://host:port    plain text
//   tls://host:port    TLS, the server verified against the system's root certificates (the file named by
//                      GRPC_DEFAULT_SSL_ROOTS_FILE_PATH when set), TLS 1.2 at least, no client certificate
//   unix:/path         the unix socket at the text after "unix:" ("unix:///path" names the same file)
// with keepalive pings every 20 seconds, and the caller's middleware followed by tracing then correlation on
// every call. Does not wait for the connection: a server that cannot be reached fails the first call with
// Unavailable. Fails with "invalid connection string: \"...\"" for other schemes and with the address
// parser's errors, wrapped as "failed to extract host for 'tcp' connection: ...". Keeps no state;
// thread-safe.
base::Result<pillar::rpc::ClientConn> Dial(const base::Context& ctx, std::string_view address,
                                           const std::vector<DialOption>& options,
                                           const Handshaker* handshaker = nullptr);
// `Dial` without a handshaker: the pool's default dial function.
base::Result<pillar::rpc::ClientConn> DialContext(const base::Context& ctx, std::string_view address,
                                                  const std::vector<DialOption>& options);

}  // namespace repository_tools::client
