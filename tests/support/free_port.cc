/*
 * Opens IPv4 TCP sockets on the loopback address for tests: to find a free port, connect to one,
 * or listen on one. The two functions that need a free port bind port 0 and ask the kernel which
 * it chose. Sockets handed to the caller are owned by a `ScopedFd`, which also closes them on the
 * error paths.
 */
#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace testsupport {

base::Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return base::Fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // `sin_port` is still 0 here, which makes the kernel pick a port; `getsockname` then writes the
  // chosen one into `addr`.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return base::Fail("bind a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

base::Result<base::ScopedFd> ConnectLoopback(int port) {
  base::ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail("connect to port " + std::to_string(port));
  }
  return fd;
}

base::Result<LoopbackListener> ListenLoopback() {
  LoopbackListener l{.fd = base::ScopedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))};
  if (!l.fd) return base::Fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // With a backlog, clients can connect before the test accepts. The socket is non-blocking, so an
  // accept with nobody waiting returns at once.
  if (::bind(l.fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd.Get(), 64) != 0 ||
      ::getsockname(l.fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail("listen on a free loopback port");
  }
  l.port = ntohs(addr.sin_port);
  return l;
}

bool PeerClosesWithin(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    // Polls in slices of 50 ms to recheck the deadline, so the call can overrun `wait` by about
    // one slice. A hang-up or socket error also makes `poll` return 1, though only POLLIN is asked
    // for.
    if (::poll(&readable, 1, 50) != 1) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of stream counts as closed, and so does a real error such as a connection reset. EAGAIN
    // and EINTR say nothing about the peer, so the wait goes on.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

}  // namespace testsupport
