/*
 * Runs Configure on the real process-wide loggers and checks the levels, encoders and lines that
 * result. Those loggers outlive a test, so the fixture resets their level, encoder and output, and
 * the severity variable, before each one and collects entries in a TestSink. Tests that change
 * more, such as the time zone, have to put it back themselves.
 */
#include "repository-tools/internal/log/configure.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "pillar/log/sinks.h"
#include "pillar/log/text_encoder.h"
#include "repository-tools/internal/log/loggers.h"

namespace repository_tools::log {
namespace {

using pillar::log::Field;
using pillar::log::Level;
using pillar::log::SettableLogger;

class ConfigureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(kRpcSeverityVariable);
    for (SettableLogger* l : Loggers()) {
      l->SetLevel(Level::kInfo);
      l->SetEncoder(std::make_shared<pillar::log::TextEncoder>());
      l->SetOutput(sink_);
    }
  }
  // Pointing the loggers back at standard error makes them let go of this test's sink, so later
  // entries do not land in it.
  void TearDown() override {
    unsetenv(kRpcSeverityVariable);
    for (SettableLogger* l : Loggers()) l->SetOutput(pillar::log::FdSink::Stderr());
  }

  // Built with the fixture, so it exists before SetUp hands it to the loggers. Each test gets a
  // new fixture and so starts with no lines.
  std::shared_ptr<pillar::log::TestSink> sink_ = std::make_shared<pillar::log::TestSink>();
};

// The "variable" rows show that the severity variable moves the RPC logger alone. With level
// "error" and variable "INFO", the default logger gets error while MapGrpcLogLevel returns info
// for the other.
TEST_F(ConfigureTest, SetsLevelsWithTheRpcLibraryRule) {
  struct Case {
    const char* name;
    const char* level;
    const char* severity;  // null: unset
    Level want_default;
    Level want_rpc;
  } cases[] = {
      {"backup tool's call", "", nullptr, Level::kInfo, Level::kWarn},
      {"info", "info", nullptr, Level::kInfo, Level::kWarn},
      {"capital Debug", "Debug", nullptr, Level::kDebug, Level::kDebug},
      {"trace is debug", "trace", nullptr, Level::kDebug, Level::kDebug},
      {"error", "error", nullptr, Level::kError, Level::kError},
      {"WARN", "WARN", nullptr, Level::kWarn, Level::kWarn},
      {"panic is fatal", "panic", nullptr, Level::kFatal, Level::kFatal},
      {"unknown level", "verbose", nullptr, Level::kInfo, Level::kWarn},
      {"variable error", "debug", "error", Level::kDebug, Level::kError},
      {"variable ERROR", "trace", "ERROR", Level::kDebug, Level::kError},
      {"variable INFO", "error", "INFO", Level::kError, Level::kInfo},
      {"variable warning", "debug", "warning", Level::kDebug, Level::kWarn},
      {"variable Info ignored", "info", "Info", Level::kInfo, Level::kWarn},
      {"variable WARN ignored", "debug", "WARN", Level::kDebug, Level::kDebug},
      {"variable empty", "info", "", Level::kInfo, Level::kWarn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.severity != nullptr) {
      setenv(kRpcSeverityVariable, c.severity, 1);
    } else {
      // Without this, a value set by an earlier row would carry over into a row that expects the
      // variable to be unset.
      unsetenv(kRpcSeverityVariable);
    }
    auto loggers = Loggers();
    Configure(loggers, "", c.level);
    EXPECT_EQ(DefaultLogger().GetLevel(), c.want_default);
    EXPECT_EQ(RpcLibraryLogger().GetLevel(), c.want_rpc);
  }
}

TEST_F(ConfigureTest, EmptyFormatKeepsEachLoggersEncoder) {
  auto own = std::make_shared<pillar::log::SortedJsonEncoder>();
  DefaultLogger().SetEncoder(own);
  auto loggers = Loggers();
  Configure(loggers, "", "");
  EXPECT_EQ(DefaultLogger().GetEncoder(), own);
  // The same list with a named format does replace the encoder, so the check above passes because
  // of the empty format and not because encoders never change.
  Configure(loggers, "text", "");
  EXPECT_NE(DefaultLogger().GetEncoder(), own);
  // Every logger of the list gets the same encoder object.
  EXPECT_EQ(DefaultLogger().GetEncoder(), RpcLibraryLogger().GetEncoder());
}

TEST_F(ConfigureTest, LoggersOutsideTheListAreLeftAlone) {
  std::vector<SettableLogger*> only_default = {&DefaultLogger()};
  // Debug differs both from the info set in SetUp and from the error passed below, so a reset or a
  // stray update would show.
  RpcLibraryLogger().SetLevel(Level::kDebug);
  auto rpc_encoder = RpcLibraryLogger().GetEncoder();
  Configure(only_default, "json", "error");
  EXPECT_EQ(DefaultLogger().GetLevel(), Level::kError);
  EXPECT_EQ(RpcLibraryLogger().GetLevel(), Level::kDebug);
  EXPECT_EQ(RpcLibraryLogger().GetEncoder(), rpc_encoder);
}

// The time stamps end in "Z", so they are written in UTC whatever the local zone.
TEST_F(ConfigureTest, JsonLinesInUtcWithMilliseconds) {
  const char* old_tz = getenv("TZ");
  // Copied because the pointer from getenv may no longer be good once setenv changes the variable.
  const std::string saved_tz = old_tz != nullptr ? old_tz : "";
  // A zone far from UTC and without daylight saving: a local hour can never pass for the UTC one.
  setenv("TZ", "UTC-14", 1);
  // Makes the C library take up the new TZ value. The same call is needed again after the variable
  // is restored.
  tzset();
  auto loggers = Loggers();
  Configure(loggers, "json", "info");
  // time() reads a coarse clock that can lag the logger's by a tick, so compare on the logger's clock.
  const time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  DefaultLogger().Get().Info("backup started", {Field::String("storage_name", "default")});
  DefaultLogger().Get().Debug("not written");
  const time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The zone goes back before the first assertion that can leave the test, since a failed ASSERT
  // returns at once and would leave later tests in the changed zone.
  if (old_tz != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u) << sink_->Text();
  std::smatch m;
  // The keys are expected in sorted order, with the time last. The group captures the stamp down
  // to the second and leaves out the milliseconds, to match the precision of utc_text.
  const std::regex want(
      "\\{\"level\":\"info\",\"msg\":\"backup started\",\"storage_name\":\"default\","
      "\"time\":\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)\\.\\d{3}Z\"\\}");
  ASSERT_TRUE(std::regex_match(lines[0], m, want)) << lines[0];
  auto utc_text = [](time_t t) {
    struct tm utc {};
    gmtime_r(&t, &utc);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    return std::string(buf);
  };
  const std::string got = m[1];
  // Each part of the stamp has a fixed width and runs from year to second, so comparing the
  // strings compares the times. Both ends are included, as the entry may fall in the same second
  // as either reading.
  EXPECT_TRUE(got >= utc_text(before) && got <= utc_text(after)) << got;
}

TEST_F(ConfigureTest, TextLines) {
  auto loggers = Loggers();
  Configure(loggers, "text", "warning");
  // The fields are passed as relative_path, then reason, but are expected in sorted order. A value
  // with a space is quoted, while group/p.git stays bare.
  DefaultLogger().Get().Warn("repository skipped",
                             {Field::String("relative_path", "group/p.git"), Field::String("reason", "no bundle")});
  DefaultLogger().Get().Info("not written");
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u) << sink_->Text();
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\" level=warning "
                           "msg=\"repository skipped\" reason=\"no bundle\" relative_path=group/p.git")))
      << lines[0];
}

TEST_F(ConfigureTest, UnknownFormatEndsTheProcess) {
  // "JSON" fails because the format is compared exactly, unlike level names, which are accepted in
  // any case.
  for (const char* format : {"JSON", "logfmt"}) {
    SCOPED_TRACE(format);
    // The statement runs in a child process whose standard error is matched. The output must
    // therefore leave the TestSink, and the change does not reach the parent's loggers.
    EXPECT_EXIT(
        {
          DefaultLogger().SetOutput(pillar::log::FdSink::Stderr());
          auto loggers = Loggers();
          Configure(loggers, format, "info");
        },
        ::testing::ExitedWithCode(1), "level=fatal msg=\"invalid logger format\" format=");
  }
}

TEST_F(ConfigureTest, RpcLibraryMessagesReachTheirLogger) {
  auto rpc_sink = std::make_shared<pillar::log::TestSink>();
  RpcLibraryLogger().SetOutput(rpc_sink);
  // With info configured and no variable, the level would be raised to warning and the first
  // message below would be dropped.
  setenv(kRpcSeverityVariable, "info", 1);
  auto loggers = Loggers();
  Configure(loggers, "text", "info");
  gpr_log(GPR_INFO, "subchannel %d connected", 7);
  gpr_log(GPR_DEBUG, "too detailed");
  setenv(kRpcSeverityVariable, "error", 1);
  // Configure reads the variable on each call, so this second run narrows the library's filter
  // from info to error.
  Configure(loggers, "text", "info");
  gpr_log(GPR_INFO, "now filtered");
  gpr_log(GPR_ERROR, "handshake failed");
  auto lines = rpc_sink->Lines();
  // Four messages were sent. The debug one fell to the first filter and the second info one to the
  // later filter, which leaves one line from each round.
  ASSERT_EQ(lines.size(), 2u) << rpc_sink->Text();
  EXPECT_NE(lines[0].find("level=info msg=\"subchannel 7 connected\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("level=error msg=\"handshake failed\""), std::string::npos) << lines[1];
  // Nothing of the library's went to the default logger.
  EXPECT_TRUE(sink_->Lines().empty()) << sink_->Text();
}

// TRACE has no level of its own and becomes debug. A failed parse returns the name in quotes,
// whereas Configure drops that error and uses info.
TEST(ParseLevelTest, NamesInAnyCase) {
  EXPECT_EQ(ParseLevel("TRACE").value(), Level::kDebug);
  EXPECT_EQ(ParseLevel("Warning").value(), Level::kWarn);
  EXPECT_EQ(ParseLevel("warn").value(), Level::kWarn);
  EXPECT_EQ(ParseLevel("Fatal").value(), Level::kFatal);
  EXPECT_EQ(ParseLevel("").error().Text(), "not a valid log level: \"\"");
  EXPECT_EQ(ParseLevel("verbose").error().Text(), "not a valid log level: \"verbose\"");
}

}  // namespace
}  // namespace repository_tools::log
