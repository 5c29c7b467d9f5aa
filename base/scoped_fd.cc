#include "base/scoped_fd.h"

#include <unistd.h>

namespace base {

void ScopedFd::Reset(int fd) {
  int old = std::exchange(fd_, fd);
  // Not retried on EINTR: on Linux the descriptor is released even then, and a retry could close a
  // descriptor another thread has just been given.
  if (old >= 0 && old != fd) ::close(old);
}

}  // namespace base
