/*
 * Checks the loggers, encoders and sinks by comparing the exact bytes they emit. Encoder tests
 * call `Encode` directly, and most logger tests log through `NewTestLogger` into a `TestSink` and
 * compare whole lines, which works because that logger leaves out the time. The descriptor tests
 * run `FdSink` over real pipes, so they depend on who reads, when the writing end is closed and
 * when threads are joined. Time zone and plain-logger output are process-wide state, so the tests
 * that change them put the old value back.
 */
#include "pillar/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <latch>
#include <optional>
#include <regex>
#include <thread>

#include "pillar/log/json_encoder.h"
#include "pillar/log/sinks.h"
#include "pillar/log/std_logger.h"

namespace pillar::log {
namespace {

using namespace std::chrono_literals;

struct EncodeCase {
  std::string_view name;
  Field field;
  std::string_view want;  // the member as written after "msg"
};

// Each case becomes the only field of the same entry, so whatever follows `"msg":"m"` in the
// output comes from that field alone. A skipped field must add nothing, not even a comma.
TEST(JsonEncoderTest, FieldKinds) {
  // The values sit at the edges of each kind: 18446744073709551615 is the largest uint64 and does
  // not fit an int64, 1e21 must come out as digits without an exponent, and 1ns needs nine
  // decimals of a second. In `a\xc3z\xff` the byte c3 announces a second byte that z cannot be, so
  // it is replaced alone and z survives.
  const EncodeCase kCases[] = {
      {"string", Field::String("k", "v"), R"(,"k":"v")"},
      {"int64", Field::Int64("agent_id", -42), R"(,"agent_id":-42)"},
      {"uint64", Field::Uint64("count", 18446744073709551615u), R"(,"count":18446744073709551615)"},
      {"bool", Field::Bool("is_websocket", true), R"(,"is_websocket":true)"},
      {"float", Field::Float64("f", 1.5), R"(,"f":1.5)"},
      {"float_small", Field::Float64("f", 0.001), R"(,"f":0.001)"},
      {"float_large", Field::Float64("f", 1e21), R"(,"f":1000000000000000000000)"},
      {"nan", Field::Float64("f", std::nan("")), R"(,"f":"NaN")"},
      {"inf", Field::Float64("f", HUGE_VAL), R"(,"f":"+Inf")"},
      {"minus_inf", Field::Float64("f", -HUGE_VAL), R"(,"f":"-Inf")"},
      {"duration", Field::Duration("d", 1500ms), R"(,"d":1.5)"},
      {"duration_ns", Field::Duration("d", 1ns), R"(,"d":0.000000001)"},
      {"bytes", Field::Bytes("redis_key", "ab\xff"), R"(,"redis_key":"YWL/")"},
      {"bytes_pad1", Field::Bytes("redis_key", "a"), R"(,"redis_key":"YQ==")"},
      {"bytes_pad2", Field::Bytes("redis_key", "ab"), R"(,"redis_key":"YWI=")"},
      {"error", Field::Err(base::Wrap(base::Error("boom"), "load")), R"(,"error":"load: boom")"},
      {"skip", Field::Skip(), ""},
      {"escapes", Field::String("k\"", "a\"b\\c\nd\re\tf\x01g"), R"(,"k\"":"a\"b\\c\nd\re\tf\u0001g")"},
      {"utf8", Field::String("k", "h\xc3\xa9llo \xe2\x82\xac"), ",\"k\":\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"invalid_utf8", Field::String("k", "a\xc3z\xff"), R"(,"k":"a\ufffdz\ufffd")"},
      {"html_kept", Field::String("k", "<a&b>"), R"(,"k":"<a&b>")"},
  };
  JsonEncoder encoder(JsonEncoder::Options{.time = false});
  for (const EncodeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const Field fields[] = {c.field};
    encoder.Encode(Entry{.level = Level::kInfo, .message = "m", .fields = fields}, out);
    EXPECT_EQ(out, R"({"level":"info","msg":"m")" + std::string(c.want) + "}\n");
  }
}

// Sets the process's time zone for one scope. The environment is shared by all threads, so no
// other thread may read or change it while an instance is made or destroyed.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied into a string because `setenv` may invalidate the pointer `getenv`
    // returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // `localtime_r` need not look at TZ itself, so the C library is told to read it again here and
    // after the restore.
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, which differs from set to an empty text: the destructor then
  // removes the variable.
  std::optional<std::string> old_;
};

TEST(JsonEncoderTest, TimeIsLocalIso8601WithMillisecondsAndZone) {
  struct Case {
    const char* tz;
    std::chrono::milliseconds since_epoch;
    std::string_view want;
  };
  // 1700000000 seconds is 22:13:20 UTC on 14 November; adding 5:30 crosses midnight to 03:43:20 on
  // the 15th, and subtracting 5 hours gives 17:13:20. The 7 ms case checks that milliseconds are
  // padded to three digits.
  const Case kCases[] = {
      {"UTC", 1700000000123ms, "2023-11-14T22:13:20.123Z"},
      {"UTC", 0ms, "1970-01-01T00:00:00.000Z"},
      // POSIX TZ offsets are west-positive: this zone is UTC+05:30.
      {"IST-05:30", 1700000000007ms, "2023-11-15T03:43:20.007+0530"},
      {"EST+05", 1700000000999ms, "2023-11-14T17:13:20.999-0500"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    std::string out;
    JsonEncoder().Encode(
        Entry{.level = Level::kWarn, .time = std::chrono::system_clock::time_point(c.since_epoch), .message = "x"},
        out);
    EXPECT_EQ(out, R"({"level":"warn","time":")" + std::string(c.want) +
                       R"(","msg":"x"})"
                       "\n");
  }
}

TEST(LoggerTest, MemberOrderNamesAndFields) {
  auto sink = std::make_shared<TestSink>();
  Logger root = NewTestLogger(sink);
  // Names join with a dot, and the skipped field is not stored, which is why `child.Fields()` has
  // size 1 below. Fields of the logger come before those of the entry.
  Logger child = root.Named("mod").With({Field::String("mod_name", "gitops"), Field::Skip()}).Named("poll");
  child.Info("hello", {Field::Int64("agent_id", 3)});
  root.Error("plain");
  root.With({Field::Bool("b", false)});  // the receiver is not changed
  root.Warn("again");
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{
                               R"({"level":"info","logger":"mod.poll","msg":"hello","mod_name":"gitops","agent_id":3})",
                               R"({"level":"error","msg":"plain"})",
                               R"({"level":"warn","msg":"again"})",
                           }));
  EXPECT_EQ(child.Name(), "mod.poll");
  EXPECT_EQ(child.Fields().size(), 1u);
}

TEST(LoggerTest, LevelThreshold) {
  struct Case {
    Level threshold;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {Level::kDebug, {"debug", "info", "warn", "error"}},
      {Level::kInfo, {"info", "warn", "error"}},
      {Level::kWarn, {"warn", "error"}},
      {Level::kError, {"error"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(LevelName(c.threshold));
    auto sink = std::make_shared<TestSink>();
    Logger l = NewTestLogger(sink, c.threshold);
    l.Debug("debug");
    l.Info("info");
    l.Warn("warn");
    l.Error("error");
    std::vector<std::string> got;
    for (const std::string& line : sink->Lines()) {
      auto at = line.find(R"("msg":")");
      // The marker `"msg":"` is 7 characters and the line ends in `"}`, 2 more, so the message is
      // what remains after taking 9 from the length counted from `at`.
      got.push_back(line.substr(at + 7, line.size() - at - 9));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(l.Enabled(Level::kDebug), c.threshold == Level::kDebug);
  }
}

// Parent and child share the sink but not the threshold: the child's warning is dropped while the
// parent's still passes.
TEST(LoggerTest, WithLevelMakesAChild) {
  auto sink = std::make_shared<TestSink>();
  Logger info = NewTestLogger(sink, Level::kInfo);
  Logger err = info.WithLevel(Level::kError);
  err.Warn("dropped");
  info.Warn("kept");
  EXPECT_EQ(sink->Lines(), std::vector<std::string>{R"({"level":"warn","msg":"kept"})"});
}

TEST(LoggerTest, NopWritesNothing) {
  // Deriving from the no-op logger must keep it off: even a debug threshold enables no level, and
  // the added field is not kept.
  Logger nop = Logger::Nop().With({Field::String("a", "b")}).Named("x").WithLevel(Level::kDebug);
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) EXPECT_FALSE(nop.Enabled(l));
  nop.Error("nothing");
  EXPECT_TRUE(nop.Fields().empty());
}

TEST(LoggerTest, ConcurrentEntriesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto sink = std::make_shared<FdSink>(fds[1]);
  Logger l(Level::kInfo, std::make_shared<JsonEncoder>(), sink);
  constexpr int kThreads = 8;
  constexpr int kEntries = 200;
  const std::string big(5000, 'x');  // larger than the pipe's atomic write size
  std::string read_back;
  // The reader has to run alongside the writers: 1600 records of over 5000 bytes are about 8 MB,
  // far more than a pipe holds, so writers would otherwise block forever.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) read_back.append(buf, static_cast<size_t>(n));
  });
  {
    // The latch releases all writers at once so that their writes contend. It is declared before
    // the threads, so it outlives them: leaving the block joins the `jthread`s first.
    std::latch start(kThreads);
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kEntries; ++i) l.Info("m", {Field::Int64("t", t), Field::String("big", big)});
      });
    }
  }
  // The reader's loop ends only at end of file, which needs the writing end closed. Closing before
  // the writers are joined would lose records, and joining the reader before closing would hang.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t lines = 0;
  size_t start = 0;
  while (start < read_back.size()) {
    size_t end = read_back.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(read_back.data() + start, end - start);
    EXPECT_TRUE(line.starts_with(R"({"level":"info","time":")")) << line.substr(0, 80);
    // A record mixed with another would break the fixed start, the unbroken run of x at the end,
    // or the line count checked last.
    EXPECT_TRUE(line.ends_with(big + "\"}")) << line.substr(0, 80);
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEntries));
}

// Splits at line feeds. A final line feed adds no empty line, an unfinished last line is kept, and
// empty lines in between are kept: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A pipe whose writing end is non-blocking, as a standard error handed over by some supervisors is.
struct NonBlockingPipe {
  NonBlockingPipe() {
    EXPECT_EQ(pipe(fds), 0);
    // The current flags are read first so that only O_NONBLOCK is added. The reading end stays
    // blocking, so the tests' reads wait for data.
    EXPECT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  }
  ~NonBlockingPipe() {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  void CloseWriter() {
    close(fds[1]);
    // Marks the end as closed so that the destructor does not close the number again, which could
    // by then belong to another descriptor.
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(FdSinkTest, NonBlockingDescriptorGetsWholeRecords) {
  NonBlockingPipe p;
  auto sink = std::make_shared<FdSink>(p.fds[1]);
  // Each record is larger than the pipe holds, so writing one needs the reader to make room meanwhile.
  std::vector<std::string> records;
  for (char c : {'a', 'b', 'c', 'd'}) records.push_back(std::string(300'000, c));
  std::thread writer([&] {
    for (const std::string& r : records) sink->Write(r + "\n");
    // Closing from the writer thread gives the reading loop its end of file; the main thread
    // reaches `join` only after that.
    p.CloseWriter();
  });
  std::string read_back;
  char buf[4096];
  ssize_t n;
  while ((n = read(p.fds[0], buf, sizeof(buf))) > 0) read_back.append(buf, static_cast<size_t>(n));
  writer.join();
  std::vector<std::string> lines = SplitLines(read_back);
  ASSERT_EQ(lines.size(), records.size());
  // Compared through a bool so that a mismatch does not print two texts of 300,000 characters.
  for (size_t i = 0; i < records.size(); ++i) EXPECT_TRUE(lines[i] == records[i]) << "record " << i << " differs";
}

// Takes about two seconds, the time `FdSink` waits for the first record. The dropped record writes
// nothing, so the sink still remembers the cut and puts a line feed before "next".
TEST(FdSinkTest, RecordCutShortByAStalledReaderIsALineOfItsOwn) {
  NonBlockingPipe p;
  auto sink = std::make_shared<FdSink>(p.fds[1]);
  // Nobody reads: the first record fills the pipe and is cut when the wait runs out, the second finds the
  // reader stalled and is dropped at once.
  const std::string first(300'000, 'a');
  sink->Write(first + "\n");
  sink->Write("dropped\n");
  // Once the pipe is empty again the next record starts on a line of its own.
  std::string read_back;
  char buf[4096];
  while (true) {
    ssize_t n = read(p.fds[0], buf, sizeof(buf));
    ASSERT_GT(n, 0);
    read_back.append(buf, static_cast<size_t>(n));
    // The writing end is still open, so reading an empty pipe would block forever. The number of
    // queued bytes tells when to stop instead.
    int queued = 0;
    ASSERT_EQ(ioctl(p.fds[0], FIONREAD, &queued), 0);
    if (queued == 0) break;
  }
  sink->Write("next\n");
  p.CloseWriter();
  ssize_t n;
  while ((n = read(p.fds[0], buf, sizeof(buf))) > 0) read_back.append(buf, static_cast<size_t>(n));
  std::vector<std::string> lines = SplitLines(read_back);
  // The pipe carried some number of a's, then "\nnext\n": two lines, with no trace of the dropped
  // record.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_GT(lines[0].size(), 0u);
  EXPECT_LT(lines[0].size(), first.size());
  EXPECT_EQ(lines[0], std::string(lines[0].size(), 'a'));
  EXPECT_EQ(lines[1], "next");
}

}  // namespace
}  // namespace pillar::log

namespace pillar::log {
namespace {

TEST(StdLoggerTest, PlainLinesWithDateAndTime) {
  auto sink = std::make_shared<TestSink>();
  auto previous = SetStdOutput(sink);
  PrintStd("hello");
  PrintStd("already ended\n");
  // Restored before the assertions, since a failing ASSERT leaves the test at once and would keep
  // the test sink installed for the whole process.
  SetStdOutput(previous);
  auto lines = sink->Lines();
  // A second line feed after "already ended\n" would show up here as a third, empty line.
  ASSERT_EQ(lines.size(), 2u);
  std::regex want(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello)");
  EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" already ended")) << lines[1];
}

}  // namespace
}  // namespace pillar::log
