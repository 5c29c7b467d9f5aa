/*
 * Checks the log encoders by comparing whole output lines, and the loggers built on them by
 * reading back what a sink received. The encoder cases mostly leave the time out, so that the
 * expected text is fixed; EncodeText does this for the text form. The logger cases pair the same
 * time-free layout with an in-memory TestSink. The correlation case changes the settings of the
 * shared standard logger and has to put them back before it ends. The last case needs a child
 * process, because Fatal ends the one it runs in.
 */
#include "pillar/log/text_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "pillar/correlation/context.h"
#include "pillar/log/sinks.h"
#include "pillar/log/standard_logger.h"

namespace pillar::log {
namespace {

using namespace std::chrono_literals;

// The spans in the Entry point into the arrays behind the two initializer lists. Those arrays last
// until the end of the caller's full expression, so they cover this call; only the finished string
// leaves it.
std::string EncodeText(Level level, std::string_view msg, std::initializer_list<Field> fields,
                       std::initializer_list<Field> logger_fields = {}) {
  TextEncoder encoder(TimeLayout::kNone);
  std::string out;
  encoder.Encode(Entry{.level = level,
                       .message = msg,
                       .logger_fields = std::span<const Field>(logger_fields.begin(), logger_fields.size()),
                       .fields = std::span<const Field>(fields.begin(), fields.size())},
                 out);
  return out;
}

TEST(TextEncoderTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string_view name;
    Field field;
    std::string_view want;
  };
  // Each row puts one field through the encoder. A blank, a double quote, a colon or a newline
  // forces quotes, while the punctuation in the "plain" row does not. An empty value is written as
  // nothing after the equals sign, not as a pair of quotes. A wrapped error puts the outer context
  // first, so "boom" wrapped with "load" reads "load: boom".
  const Case kCases[] = {
      {"plain", Field::String("k", "a-b.c_d/e@f^g+h"), "k=a-b.c_d/e@f^g+h"},
      {"empty", Field::String("correlation_id", ""), "correlation_id="},
      {"blank", Field::String("k", "a b"), R"(k="a b")"},
      {"quote", Field::String("k", "say \"hi\""), R"(k="say \"hi\"")"},
      {"colon", Field::String("k", "host:1"), R"(k="host:1")"},
      {"newline", Field::String("k", "a\nb"), R"(k="a\nb")"},
      {"int", Field::Int64("n", -3), "n=-3"},
      {"uint", Field::Uint64("n", 7), "n=7"},
      {"bool", Field::Bool("b", false), "b=false"},
      {"float", Field::Float64("f", 0.5), "f=0.5"},
      {"duration", Field::Duration("d", 1500ms), "d=1.5s"},
      {"error", Field::Err(base::Wrap(base::Error("boom"), "load")), R"(error="load: boom")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The level and message stay the same in each row, so only the field part varies: the "int"
    // row expects "level=info msg=m n=-3" and a newline.
    EXPECT_EQ(EncodeText(Level::kInfo, "m", {c.field}), "level=info msg=m " + std::string(c.want) + "\n");
  }
}

TEST(TextEncoderTest, LevelsMessageAndFieldOrder) {
  // The level kWarn is spelled "warning" in the output. The blanks put the message in quotes,
  // while the slashes of the path do not.
  EXPECT_EQ(EncodeText(Level::kWarn, "git path not configured. Using default path resolution",
                       {Field::String("resolvedPath", "/usr/bin/git")}),
            "level=warning msg=\"git path not configured. Using default path resolution\" "
            "resolvedPath=/usr/bin/git\n");
  // An empty message drops the msg key altogether, unlike an empty field, which keeps its key.
  EXPECT_EQ(EncodeText(Level::kFatal, "", {Field::String("error", "x")}), "level=fatal error=x\n");
  // Ordered by key, the entry's field replacing the logger's of the same key.
  EXPECT_EQ(EncodeText(Level::kError, "m", {Field::String("b", "2"), Field::String("a", "entry")},
                       {Field::String("a", "logger"), Field::String("c", "3")}),
            "level=error msg=m a=entry b=2 c=3\n");
}

TEST(TextEncoderTest, TimeLayouts) {
  // 1715065689 seconds is 07:08:09 UTC on 7 May 2024. The extra 10 ms must come out as ".010",
  // which shows that the fraction is padded to three digits.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1715065689) + 10ms);
  std::string utc;
  AppendTime(utc, t, TimeLayout::kMillisUtc);
  EXPECT_EQ(utc, "2024-05-07T07:08:09.010Z");
  std::string local;
  AppendTime(local, t, TimeLayout::kRfc3339Local);
  // The local offset depends on the machine's time zone, so only the shape is checked: whole
  // seconds, then "Z" or a numeric offset.
  EXPECT_TRUE(std::regex_match(local, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << local;

  // Without a layout argument the encoder writes a time, ahead of the level and in quotes.
  TextEncoder encoder;
  std::string out;
  encoder.Encode(Entry{.level = Level::kInfo, .time = t, .message = "hello world"}, out);
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(time="[^"]+" level=info msg="hello world"\n)"))) << out;
}

TEST(SortedJsonEncoderTest, MembersOrderedByKey) {
  SortedJsonEncoder encoder(TimeLayout::kNone);
  std::string out;
  // The last field uses the key "level", which the entry itself already fills. The entry's level
  // wins, and "ignored" must not show up in the output.
  const Field fields[] = {Field::String("method", "GET"), Field::Int64("status", 200), Field::Bool("ok", true),
                          Field::String("level", "ignored")};
  encoder.Encode(Entry{.level = Level::kInfo, .message = "Finished HTTP request", .fields = fields}, out);
  EXPECT_EQ(out, R"({"level":"info","method":"GET","msg":"Finished HTTP request","ok":true,"status":200})"
                 "\n");
}

TEST(SettableLoggerTest, ChangesApplyToLoggersTakenAfterwards) {
  auto first = std::make_shared<TestSink>();
  SettableLogger settable(Level::kInfo, std::make_shared<TextEncoder>(TimeLayout::kNone), first);
  // A Logger keeps the settings that held when it was taken. This one stays at info level, with
  // the text encoder and the first sink, whatever is set later.
  Logger before = settable.Get();
  before.Debug("dropped");
  before.Info("kept");
  settable.SetLevel(Level::kError);
  EXPECT_EQ(settable.GetLevel(), Level::kError);
  settable.Get().Info("dropped too");
  settable.Get().Error("kept too");
  auto second = std::make_shared<TestSink>();
  settable.SetOutput(second);
  settable.SetEncoder(std::make_shared<SortedJsonEncoder>(TimeLayout::kNone));
  settable.Get().Error("moved");
  // By now the level is error, the sink is the second one and the encoder is JSON, yet this line
  // still reaches the first sink as text.
  before.Info("old settings");
  EXPECT_EQ(first->Lines(), (std::vector<std::string>{"level=info msg=kept", "level=error msg=\"kept too\"",
                                                      "level=info msg=\"old settings\""}));
  EXPECT_EQ(second->Lines(), (std::vector<std::string>{R"({"level":"error","msg":"moved"})"}));
}

TEST(ContextLoggerTest, CarriesTheCorrelationId) {
  auto sink = std::make_shared<TestSink>();
  SettableLogger& std_logger = StandardLogger();
  // The encoder is kept so that it can be set again below; the output goes back to stderr. Both
  // happen before the expectation, so later tests do not log into this sink.
  auto old_encoder = std_logger.GetEncoder();
  std_logger.SetOutput(sink);
  std_logger.SetEncoder(std::make_shared<TextEncoder>(TimeLayout::kNone));
  ContextLogger(correlation::ContextWithCorrelation(base::Context::Background(), "abc")).Info("one");
  // Without a correlation in the context the field is still written, with an empty value.
  ContextLogger(base::Context::Background()).Info("two");
  std_logger.SetOutput(FdSink::Stderr());
  std_logger.SetEncoder(old_encoder);
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{"level=info msg=one correlation_id=abc", "level=info msg=two correlation_id="}));
}

TEST(FatalTest, LogsAtFatalAndExitsOne) {
  // EXPECT_EXIT runs the block in a child process and matches its stderr. The logger therefore
  // writes to the real stderr: lines held in a TestSink would be lost with the child.
  EXPECT_EXIT(
      {
        Logger logger(Level::kInfo, std::make_shared<TextEncoder>(TimeLayout::kNone), FdSink::Stderr());
        Fatal(logger, "missing subcommand");
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"missing subcommand\"");
}

}  // namespace
}  // namespace pillar::log
