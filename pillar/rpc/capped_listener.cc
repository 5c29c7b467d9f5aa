#include "pillar/rpc/capped_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "base/file.h"

namespace pillar::rpc {

base::Result<std::unique_ptr<CappedListener>> CappedListener::New(base::ScopedFd listening, size_t max_connections) {
  base::ScopedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Fail("capped listener: eventfd: " + base::ErrnoText(errno));
  return std::unique_ptr<CappedListener>(new CappedListener(std::move(listening), std::move(wake), max_connections));
}

CappedListener::CappedListener(base::ScopedFd listening, base::ScopedFd wake, size_t max_connections)
    : listening_(std::move(listening)), wake_(std::move(wake)), max_(max_connections) {}

CappedListener::~CappedListener() { Close(); }

void CappedListener::Close() {
  base::MutexLock lock(&mu_);
  if (std::exchange(closed_, true)) return;
  const uint64_t one = 1;
  (void)::write(wake_.Get(), &one, sizeof one);
}

size_t CappedListener::OpenConnections() {
  base::MutexLock lock(&mu_);
  RecountLocked();
  return open_.size();
}

void CappedListener::RecountLocked() {
  last_recount_ = std::chrono::steady_clock::now();
  for (auto it = open_.begin(); it != open_.end();) {
    struct stat st {};
    if (::fstat(it->first, &st) != 0 || st.st_ino != it->second) {
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<base::ScopedFd> CappedListener::Accept() {
  for (;;) {
    pollfd fds[2] = {{.fd = listening_.Get(), .events = POLLIN, .revents = 0},
                     {.fd = wake_.Get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::Fail("accept: poll: " + base::ErrnoText(errno));
    {
      base::MutexLock lock(&mu_);
      if (closed_) return base::Fail("accept: use of closed network connection");
    }
    base::ScopedFd conn(::accept4(listening_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of resources for now: the connection waits in the backlog, and is taken once some came back.
        ::poll(fds + 1, 1, 50);
        continue;
      }
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      return base::Fail("accept: " + base::ErrnoText(err));
    }
    // gRPC sets this on the connections it accepts itself, not on those handed to it. Without it a small
    // message that follows another waits for the peer's delayed acknowledgement (some 40 ms). Fails, harmlessly,
    // on a unix socket.
    const int one = 1;
    (void)::setsockopt(conn.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct stat st {};
    if (::fstat(conn.Get(), &st) != 0) continue;
    base::MutexLock lock(&mu_);
    if (open_.size() >= max_ && std::chrono::steady_clock::now() - last_recount_ >= kRecount) RecountLocked();
    if (open_.size() >= max_) continue;
    try {
      // A number seen before belongs to a connection the server closed since.
      open_[conn.Get()] = st.st_ino;
    } catch (const std::bad_alloc&) {
      continue;
    }
    return conn;
  }
}

}  // namespace pillar::rpc
