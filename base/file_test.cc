/*
 * Checks whole-file and bounded reads against regular files, a directory, an endless device and
 * FIFOs. Each test gets its own directory under /tmp, where the helpers create what is read and
 * which is removed afterwards. The FIFO tests need a second thread, because the bounded read holds
 * up the test's own thread until the other one cancels or writes.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since `mkdtemp` replaces the X's in place with the name it made.
    char tmpl[] = "/tmp/base-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // the caller reads the path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string Fifo() {
    const std::string path = dir_ + "/fifo";
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  std::string dir_;
};

TEST_F(FileTest, ReadsFilesWholeAndFailsWithTheSystemsReason) {
  // The length is given because the bytes contain a NUL: from the literal alone the string would
  // end after "a".
  const std::string bytes("a\0b\r\n\xff", 6);
  EXPECT_EQ(ReadFile(Write("f", bytes)).value(), bytes);
  EXPECT_EQ(ReadFile(Write("empty", "")).value(), "");
  const std::string big(200000, 'x');
  EXPECT_EQ(ReadFile(Write("big", big)).value(), big);
  EXPECT_EQ(ReadFile(dir_ + "/nope").error().Text(), "open " + dir_ + "/nope: no such file or directory");
  // A directory is no empty file.
  EXPECT_EQ(ReadFile(dir_).error().Text(), "read " + dir_ + ": is a directory");
  EXPECT_EQ(ReadFileBounded(Context::Background(), dir_, 1024).error().Text(), "read " + dir_ + ": is a directory");
}

TEST_F(FileTest, BoundedReadsStopAtTheirSize) {
  const std::string path = Write("f", std::string(1000, 'x'));
  // The limit itself is allowed: 1000 bytes pass a limit of 1000 and fail one of 999.
  EXPECT_EQ(ReadFileBounded(Context::Background(), path, 1000).value().size(), 1000u);
  EXPECT_EQ(ReadFileBounded(Context::Background(), path, 999).error().Text(), "read " + path + ": more than 999 bytes");
  // A device without an end.
  EXPECT_EQ(ReadFileBounded(Context::Background(), "/dev/zero", 1 << 20).error().Text(),
            "read /dev/zero: more than 1048576 bytes");
}

TEST_F(FileTest, BoundedReadsOfAFifoEndWithTheirContext) {
  const std::string fifo = Fifo();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // Nobody opens this FIFO for writing, so only the cancellation can end the read.
  auto r = ReadFileBounded(ctx, fifo, 1024);
  // Joined before the assertions: a failed `ASSERT_FALSE` returns at once, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "read " + fifo + ": " + kCanceled.Text());
}

TEST_F(FileTest, BoundedReadsOfAFifoTakeWhatItsWriterWrote) {
  const std::string fifo = Fifo();
  std::thread writer([&] {
    // Late, so that the reader waits for its writer first.
    std::this_thread::sleep_for(100ms);
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "key: ", 5), 5);
    std::this_thread::sleep_for(50ms);
    // A second piece after a pause: a read that stopped at the first one would return only "key:
    // ".
    ASSERT_EQ(::write(fd, "value\n", 6), 6);
    ::close(fd);
  });
  auto r = ReadFileBounded(Context::Background(), fifo, 1024);
  writer.join();
  EXPECT_EQ(r.value(), "key: value\n");
}

}  // namespace
}  // namespace base
