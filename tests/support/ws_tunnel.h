#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/scoped_fd.h"

namespace testsupport {

// The client end of a WebSocket tunnel, as an agent that connects over WebSocket has it: upgrades a TCP
// connection to "host:port" offering the subprotocol "ws-tunnel", and relays one end of a socket pair to and
// from it (each chunk read from the socket goes out as one binary message). `Dial` returns the other end, a
// connected non-blocking socket for a gRPC channel (`pillar::rpc::NewClientConnFromFd`).
//
// Every operation on the WebSocket runs on the dialer's one I/O thread, so the stream is never used from two
// threads. Destroying the dialer closes the tunnel. One `Dial` per dialer.
class WsTunnelDialer {
 public:
  WsTunnelDialer();
  ~WsTunnelDialer();
  WsTunnelDialer(const WsTunnelDialer&) = delete;
  WsTunnelDialer& operator=(const WsTunnelDialer&) = delete;

  base::Result<base::ScopedFd> Dial(const std::string& address);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
