#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <unordered_map>

#include "base/error.h"
#include "base/mutex.h"
#include "base/scoped_fd.h"
#include "pillar/rpc/server.h"

namespace pillar::rpc {

// Accepts the connections of a listening socket for a server's port (`PortListener::accept_from`), at most
// `max_connections` open at once: beyond that, a new connection is closed as soon as it is accepted, which
// costs it nothing but the accept. Peers that connect and never speak cannot then take every descriptor of
// the process; the handshake deadline frees their places.
//
// The server owns a connection once it was handed over and says nothing when it closes it, so the listener
// tells an open one by its descriptor: still open under the same number, on the same socket. It looks again
// only when full, and at most every `kRecount`, so that a flood beyond the cap costs an accept and a close
// per connection.
//
// Thread-safe: `Close` may be called while `Accept` waits.
class CappedListener final : public ConnListener {
 public:
  static constexpr std::chrono::milliseconds kRecount{100};

  // `listening`: a bound, listening stream socket, which the listener owns from now on.
  static base::Result<std::unique_ptr<CappedListener>> New(base::ScopedFd listening, size_t max_connections);
  ~CappedListener() override;

  base::Result<base::ScopedFd> Accept() override;
  void Close() override;

  // Connections handed over that were open when last looked at.
  size_t OpenConnections();

 private:
  CappedListener(base::ScopedFd listening, base::ScopedFd wake, size_t max_connections);
  // Drops the connections the server closed since.
  void RecountLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const base::ScopedFd listening_;
  // Readable once closed.
  const base::ScopedFd wake_;
  const size_t max_;
  base::Mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  // Open connections by descriptor, with their socket's inode.
  std::unordered_map<int, ino_t> open_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point last_recount_ ABSL_GUARDED_BY(mu_);
};

}  // namespace pillar::rpc
