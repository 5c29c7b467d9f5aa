/*
 * Checks the stream adapters against scripted ends: one helper plays the receive function and
 * another records what is sent. The reader tests fix when a new piece is asked for and when an
 * error shows; the writer tests fix where the bytes are cut. Copies between the two show that the
 * sizes sent follow the reads of the copy loop.
 */
#include "repository-tools/streamio/streamio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace repository_tools::streamio {
namespace {

// Hands out the given pieces, then `kEof`, counting how often it was asked.
struct Pieces {
  std::deque<Piece> pieces;
  int calls = 0;

  // The function keeps a pointer to this object, so the object must stay in place and outlive the
  // reader.
  ReceivePieceFunc Func() {
    return [this]() -> Piece {
      ++calls;
      // An empty queue answers with the end again on each call, and those calls are counted too.
      if (pieces.empty()) return {.err = base::kEof};
      Piece p = std::move(pieces.front());
      pieces.pop_front();
      return p;
    };
  }
};

// Records the size and bytes of every piece sent; fails the send numbered `fail_at` (from 1).
struct Sent {
  std::vector<std::string> pieces;
  int fail_at = 0;

  SendFunc Func() {
    return [this](std::span<const char> piece) -> base::Result<void> {
      // Send numbers start at 1, so the default of 0 fails nothing. A failed piece is not
      // recorded, so a repeated send would have the same number and fail again.
      if (static_cast<int>(pieces.size()) + 1 == fail_at) return base::Fail("send broke");
      pieces.emplace_back(piece.data(), piece.size());
      return base::Ok();
    };
  }
  std::vector<size_t> Sizes() const {
    std::vector<size_t> out;
    for (const auto& p : pieces) out.push_back(p.size());
    return out;
  }
};

// Offers no bulk operation, so ReceiveReader::WriteTo uses the plain copy loop with it.
class StringWriter : public base::Writer {
 public:
  base::IoResult Write(std::span<const char> data) override {
    text.append(data.data(), data.size());
    return {.n = data.size()};
  }
  std::string text;
};

TEST(ReaderTest, EmptyPieceReadsAsZeroBytesWithoutError) {
  Pieces src{.pieces = {{.data = "hello"}, {.data = ""}, {.data = "world!!"}}};
  ReceiveReader r = NewPieceReader(src.Func());
  char buf[64];
  base::IoResult first = r.Read(buf);
  EXPECT_EQ(first.n, 5u);
  EXPECT_TRUE(first.ok());
  base::IoResult empty = r.Read(buf);
  EXPECT_EQ(empty.n, 0u);
  // Zero bytes without an error is not the end of the stream; a caller that stops here would lose
  // "world!!".
  EXPECT_TRUE(empty.ok());
  base::IoResult last = r.Read(buf);
  EXPECT_EQ(std::string(buf, last.n), "world!!");
  base::IoResult end = r.Read(buf);
  EXPECT_EQ(end.n, 0u);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::Is(*end.err, base::kEof));
}

TEST(ReaderTest, CopiesTwelveBytesFromThreePieces) {
  Pieces src{.pieces = {{.data = "12345"}, {.data = ""}, {.data = "6789abc"}}};
  ReceiveReader r = NewPieceReader(src.Func());
  StringWriter dst;
  base::IoResult res = base::Copy(dst, r);
  EXPECT_TRUE(res.ok());
  // 5 + 0 + 7 bytes: the empty piece in the middle must not end the copy.
  EXPECT_EQ(res.n, 12u);
  EXPECT_EQ(dst.text, "123456789abc");
}

TEST(ReaderTest, ErrorComesWithTheLastByteOfItsPiece) {
  // Four bytes and an error in one piece, read through a buffer of three: the first read must hold
  // the error back while 'd' is still unread.
  Pieces src{.pieces = {{.data = "abcd", .err = base::Error("stream broke")}}};
  ReceiveReader r = NewPieceReader(src.Func());
  char buf[3];
  base::IoResult first = r.Read(buf);
  EXPECT_EQ(first.n, 3u);
  EXPECT_TRUE(first.ok());
  base::IoResult second = r.Read(buf);
  EXPECT_EQ(second.n, 1u);
  EXPECT_EQ(buf[0], 'd');
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.err->Text(), "stream broke");
  // After an error the receive function is asked again.
  base::IoResult third = r.Read(buf);
  // One call fetched the piece, the second came from the read after the error.
  EXPECT_EQ(src.calls, 2);
  EXPECT_TRUE(base::Is(*third.err, base::kEof));
}

TEST(ReaderTest, AsksForAPieceOnlyWhenTheLastIsUsedUp) {
  Pieces src{.pieces = {{.data = std::string(10, 'x')}}};
  ReceiveReader r = NewPieceReader(src.Func());
  char buf[4];
  (void)r.Read(buf);
  (void)r.Read(buf);
  (void)r.Read(buf);
  // The reads return 4, 4 and 2 bytes. The third stops at the end of the piece instead of asking
  // for more to fill the buffer.
  EXPECT_EQ(src.calls, 1);
}

TEST(ReaderTest, ReceiveErrorIsReturnedUnchangedThroughCopy) {
  const base::Error broke("receive broke");
  // Gives one good piece and then the same error on each later call; mutable lets the lambda keep
  // its counter.
  ReceiveReader r = NewReader([&, n = 0]() mutable -> base::Result<std::string> {
    if (n++ == 0) return std::string("part");
    return base::Fail(broke);
  });
  StringWriter dst;
  base::IoResult res = base::Copy(dst, r);
  // The bytes delivered before the error still count.
  EXPECT_EQ(res.n, 4u);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.err->SameAs(broke));
}

TEST(WriterTest, CutsWritesAtTheBufferSize) {
  struct Case {
    const char* name;
    size_t size;
    // The default size is 131072, so 300000 bytes leave 300000 - 2 * 131072 = 37856 for the third
    // piece.
    std::vector<size_t> want;
  } cases[] = {
      {"nothing", 0, {}},
      {"one byte", 1, {1}},
      {"exactly one buffer", 131072, {131072}},
      {"one byte over", 131073, {131072, 1}},
      {"three pieces", 300000, {131072, 131072, 37856}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sent sent;
    SendWriter w = NewWriter(sent.Func());
    std::string data(c.size, 'z');
    // The bytes step by 7 and wrap at 256, so a piece taken from a slightly wrong offset no longer
    // matches.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    base::IoResult res = w.Write(data);
    EXPECT_TRUE(res.ok());
    EXPECT_EQ(res.n, c.size);
    EXPECT_EQ(sent.Sizes(), c.want);
    std::string joined;
    for (const auto& p : sent.pieces) joined += p;
    EXPECT_EQ(joined, data);
  }
}

TEST(WriterTest, StopsAtTheFirstFailedSend) {
  Sent sent{.fail_at = 2};
  SendWriter w = NewWriter(sent.Func());
  base::IoResult res = w.Write(std::string(200000, 'a'));
  // The first piece went out whole; the other 68928 bytes failed and are not counted.
  EXPECT_EQ(res.n, 131072u);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err->Text(), "send broke");
  EXPECT_EQ(sent.Sizes(), std::vector<size_t>{131072});
}

TEST(WriterTest, CopyingAFileSendsOnePiecePerRead) {
  // An array and not a pointer to a literal, because mkstemp writes the final name into it.
  char path[] = "/tmp/streamio_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content(100000, 'q');
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // The write left the offset at the end of the file, where a read would find nothing.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  Sent sent;
  SendWriter w = NewWriter(sent.Func());
  base::FdReader file(fd);
  base::IoResult res = base::Copy(w, file);
  close(fd);
  unlink(path);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.n, 100000u);
  // The cuts come from the reads of 32768 bytes, not from the larger write limit: 100000 - 3 *
  // 32768 = 1696.
  EXPECT_EQ(sent.Sizes(), (std::vector<size_t>{32768, 32768, 32768, 1696}));
}

TEST(WriterTest, CopyingAReceiveReaderKeepsItsPieces) {
  Pieces src{.pieces = {{.data = std::string(5, 'a')}, {.data = std::string(70000, 'b')}}};
  ReceiveReader r = NewPieceReader(src.Func());
  Sent sent;
  SendWriter w = NewWriter(sent.Func());
  base::IoResult res = base::Copy(w, r);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.n, 70005u);
  // The reader copies itself through a 32 KiB buffer into the writer.
  EXPECT_EQ(sent.Sizes(), (std::vector<size_t>{5, 32768, 32768, 4464}));
}

TEST(WriterTest, HonoursALoweredBufferSize) {
  // This limit is shared by the whole process, so it is put back before the checks and the tests
  // that follow see the default.
  WriteBufferSize = 4;
  Sent sent;
  SendWriter w = NewWriter(sent.Func());
  base::IoResult res = w.Write(std::string("abcdefghij"));
  WriteBufferSize = kDefaultWriteBufferSize;
  EXPECT_EQ(res.n, 10u);
  EXPECT_EQ(sent.Sizes(), (std::vector<size_t>{4, 4, 2}));
}

}  // namespace
}  // namespace repository_tools::streamio
