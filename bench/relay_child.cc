/*
 * Dials the back end, then serves one method on a loopback port the kernel picks, pairing each
 * incoming stream with a new one to the back end and handing both to the frame relay. Serving runs
 * on a detached thread, while the calling thread stays in ServeUntilStopped until the parent
 * closes the stop pipe.
 */
#include "bench/relay_child.h"

#include <unistd.h>

#include <thread>

#include "agent-server/internal/tool/grpctool/raw_codec.h"
#include "agent-server/internal/tool/grpctool/relay.h"
#include "bench/server_child.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

namespace benchsupport {

namespace grpctool = agent_server::tool::grpctool;

void RunRawRelay(int port_fd, int stop_fd, const std::string& back, const std::string& method,
                 const pillar::rpc::Codec& server_codec, const std::vector<std::pair<std::string, int>>& int_args) {
  pillar::rpc::ClientOptions to_back;
  to_back.codec = &grpctool::RawCodec::Get();
  // Never destroyed: the process leaves without tearing anything down.
  auto* conn = new pillar::rpc::ClientConn(pillar::rpc::Dial(back, {.int_args = int_args}, std::move(to_back)));
  pillar::rpc::ServerOptions options;
  options.codec = &server_codec;
  options.int_args = int_args;
  auto* server = new pillar::rpc::Server(std::move(options));
  server->HandleAsync(method, [conn](pillar::rpc::ServerStream in) {
    auto out = conn->NewStream(in.Context(), in.Method(), {.beside = &in});
    // With no outgoing stream there is nothing to relay, so the caller's stream ends with the back
    // end's error.
    if (!out) {
      in.Finish(base::Result<void>(std::unexpected(out.error())));
      return;
    }
    grpctool::RelayRawFrames(std::move(in), std::move(*out));
  });
  std::thread([server] { (void)server->Serve(pillar::rpc::PortListener{.address = "127.0.0.1:0"}); }).detach();
  // Leaving before a port is written makes the parent's read hit end of file, so its Start returns
  // none.
  if (!server->WaitStarted(base::Context::Background())) _exit(1);
  ServeUntilStopped(port_fd, stop_fd, server->BoundPort());
}

}  // namespace benchsupport
