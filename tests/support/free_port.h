#pragma once

#include <chrono>

#include "base/error.h"
#include "base/scoped_fd.h"

namespace testsupport {

// A loopback TCP port nothing listens on right now, for a program that must be told its address before
// it starts. Another process may take it before the program binds it, so a caller that can retry does.
base::Result<int> FreeLoopbackPort();

// A plain TCP connection to `port` on the loopback address, connected (the server may not have accepted it
// yet): a peer that sends nothing unless the test writes to it.
base::Result<base::ScopedFd> ConnectLoopback(int port);

// A non-blocking socket listening on a free loopback port, and the port.
struct LoopbackListener {
  base::ScopedFd fd;
  int port = 0;
};
base::Result<LoopbackListener> ListenLoopback();

// Whether the peer of `fd` closes it within `wait`; what it sends meanwhile is read and dropped.
bool PeerClosesWithin(int fd, std::chrono::milliseconds wait);

}  // namespace testsupport
