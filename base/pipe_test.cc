/*
 * Runs the two ends of in-memory pipes against each other and checks what each call returns. Since
 * a write returns only after readers have taken all its bytes, tests that move data put one end on
 * another task, through `AsyncForTest` or a `TaskGroup`, and drive the other from the test's
 * thread. Streams read to their end need the writer closed after its last write, as the close is
 * what stops the reading loop. Several waits on futures are bounded by ten seconds, so that a
 * missed wake-up is reported there.
 */
#include "base/pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/tasks.h"
#include "base/threads_for_test.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Reads until the stream ends; the error that ended it is returned beside the data.
std::pair<std::string, Error> ReadAll(PipeReader& r, size_t chunk) {
  std::string out;
  // `chunk` must be above zero: with an empty buffer `Read` returns 0 at once, so the loop would
  // spin without taking anything from a blocked writer.
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = r.Read(Context::Background(), buf);
    // This is the only way out, so the writer must be closed or destroyed at some point; the
    // background context sets no limit here.
    if (!n) return {out, n.error()};
    out.append(buf.data(), *n);
  }
}

// One write of 11 bytes spans three reads of a 4-byte buffer, which take 4, 4 and 3 bytes. The
// last read returns short instead of waiting for more data to fill the buffer.
TEST(PipeTest, WriteReturnsOnceReadersTookEverything) {
  auto [r, w] = NewPipe();
  auto writer = AsyncForTest([&w] { return w.Write(Context::Background(), "hello world"); });
  std::array<char, 4> buf;
  std::vector<std::string> chunks;
  for (int i = 0; i < 3; ++i) {
    auto n = r.Read(Context::Background(), buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    chunks.emplace_back(buf.data(), *n);
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"hell", "o wo", "rld"}));
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writer.get().has_value());
}

TEST(PipeTest, WriteWithoutReaderDoesNotComplete) {
  auto [r, w] = NewPipe();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // This write can run on the test's own thread, because the 20 ms deadline ends it even though no
  // one reads.
  auto written = w.Write(ctx, "data");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(Is(written.error(), kDeadlineExceeded));
  cancel();
  // The pipe is still usable, and the abandoned data is gone.
  auto writer = AsyncForTest([&w] {
    auto done = w.Write(Context::Background(), "next");
    // The write has returned by now, so the close cannot cut it off; it only lets `ReadAll`
    // finish.
    w.Close();
    return done;
  });
  auto [got, end] = ReadAll(r, 16);
  // Had the timed-out write left its bytes behind, this would be "datanext".
  EXPECT_EQ(got, "next");
  EXPECT_TRUE(Is(end, kEof));
  EXPECT_TRUE(writer.get().has_value());
}

TEST(PipeTest, CloseResults) {
  const Error custom("peer went away");
  struct Case {
    std::string_view name;
    // 'r' closes the reader, 'w' the writer, uppercase with `custom`.
    std::string_view closes;
    const Error* want_read;
    const Error* want_write;
  };
  // For each end its own close takes precedence over the other end's: in "Wr" the read gives
  // `kClosedPipe` although the writer left `custom`, and in "Rw" the write does so although the
  // reader left it.
  const Case kCases[] = {
      {"writer closed", "w", &kEof, &kClosedPipe},
      {"writer closed with error", "W", &custom, &kClosedPipe},
      {"reader closed", "r", &kClosedPipe, &kClosedPipe},
      {"reader closed with error", "R", &kClosedPipe, &custom},
      {"writer then reader", "Wr", &kClosedPipe, &kClosedPipe},
      {"reader then writer", "Rw", &kClosedPipe, &kClosedPipe},
      {"second close keeps the first error", "wW", &kEof, &kClosedPipe},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [r, w] = NewPipe();
    // The closes are applied from left to right, so the order of letters in a case matters.
    for (char op : c.closes) {
      switch (op) {
        case 'r': r.Close(); break;
        case 'R': r.CloseWithError(custom); break;
        case 'w': w.Close(); break;
        case 'W': w.CloseWithError(custom); break;
      }
    }
    std::array<char, 8> buf;
    // Each case closes at least one end, so neither this read nor the write below can block
    // without a second task.
    auto n = r.Read(Context::Background(), buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().SameAs(*c.want_read)) << n.error().Text();
    auto written = w.Write(Context::Background(), "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().SameAs(*c.want_write)) << written.error().Text();
  }
  EXPECT_EQ(kEof.Text(), "EOF");
  EXPECT_EQ(kClosedPipe.Text(), "io: read/write on closed pipe");
}

TEST(PipeTest, CloseWakesBlockedCalls) {
  {
    auto [r, w] = NewPipe();
    auto writer = AsyncForTest([&w] { return w.Write(Context::Background(), "never read"); });
    // The close may come before the write starts or while it is blocked. Both orders must give the
    // same error, so the test needs no synchronisation between the two.
    r.CloseWithError(Error("reader gone"));
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(writer.get().error().Text(), "reader gone");
  }
  {
    auto [r, w] = NewPipe();
    auto reader = AsyncForTest([&r] {
      std::array<char, 8> buf;
      return r.Read(Context::Background(), buf);
    });
    w.Close();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(reader.get().error().SameAs(kEof));
  }
  {
    // The writer's own close fails its blocked write.
    auto [r, w] = NewPipe();
    auto writer = AsyncForTest([&w] { return w.Write(Context::Background(), "x"); });
    w.Close();
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(writer.get().error().SameAs(kClosedPipe));
  }
}

TEST(PipeTest, BlockedCallsWakeWhenTheContextEnds) {
  // The three blocks share this pipe, so a call ended by its context must leave it usable and
  // empty: leftovers of "stuck" would turn up in the last block's read.
  auto [r, w] = NewPipe();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    // `ctx = ctx` gives the task its own copy of the context instead of a reference to the block's
    // variable.
    auto reader = AsyncForTest([&r, ctx = ctx] {
      std::array<char, 8> buf;
      return r.Read(ctx, buf);
    });
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(Is(reader.get().error(), kDeadlineExceeded));
    // Called only after the result is checked, so that the deadline and not a cancellation is what
    // ends the read.
    cancel();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    TaskGroup group(ctx);
    // The write waits on the context the group passes in, so this also checks that cancelling the
    // group's parent context reaches its tasks.
    group.Go([&w](const Context& c) { return w.Write(c, "stuck"); });
    cancel();
    // `Wait` runs on a task of its own so that the test can put a time limit on it.
    auto waited = AsyncForTest([&] { return group.Wait(); });
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(Is(waited.get().error(), kCanceled));
  }
  // A write cut off part way: the reader has what it took, the writer reports the context's error.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto writer = AsyncForTest([&w, ctx = ctx] { return w.Write(ctx, "abcdef"); });
    std::array<char, 2> buf;
    // Once this read returns, the write is known to be under way with "cdef" still to deliver, so
    // the cancel below hits it part way.
    auto n = r.Read(Context::Background(), buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf.data(), *n), "ab");
    cancel();
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(Is(writer.get().error(), kCanceled));
  }
}

TEST(PipeTest, ConcurrentWritesDoNotInterleave) {
  auto [r, w] = NewPipe();
  constexpr int kWriters = 4;
  constexpr size_t kBlock = 1000;
  auto writers = AsyncForTest([&w] {
    TaskGroup group(Context::Background());
    for (int i = 0; i < kWriters; ++i) {
      // `i` is captured by value because the loop changes it while tasks run. The temporary string
      // lives until `Write` returns, which covers the whole delivery.
      group.Go([&w, i](const Context& ctx) { return w.Write(ctx, std::string(kBlock, static_cast<char>('a' + i))); });
    }
    auto done = group.Wait();
    // Closing before the group is done would fail the writes still blocked; not closing would
    // leave `ReadAll` waiting.
    w.Close();
    return done;
  });
  // Reads of 7 bytes split each 1000-byte write into many pieces, giving the other writers many
  // chances to cut in.
  auto [got, end] = ReadAll(r, 7);
  EXPECT_TRUE(Is(end, kEof));
  ASSERT_TRUE(writers.get().has_value());
  ASSERT_EQ(got.size(), kWriters * kBlock);
  std::vector<char> order;
  for (size_t at = 0; at < got.size(); at += kBlock) {
    std::string_view block(got.data() + at, kBlock);
    // With whole writes delivered in turn, bytes 0 to 999 hold one letter, 1000 to 1999 another,
    // and so on.
    EXPECT_EQ(std::count(block.begin(), block.end(), block[0]), static_cast<long>(kBlock));
    order.push_back(block[0]);
  }
  // Which writer goes first is not fixed, so only the set of letters is compared.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(std::string(order.begin(), order.end()), "abcd");
}

TEST(PipeTest, DestroyingTheWriterEndsTheStream) {
  auto [r, w] = NewPipe();
  auto writer = AsyncForTest([w = std::move(w)]() mutable {
    // The local ties the close to the end of the call, whatever the lifetime of the lambda that
    // captured the writer.
    PipeWriter mine = std::move(w);  // destroyed, and so closed, when the task returns
    return mine.Write(Context::Background(), "last words");
  });
  auto [got, end] = ReadAll(r, 3);
  EXPECT_EQ(got, "last words");
  EXPECT_TRUE(Is(end, kEof));
  EXPECT_TRUE(writer.get().has_value());
}

TEST(PipeTest, EmptyCalls) {
  auto [r, w] = NewPipe();
  EXPECT_TRUE(w.Write(Context::Background(), "").has_value());
  EXPECT_EQ(r.Read(Context::Background(), std::span<char>()).value(), 0u);
  w.Close();
  // The same empty read that gave 0 above now fails: a closed end is reported even when there is
  // nothing to transfer.
  EXPECT_TRUE(Is(r.Read(Context::Background(), std::span<char>()).error(), kEof));
  EXPECT_TRUE(Is(w.Write(Context::Background(), "").error(), kClosedPipe));
}

TEST(PipeTest, ConcurrentReadersShareTheStream) {
  auto [r, w] = NewPipe();
  std::string data;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  constexpr int kReaders = 3;
  std::vector<std::string> got(kReaders);
  TaskGroup readers(Context::Background());
  for (int i = 0; i < kReaders; ++i) {
    readers.Go([&, i](const Context& ctx) -> Result<void> {
      std::array<char, 13> buf;
      for (;;) {
        auto n = r.Read(ctx, buf);
        // The end of the stream is a reader's normal finish, so it becomes success; another error
        // reaches `Wait` below.
        if (!n) return Is(n.error(), kEof) ? Ok() : Fail(n.error());
        // Each task appends only to its own string, and `got` is never resized, so no lock is
        // needed.
        got[i].append(buf.data(), *n);
      }
    });
  }
  ASSERT_TRUE(w.Write(Context::Background(), data).has_value());
  w.Close();
  ASSERT_TRUE(readers.Wait().has_value());
  std::string all;
  for (const auto& g : got) all += g;
  // How the readers split the data is not fixed and its order is lost. Sorting both sides still
  // shows a lost or repeated byte.
  std::sort(all.begin(), all.end());
  std::sort(data.begin(), data.end());
  EXPECT_EQ(all, data);
}

TEST(PipeTest, TryReadTakesWhatIsOfferedAndIsToldOfTheNextOfferOrClose) {
  auto [r, w] = NewPipe();
  std::array<char, 4> buf;
  // Each wait is for the one `ready` call a `TryRead` that found nothing asked for.
  auto try_read = [&r, &buf](std::promise<void>& ready) {
    // The callback keeps a reference, so the promise must outlive its call. A second call would
    // throw, as a promise can be set only once.
    return r.TryRead(buf, [&ready] { ready.set_value(); });
  };

  std::promise<void> offered;
  auto nothing = try_read(offered);
  ASSERT_TRUE(nothing.has_value()) << nothing.error().Text();
  EXPECT_FALSE(nothing->has_value());
  auto writer = AsyncForTest([&w] { return w.Write(Context::Background(), "hello"); });
  ASSERT_EQ(offered.get_future().wait_for(10s), std::future_status::ready);
  std::string got;
  // The 4-byte buffer takes "hell" first and "o" on the second pass, while the one write stays
  // blocked.
  while (got.size() < 5) {
    std::promise<void> unused;
    auto n = try_read(unused);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    ASSERT_TRUE(n->has_value()) << "the offer is there until all of it is taken";
    got.append(buf.data(), **n);
  }
  EXPECT_EQ(got, "hello");
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writer.get().has_value());

  std::promise<void> closed;
  auto again = try_read(closed);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  w.CloseWithError(Error("producer failed"));
  ASSERT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
  std::promise<void> unused;
  // `ready` only signals that something changed; the writer's error comes from this next
  // `TryRead`.
  auto end = try_read(unused);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().Text(), "producer failed");

  // Closing the reading end tells a waiting reader too.
  auto [r2, w2] = NewPipe();
  std::promise<void> reader_closed;
  auto waiting = r2.TryRead(buf, [&reader_closed] { reader_closed.set_value(); });
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->has_value());
  r2.Close();
  ASSERT_EQ(reader_closed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(w2.Write(Context::Background(), "late").error(), kClosedPipe));
}

}  // namespace
}  // namespace base
