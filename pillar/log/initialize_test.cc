/*
 * Runs `Initialize` on a logger of the test's own, then reads back the file it set up or the sink
 * that was there before; the last test gives `CombinedAccessLogEncoder` a fixed clock. Options
 * take effect in list order, so the order in each list matters. The closer has to be closed while
 * the logger still exists, because the hang-up listener logs through it. Environment variables and
 * SIGHUP belong to the whole process, so these tests must not run beside others in the same
 * process.
 */
#include "pillar/log/initialize.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "pillar/log/sinks.h"
#include "pillar/log/text_encoder.h"
#include "tests/support/temp_dir.h"

namespace pillar::log {
namespace {

using namespace std::chrono_literals;

// An unreadable file gives no lines, so callers assert the count before they index. The line feed
// is stripped, and one at the end of the file adds no empty last line.
std::vector<std::string> Lines(const std::string& path) {
  auto text = base::ReadFile(path);
  std::vector<std::string> out;
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Sets up `logger` instead of the standard logger.
LoggerOption Into(SettableLogger& logger) {
  // Holds a reference, so the logger must outlive the option and the listener that `Initialize`
  // may start with it.
  return [&logger](LoggerConfig& cfg) { cfg.logger = &logger; };
}

// Without a time in the format, whole lines in the first sink can be compared. A successful
// `Initialize` replaces both format and sink.
SettableLogger NewLogger(std::shared_ptr<Sink> sink) {
  return SettableLogger(Level::kInfo, std::make_shared<TextEncoder>(TimeLayout::kNone), std::move(sink));
}

TEST(InitializeTest, LaterFormatWinsAndFileGetsTheLines) {
  testsupport::TempDir dir;
  auto before = std::make_shared<TestSink>();
  SettableLogger logger = NewLogger(before);
  // Each setting is given twice to show that the last one counts: text over json, the file over
  // stdout.
  auto closer = Initialize({Into(logger), WithFormatter("json"), WithFormatter("text"), WithOutputName("stdout"),
                            WithOutputName(dir.Join("a.log"))});
  ASSERT_TRUE(closer) << closer.error().Text();
  logger.Get().Info("hello", {Field::String("k", "v")});
  std::vector<std::string> lines = Lines(dir.Join("a.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("time=\"")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" level=info msg=hello k=v")) << lines[0];
  EXPECT_EQ(before->Text(), "");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("a.log").c_str(), &st), 0);
  // Only bits outside 0644 count, so a strict umask still passes: 0600 leaves 0, while 0664 would
  // leave 0020 and fail.
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);
  EXPECT_TRUE(closer->Close());
  EXPECT_TRUE(closer->Close());
}

TEST(InitializeTest, UnknownNamesAreLoggedAsWarningsAfterTheSetUp) {
  testsupport::TempDir dir;
  SettableLogger logger = NewLogger(std::make_shared<DiscardSink>());
  auto closer = Initialize({Into(logger), WithFormatter("xml"), WithLogLevel("verbose"), WithLogLevel("DEBUG"),
                            WithLogLevel("Warning"), WithOutputName(dir.Join("w.log"))});
  ASSERT_TRUE(closer);
  // "verbose" is ignored, then "DEBUG" and "Warning" apply in turn, which leaves the threshold at
  // warn. This entry is dropped, so exactly the two gathered warnings remain.
  logger.Get().Info("dropped at warning level");
  std::vector<std::string> lines = Lines(dir.Join("w.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" level=warning msg=\"unknown logging format xml, ignoring option\"")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(
      R"( level=warning msg="unknown log level, ignoring option: not a valid log level: \"verbose\"")"))
      << lines[1];
  EXPECT_EQ(logger.GetLevel(), Level::kWarn);
  EXPECT_TRUE(closer->Close());
}

TEST(InitializeTest, StdoutOpensNothingAndJsonIsOneObjectPerLine) {
  SettableLogger logger = NewLogger(std::make_shared<DiscardSink>());
  auto closer = Initialize({Into(logger), WithFormatter("json"), WithOutputName("stdout")});
  ASSERT_TRUE(closer);
  // The output is the process's own stdout, which the test does not capture, so it checks the
  // installed encoder instead.
  EXPECT_NE(dynamic_cast<const SortedJsonEncoder*>(logger.GetEncoder().get()), nullptr);
  EXPECT_TRUE(closer->Close());
}

TEST(InitializeTest, UnopenableFileKeepsThePreviousSettings) {
  auto before = std::make_shared<TestSink>();
  SettableLogger logger = NewLogger(before);
  auto closer = Initialize({Into(logger), WithFormatter("json"), WithLogLevel("debug"),
                            WithOutputName("/nonexistent-directory/x.log")});
  ASSERT_FALSE(closer);
  EXPECT_EQ(closer.error().Text(), "open /nonexistent-directory/x.log: no such file or directory");
  // Had the debug level been applied before the open failed, this entry would show up as a second
  // line; the text form of the next one shows that JSON was not applied either.
  logger.Get().Debug("not written");
  logger.Get().Info("still here");
  EXPECT_EQ(before->Lines(), std::vector<std::string>{"level=info msg=\"still here\""});
}

TEST(InitializeTest, ColorFollowsTheEnvironment) {
  // Colour is the default even for a file. "0" in CLICOLOR turns it off, "1" in CLICOLOR_FORCE
  // overrules that, and "0" there forces nothing, so the last case is decided by CLICOLOR=1.
  struct Case {
    const char* clicolor;
    const char* force;
    bool colored;
  } cases[] = {{nullptr, nullptr, true}, {"0", nullptr, false}, {"0", "1", true}, {"1", "0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.clicolor ? c.clicolor : "unset") << " " << (c.force ? c.force : "unset"));
    // Both variables are set or removed on each pass, so a value from the previous case cannot
    // leak into this one.
    c.clicolor ? ::setenv("CLICOLOR", c.clicolor, 1) : ::unsetenv("CLICOLOR");
    c.force ? ::setenv("CLICOLOR_FORCE", c.force, 1) : ::unsetenv("CLICOLOR_FORCE");
    testsupport::TempDir dir;
    SettableLogger logger = NewLogger(std::make_shared<DiscardSink>());
    auto closer = Initialize({Into(logger), WithFormatter("color"), WithOutputName(dir.Join("c.log"))});
    ASSERT_TRUE(closer);
    logger.Get().Error("boom");
    std::vector<std::string> lines = Lines(dir.Join("c.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("\x1b[31m") != std::string::npos, c.colored) << lines[0];
    EXPECT_TRUE(closer->Close());
  }
  ::unsetenv("CLICOLOR");
  ::unsetenv("CLICOLOR_FORCE");
}

TEST(InitializeTest, HangUpReopensTheFileAfterItWasMovedAway) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("rotate.log");
  SettableLogger logger = NewLogger(std::make_shared<DiscardSink>());
  auto closer = Initialize({Into(logger), WithOutputName(path)});
  ASSERT_TRUE(closer);
  logger.Get().Info("before rotation");
  // A rename leaves the open descriptor on the same file, so the listener's line still lands in
  // rotate.log.1. Pending signals of one kind do not queue, so the two raised next may arrive as
  // one.
  std::filesystem::rename(path, dir.Join("rotate.log.1"));
  ::raise(SIGHUP);
  ::raise(SIGHUP);
  // The listener recreates the file when it reopens it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The reopen happens on another thread, so the test polls; the deadline only matters when the
  // file never comes back.
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  logger.Get().Info("after rotation");

  std::vector<std::string> old = Lines(dir.Join("rotate.log.1"));
  ASSERT_GE(old.size(), 2u);
  EXPECT_TRUE(old[0].ends_with("msg=\"before rotation\"")) << old[0];
  EXPECT_NE(old[1].find("msg=\"Reopening log file on signal\" path=" + path + " signal=hangup"), std::string::npos)
      << old[1];
  // A second reopen, when the two signals did not collapse, writes its line into the new file, before or
  // after the line logged once the file was there again.
  std::vector<std::string> now = Lines(path);
  EXPECT_TRUE(std::ranges::any_of(now, [](const std::string& l) { return l.ends_with("msg=\"after rotation\""); }))
      << testing::PrintToString(now);
  // Ends the listener before the logger and the directory go out of scope.
  EXPECT_TRUE(closer->Close());
}

TEST(CombinedAccessLogEncoderTest, WritesTheTenFieldsOrTheirStandIns) {
  const auto when = std::chrono::system_clock::from_time_t(1700000000);
  CombinedAccessLogEncoder encoder([when] { return when; });
  // The expected stamp is computed in the machine's own zone, so the test holds in any time zone.
  time_t t = 1700000000;
  struct tm tm {};
  localtime_r(&t, &tm);
  char stamp[64];
  strftime(stamp, sizeof(stamp), "%Y/%m/%d:%H:%M:%S %z", &tm);

  std::string empty;
  encoder.Encode(Entry{.level = Level::kError, .message = "not written"}, empty);
  // The empty remote address leaves two spaces after "-", and the empty method, URI and protocol
  // leave the two spaces that separate them.
  EXPECT_EQ(empty, "-  - - [" + std::string(stamp) + "] \"  \" 0 0 \"\" \"\" 0\n");

  const Field fields[] = {Field::String("host", "example.com"),   Field::String("remote_ip", "10.0.0.1"),
                          Field::String("method", "GET"),         Field::String("uri", "/a?b=\"c\""),
                          Field::String("proto", "HTTP/1.1"),     Field::Int64("status", 404),
                          Field::Uint64("written_bytes", 1234),   Field::String("referrer", "https://ref/"),
                          Field::String("user_agent", "curl/8"),  Field::Float64("duration_ms", 12.9)};
  std::string full;
  encoder.Encode(Entry{.level = Level::kInfo, .fields = fields}, full);
  // The duration is cut, not rounded: 12.9 gives 12. Quotes inside the URI are escaped, so they
  // cannot end the request part early.
  EXPECT_EQ(full, "example.com 10.0.0.1 - - [" + std::string(stamp) +
                      R"(] "GET /a?b=\"c\" HTTP/1.1" 404 1234 "https://ref/" "curl/8" 12)" + "\n");
}

}  // namespace
}  // namespace pillar::log
