/*
 * Runs an RPC server on its own thread for a test and hands out connections to it. `Start`
 * launches the thread and returns once the port is known; `TcpConn` uses that port, while
 * `InProcessConn` goes straight to the server object. `Stop` and the destructor both join the
 * thread.
 */
#include "tests/support/grpc_server.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pillar/rpc/channel.h"

namespace testsupport {

namespace {
std::atomic<bool> inline_servers = false;

pillar::rpc::ServerOptions WithTestDefaults(pillar::rpc::ServerOptions options) {
  // Only switches the option on: a caller that set it keeps it when the flag is off. It is read at
  // construction, so servers already made do not change.
  if (inline_servers.load()) options.inline_completions = true;
  return options;
}
}  // namespace

void SetInlineServersForTest(bool on) { inline_servers.store(on); }

GrpcTestServer::GrpcTestServer(pillar::rpc::ServerOptions options)
    : server_(std::make_unique<pillar::rpc::Server>(WithTestDefaults(std::move(options)))) {}

GrpcTestServer::~GrpcTestServer() {
  // Cancels what still runs, which lets `Serve` return; the server may go only after that.
  server_->Stop();
  if (serving_.joinable()) serving_.join();
}

void GrpcTestServer::Start() { Start(pillar::rpc::PortListener{.address = "127.0.0.1:0"}); }

void GrpcTestServer::Start(pillar::rpc::PortListener listener) {
  // `Serve` occupies this thread until the server stops. It stores the result there, so
  // `serve_result_` may be read only after the join.
  serving_ = std::jthread([this, listener = std::move(listener)] { serve_result_ = server_->Serve(listener); });
  if (auto r = server_->WaitStarted(base::Context::Background()); !r) {
    std::fprintf(stderr, "test gRPC server did not start: %s\n", r.error().Text().c_str());
    std::abort();
  }
  port_ = server_->BoundPort();
}

pillar::rpc::ClientConn GrpcTestServer::TcpConn(pillar::rpc::ClientOptions options) {
  return pillar::rpc::Dial("127.0.0.1:" + std::to_string(port_), {}, std::move(options));
}

pillar::rpc::ClientConn GrpcTestServer::InProcessConn(pillar::rpc::ClientOptions options) {
  return pillar::rpc::InProcessConn(*server_, std::move(options));
}

void GrpcTestServer::Stop() {
  server_->GracefulStop();
  // The check lets `Stop` be called again, and lets the destructor follow it.
  if (serving_.joinable()) serving_.join();
}

}  // namespace testsupport
