#include "base/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/scoped_fd.h"

namespace base {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileBounded(Context::Background(), path, std::numeric_limits<size_t>::max());
}

Result<std::string> ReadFileBounded(const Context& ctx, const std::string& path, size_t max_size) {
  // Not blocking, so that neither opening a FIFO nor waiting for its data can outlast `ctx`.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail("open " + path + ": " + ErrnoText(errno));
  auto read_error = [&path](std::string why) { return Fail("read " + path + ": " + why); };
  ScopedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return read_error(ErrnoText(errno));
  DoneRegistration on_done = ctx.OnDone([fd = wake.Get()] { (void)::eventfd_write(fd, 1); });
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    // Before each read: a FIFO that no writer has opened yet reads as ended, but polls as readable only once
    // a writer has written or gone.
    pollfd fds[2] = {{.fd = fd.Get(), .events = POLLIN, .revents = 0},
                     {.fd = wake.Get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return read_error(ErrnoText(errno));
    if (auto err = ctx.Err()) return Fail(Wrap(*err, "read " + path));
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return read_error(ErrnoText(errno));
    }
    if (static_cast<size_t>(n) > max_size - content.size()) {
      return read_error("more than " + std::to_string(max_size) + " bytes");
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace base
