#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "base/scope_guard.h"
#include "base/scoped_fd.h"

namespace base {
namespace {

// A pipe's read end sees the end of the stream only once every write end is closed, which tells whether a
// holder closed its descriptor.
struct OsPipe {
  ScopedFd read_end;
  int write_end = -1;
  OsPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end = ScopedFd(fds[0]);
    write_end = fds[1];
  }
  // 0 once the write end is closed; -1 with EAGAIN while it is open.
  ssize_t ReadOnce() {
    char c;
    return ::read(read_end.Get(), &c, 1);
  }
};

TEST(ScopedFdTest, ClosesOnDestructionAndReset) {
  {
    OsPipe p;
    { ScopedFd holder(p.write_end); }
    EXPECT_EQ(p.ReadOnce(), 0);
  }
  {
    OsPipe p;
    ScopedFd holder(p.write_end);
    EXPECT_EQ(p.ReadOnce(), -1);
    EXPECT_EQ(errno, EAGAIN);
    holder.Reset();
    EXPECT_FALSE(holder.IsValid());
    EXPECT_EQ(p.ReadOnce(), 0);
  }
}

TEST(ScopedFdTest, MoveAndReleaseTransferOwnership) {
  OsPipe p;
  ScopedFd a(p.write_end);
  ScopedFd b(std::move(a));
  EXPECT_FALSE(a.IsValid());
  EXPECT_EQ(b.Get(), p.write_end);
  ScopedFd c;
  c = std::move(b);
  EXPECT_TRUE(static_cast<bool>(c));
  int raw = c.Release();
  EXPECT_FALSE(c.IsValid());
  EXPECT_EQ(p.ReadOnce(), -1);  // released, not closed
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(::close(raw), 0);
  EXPECT_EQ(p.ReadOnce(), 0);
}

TEST(ScopeGuardTest, RunsUnlessDismissed) {
  int runs = 0;
  { auto guard = ScopeGuard([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  {
    auto guard = ScopeGuard([&] { ++runs; });
    guard.Dismiss();
  }
  EXPECT_EQ(runs, 1);
  {
    auto first = ScopeGuard([&] { ++runs; });
    auto moved = std::move(first);  // runs once, from the new owner
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace base
