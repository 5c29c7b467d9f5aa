/*
 * Builds client connections that differ only in where their channel comes from. Each path ends in
 * a `ClientConn::Impl` holding a provider, which `Impl::Channel` runs when a call first needs the
 * channel; the first channel it yields is kept for later calls.
 */
#include "pillar/rpc/channel.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>

#include "pillar/rpc/client_internal.h"
#include "pillar/rpc/server_internal.h"

namespace pillar::rpc {

// Wraps the ready channel in a provider that ignores the context and cannot fail.
ClientConn NewClientConn(std::shared_ptr<grpc::Channel> channel, ClientOptions options) {
  return NewClientConn(
      [channel = std::move(channel)](const base::Context&) -> base::Result<std::shared_ptr<grpc::Channel>> {
        return channel;
      },
      std::move(options));
}

ClientConn NewClientConn(ChannelProvider provider, ClientOptions options) {
  return ClientConn(std::make_shared<ClientConn::Impl>(std::move(provider), std::move(options)));
}

base::Result<std::shared_ptr<grpc::Channel>> InProcessChannel(Server& server, const base::Context& ctx) {
  if (auto r = server.WaitStarted(ctx); !r) return std::unexpected(r.error());
  return server.impl().server->InProcessChannel(grpc::ChannelArguments());
}

// The provider holds `server` by reference, so the server must outlive any call that may still run
// it. The in-process flag makes streams try the inline queue first.
ClientConn InProcessConn(Server& server, ClientOptions options) {
  return ClientConn(std::make_shared<ClientConn::Impl>(
      [&server](const base::Context& ctx) { return InProcessChannel(server, ctx); }, std::move(options),
      /*in_process=*/true));
}

// `Release` gives up the descriptor, so the channel closes it, not `fd`.
ClientConn NewClientConnFromFd(base::ScopedFd fd, ClientOptions options) {
  return NewClientConn(grpc::CreateInsecureChannelFromFd("pipe", fd.Release()), std::move(options));
}

ClientConn Dial(const std::string& target, const DialOptions& dial, ClientOptions options) {
  grpc::ChannelArguments args;
  for (const auto& [k, v] : dial.int_args) args.SetInt(k, v);
  for (const auto& [k, v] : dial.string_args) {
    // The library names itself as the primary user agent of every channel; a caller's own goes in front of
    // it, where peers read it first, rather than after it as a second value.
    if (k == GRPC_ARG_PRIMARY_USER_AGENT_STRING) {
      args.SetUserAgentPrefix(v);
    } else {
      args.SetString(k, v);
    }
  }
  auto creds = dial.transport ? dial.transport : grpc::InsecureChannelCredentials();
  // Overrides the caller's value: with a null `transport`, `Prepare` refuses per-call credentials
  // that require transport security.
  options.transport_secure = dial.transport != nullptr;
  return NewClientConn(grpc::CreateCustomChannel(target, creds, args), std::move(options));
}

}  // namespace pillar::rpc
