#pragma once

#include <memory>
#include <thread>
#include <utility>

#include "base/error.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

namespace testsupport {

// How a test reaches its server: over loopback TCP or in process (parameterised tests run over these); or in
// process to a server whose streaming calls complete on the threads that caused their completions
// (`ServerOptions::inline_completions`, which the servers of a `TransportTest` of that run get).
enum class Transport { kTcp, kInProcess, kInProcessInline };

// Whether the servers a test makes from here on complete their calls inline; set by `TransportTest`.
void SetInlineServersForTest(bool inline_servers);

// A `pillar::rpc::Server` serving on a loopback TCP port (port 0, picked by the system) for one test, with
// connections to it over that port and in process. Register handlers on `server()` before `Start`. The
// destructor stops the server (cancelling calls still running) and joins its serving thread.
class GrpcTestServer {
 public:
  explicit GrpcTestServer(pillar::rpc::ServerOptions options = {});
  ~GrpcTestServer();
  GrpcTestServer(const GrpcTestServer&) = delete;
  GrpcTestServer& operator=(const GrpcTestServer&) = delete;

  pillar::rpc::Server& server() { return *server_; }

  // Starts serving on a loopback TCP port and waits until the port is bound.
  void Start();
  // Starts serving on `listener` (a TLS port, a unix socket) and waits until it is bound.
  void Start(pillar::rpc::PortListener listener);
  int port() const { return port_; }

  pillar::rpc::ClientConn TcpConn(pillar::rpc::ClientOptions options = {});
  pillar::rpc::ClientConn InProcessConn(pillar::rpc::ClientOptions options = {});
  pillar::rpc::ClientConn Conn(Transport transport, pillar::rpc::ClientOptions options = {}) {
    return transport == Transport::kTcp ? TcpConn(std::move(options)) : InProcessConn(std::move(options));
  }

  // What `Serve` returned; valid after `Stop`.
  void Stop();
  const base::Result<void>& serve_result() const { return serve_result_; }

 private:
  std::unique_ptr<pillar::rpc::Server> server_;
  int port_ = 0;
  base::Result<void> serve_result_;
  std::jthread serving_;
};

}  // namespace testsupport
