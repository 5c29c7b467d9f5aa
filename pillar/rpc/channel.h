#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/scoped_fd.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

// Where client connections meet gRPC channels. Only composition code and tests include this header.
namespace pillar::rpc {

// A connection over an existing channel.
ClientConn NewClientConn(std::shared_ptr<grpc::Channel> channel, ClientOptions options);

// Yields the channel of a connection at its first call; may block, watching `ctx`.
using ChannelProvider = std::function<base::Result<std::shared_ptr<grpc::Channel>>(const base::Context& ctx)>;
// A connection whose channel is made on the first call that needs it; a failure fails that call and the next
// call tries again.
ClientConn NewClientConn(ChannelProvider provider, ClientOptions options);

// The in-process channel of `server`: waits until the server started.
base::Result<std::shared_ptr<grpc::Channel>> InProcessChannel(Server& server, const base::Context& ctx);
// A connection to `server` in this process; calls made before the server starts wait for it.
ClientConn InProcessConn(Server& server, ClientOptions options);

// A connection over one connected, non-blocking stream socket (a socketpair end from an in-memory listener,
// say). The socket is the channel's only connection: when it breaks, calls fail for good.
ClientConn NewClientConnFromFd(base::ScopedFd fd, ClientOptions options);

struct DialOptions {
  // Null: plain text.
  std::shared_ptr<grpc::ChannelCredentials> transport;
  std::vector<std::pair<std::string, int>> int_args;
  std::vector<std::pair<std::string, std::string>> string_args;
};

// A connection to `target` (gRPC target syntax: "host:port", "unix:/path", "dns:///host:port"). Does not wait
// for the connection to be established.
ClientConn Dial(const std::string& target, const DialOptions& dial, ClientOptions options);

}  // namespace pillar::rpc
