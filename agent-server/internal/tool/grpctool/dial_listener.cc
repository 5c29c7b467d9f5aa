/*
 * Joins a dialler and an acceptor inside one process by passing one end of a socket pair from one
 * thread to the other. The dialler makes the pair, queues the server end as an offer and sleeps;
 * an acceptor takes the oldest offer, marks it and wakes the dialler, which then returns the
 * client end. One mutex guards the queue, the closed flag and the marks, and one condition
 * variable serves both sides.
 */
#include "agent-server/internal/tool/grpctool/dial_listener.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace agent_server::tool::grpctool {

// Shared by the queue and the waiting dialler, so the dialler can still read the mark after the
// offer has left the queue. Once queued, its fields are touched only under the listener's mutex.
struct DialListener::Offer {
  base::ScopedFd server_end;
  bool taken = false;
};

namespace {

const base::Error kCannotAccept("listener closed, cannot accept");
const base::Error kCannotDial("listener closed, cannot dial");

base::Result<void> SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Fail(std::string("fcntl: ") + std::strerror(errno));
  }
  return base::Ok();
}

}  // namespace

std::unique_ptr<DialListener> NewDialListener() { return std::make_unique<DialListener>(); }

DialListener::DialListener() = default;
DialListener::~DialListener() = default;

base::Result<base::ScopedFd> DialListener::Accept() {
  base::MutexLock lock(&mu_);
  changed_.Wait(lock, [&] { return closed_ || !offers_.empty(); });
  if (closed_) return std::unexpected(kCannotAccept);
  std::shared_ptr<Offer> offer = std::move(offers_.front());
  offers_.pop_front();
  // The dialler needs this mark because an offer missing from the queue proves nothing: closing
  // empties the queue too.
  offer->taken = true;
  // Acceptors and diallers wait on the same variable, so waking just one thread could pick one
  // that has nothing to do.
  changed_.SignalAll();
  return std::move(offer->server_end);
}

void DialListener::Close() {
  base::MutexLock lock(&mu_);
  closed_ = true;
  offers_.clear();
  changed_.SignalAll();
}

base::Result<base::ScopedFd> DialListener::DialContext(const base::Context& ctx, std::string_view) {
  {
    base::MutexLock lock(&mu_);
    if (closed_) return std::unexpected(kCannotDial);
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Fail(std::string("socketpair: ") + std::strerror(errno));
  }
  base::ScopedFd client_end(fds[0]);
  auto offer = std::make_shared<Offer>();
  offer->server_end.Reset(fds[1]);
  // gRPC hangs on a blocking socket: both ends must be non-blocking before anyone uses them.
  if (auto r = SetNonBlocking(client_end.Get()); !r) return std::unexpected(r.error());
  if (auto r = SetNonBlocking(offer->server_end.Get()); !r) return std::unexpected(r.error());

  // The callback takes the mutex, so it is registered before this thread locks it. The lock is
  // declared later and is thus released before the registration is destroyed.
  auto wake = ctx.OnDone([this] {
    base::MutexLock lock(&mu_);
    changed_.SignalAll();
  });
  base::MutexLock lock(&mu_);
  // Checked again because the mutex was free while the sockets were made; an offer queued after
  // closing would wait for an acceptor that never comes.
  if (closed_) return std::unexpected(kCannotDial);
  offers_.push_back(offer);
  changed_.SignalAll();
  changed_.Wait(lock, [&] { return offer->taken || closed_ || ctx.Done(); });
  // The mark is tested first: if an acceptor took the offer just as the listener closed or the
  // context ended, the dial still succeeds, as the acceptor already holds the other end.
  if (offer->taken) return client_end;
  // Not handed over: withdraw the offer so that no acceptor gets a connection nobody dialled.
  std::erase(offers_, offer);
  if (closed_) return std::unexpected(kCannotDial);
  return std::unexpected(*ctx.Err());
}

}  // namespace agent_server::tool::grpctool
