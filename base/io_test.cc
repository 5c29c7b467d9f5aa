/*
 * Runs copies and descriptor reads over real pipes, into writers that record their input or fail
 * halfway. Neither writer offers a bulk operation, nor does `FdReader`, so these copies take the
 * plain loop.
 */
#include "base/io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace base {
namespace {

class StringWriter : public Writer {
 public:
  IoResult Write(std::span<const char> data) override {
    sizes.push_back(data.size());
    text.append(data.data(), data.size());
    return {.n = data.size()};
  }
  std::string text;
  std::vector<size_t> sizes;
};

class FailingWriter : public Writer {
 public:
  IoResult Write(std::span<const char> data) override { return {.n = data.size() / 2, .err = Error("disk full")}; }
};

TEST(IoTest, CopiesAPipeUntilItsEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // More than three buffers of 32768 bytes, so the copy needs at least four rounds.
  const std::string content(100000, 'p');
  std::thread writer([&] {
    FdWriter w(fds[1]);
    IoResult r = w.Write(content);
    EXPECT_TRUE(r.ok());
    // The reader sees the end only once the write end is closed; left open, the copy would wait
    // forever.
    close(fds[1]);
  });
  FdReader r(fds[0]);
  StringWriter dst;
  IoResult res = Copy(dst, r);
  writer.join();
  close(fds[0]);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.n, content.size());
  EXPECT_EQ(dst.text, content);
  for (size_t n : dst.sizes) EXPECT_LE(n, kCopyBufferSize);
}

TEST(IoTest, WriteErrorEndsTheCopyWithTheCountWritten) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Few enough bytes for the pipe to hold without a reader, so no second thread is needed.
  ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
  close(fds[1]);
  FdReader r(fds[0]);
  FailingWriter dst;
  IoResult res = Copy(dst, r);
  close(fds[0]);
  EXPECT_EQ(res.n, 5u);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err->Text(), "disk full");
}

TEST(IoTest, ReadingAClosedDescriptorFails) {
  // No descriptor is negative, so the read fails with the system's reason, which must not pass for
  // the end of the stream.
  FdReader r(-1);
  char buf[4];
  IoResult res = r.Read(buf);
  ASSERT_FALSE(res.ok());
  EXPECT_FALSE(Is(*res.err, kEof));
  EXPECT_EQ(res.err->Text(), "read: Bad file descriptor");
}

}  // namespace
}  // namespace base
