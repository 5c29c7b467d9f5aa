/*
 * Turns a network name and an address into a bound, listening, non-blocking socket, and owns that
 * descriptor until it is closed. `Listen` chooses the socket family and address, `OpenListening`
 * makes the system calls, and for TCP `FormatSockName` reads back what the kernel bound, so a
 * request for port 0 reports the port really chosen. Ownership passes by move: the source keeps
 * descriptor -1 and no path to unlink, so destroying it does nothing.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "base/file.h"
#include "pillar/httpserver/server.h"

namespace pillar::httpserver {
namespace {

// Empty when the socket cannot be asked. Any family but IPv4 is read as IPv6, which holds because
// only the TCP path calls this; the brackets keep the port apart from the address's own colons, as
// in "[::1]:80".
std::string FormatSockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
}

// Opens, binds and listens; -1 with `op` and errno set on failure.
int OpenListening(int family, const sockaddr* addr, socklen_t len, int v6only, const char*& op) {
  op = "socket";
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  if (family != AF_UNIX) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must come before `bind`. 1 takes IPv6 only, 0 also takes IPv4 on the same socket, and -1
  // leaves the system's default.
  if (family == AF_INET6 && v6only >= 0) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  op = "bind";
  if (::bind(fd, addr, len) == 0) {
    op = "listen";
    if (::listen(fd, SOMAXCONN) == 0) return fd;
  }
  // `close` may overwrite errno, and the caller reports the error of the step named in `op`.
  const int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

base::Result<Listener> Listener::Listen(std::string_view network, std::string_view address) {
  auto fail = [&](std::string_view op, int err) {
    return base::Fail(fmt::format("listen {} {}: {}: {}", network, address, op, base::ErrnoText(err)));
  };
  Listener l;
  const char* op = "";
  if (network == "unix") {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The path needs room for a terminating zero, which the zeroed struct supplies: with a
    // 108-byte `sun_path`, 107 bytes pass and 108 fail.
    if (address.empty() || address.size() >= sizeof sun.sun_path) return fail("bind", EINVAL);
    std::memcpy(sun.sun_path, address.data(), address.size());
    l.fd_ = OpenListening(AF_UNIX, reinterpret_cast<const sockaddr*>(&sun), sizeof sun, -1, op);
    if (l.fd_ < 0) return fail(op, errno);
    l.network_ = "unix";
    l.address_ = std::string(address);
    // Set only once the socket is bound, so a failed attempt never deletes a file that was already
    // at that path.
    l.unlink_path_ = l.address_;
    return l;
  }
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Fail(fmt::format("listen {}: unknown network {}", network, network));
  }
  // The last colon, so that "[::1]:80" splits into "[::1]" and "80".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail(fmt::format("listen {} {}: address {}: missing port in address", network, address, address));
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  if (host.empty()) {
    // Every interface: a dual-stack socket for "tcp" where the system has IPv6.
    const uint16_t p = static_cast<uint16_t>(std::atoi(port.c_str()));
    if (network != "tcp4") {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(p);
      a.sin6_addr = in6addr_any;
      l.fd_ = OpenListening(AF_INET6, reinterpret_cast<const sockaddr*>(&a), sizeof a, network == "tcp6" ? 1 : 0, op);
      // Only a system without IPv6 lets "tcp" go on to IPv4; other errors, such as a port in use,
      // are reported here.
      if (l.fd_ < 0 && (network == "tcp6" || errno != EAFNOSUPPORT)) return fail(op, errno);
    }
    if (l.fd_ < 0) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(p);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      l.fd_ = OpenListening(AF_INET, reinterpret_cast<const sockaddr*>(&a), sizeof a, -1, op);
      if (l.fd_ < 0) return fail(op, errno);
    }
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return base::Fail(fmt::format("listen {} {}: lookup {}: {}", network, address, host, gai_strerror(rc)));
    }
    // IPv4 first, as a name that resolves to both is most often meant as its IPv4 address.
    const addrinfo* pick = res;
    // With no IPv4 result, `pick` stays at the first one. Only the picked address is tried.
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    l.fd_ = OpenListening(pick->ai_family, pick->ai_addr, pick->ai_addrlen, pick->ai_family == AF_INET6 ? 1 : -1, op);
    // Saved before `freeaddrinfo`, which may change errno; the list itself must live until here
    // because `pick` points into it.
    const int err = errno;
    ::freeaddrinfo(res);
    if (l.fd_ < 0) return fail(op, err);
  }
  l.network_ = "tcp";
  l.address_ = FormatSockName(l.fd_);
  return l;
}

Listener::~Listener() { Close(); }

// The path is exchanged, not just moved: a moved-from string may keep its text, and the source's
// `Close` would then unlink the live socket's file.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      network_(std::move(other.network_)),
      address_(std::move(other.address_)),
      unlink_path_(std::exchange(other.unlink_path_, std::string())) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    network_ = std::move(other.network_);
    address_ = std::move(other.address_);
    unlink_path_ = std::exchange(other.unlink_path_, std::string());
  }
  return *this;
}

// May be called repeatedly: both fields are reset, so a later call neither closes a reused
// descriptor number nor unlinks a file created at the path since.
void Listener::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!unlink_path_.empty()) {
    ::unlink(unlink_path_.c_str());
    unlink_path_.clear();
  }
}

}  // namespace pillar::httpserver
