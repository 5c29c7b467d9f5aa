#include "agent-server/internal/tool/logz/logz.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "pillar/correlation/context.h"
#include "pillar/log/sinks.h"

namespace agent_server::tool::logz {
namespace {

TEST(LogzTest, LevelFromString) {
  struct Case {
    std::string_view in;
    std::optional<Level> want;
    std::string_view want_error;
  };
  const Case kCases[] = {
      {"debug", Level::kDebug, ""},
      {"DEBUG", Level::kDebug, ""},
      {"Debug", Level::kDebug, ""},
      {"info", Level::kInfo, ""},
      {"", Level::kInfo, ""},
      {"warn", Level::kWarn, ""},
      {"ERROR", Level::kError, ""},
      {"fatal", std::nullopt, "unsupported log level: fatal"},
      {"Panic", std::nullopt, "unsupported log level: panic"},
      {"dpanic", std::nullopt, "unsupported log level: dpanic"},
      {"verbose", std::nullopt, "log level: unrecognized level: \"verbose\""},
      {"Warning", std::nullopt, "log level: unrecognized level: \"Warning\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = LevelFromString(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

// Runs `fn` with standard error sent into a pipe and returns what it wrote.
template <class Fn>
std::string CaptureStderr(Fn fn) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

TEST(LogzTest, LoggerWithLevelWritesJsonLinesToStderr) {
  std::string out = CaptureStderr([] {
    Logger l = LoggerWithLevel(Level::kInfo);
    l.Debug("not written");
    l.Named("gitops").Info("written", {AgentId(7), pillar::log::Field::Duration("d", std::chrono::milliseconds(250))});
  });
  std::regex want(
      R"re(\{"level":"info","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})","logger":"gitops",)re"
      R"re("msg":"written","agent_id":7,"d":0\.25\}\n)re");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST(LogzTest, CorrelationIdFromContext) {
  auto sink = std::make_shared<pillar::log::TestSink>();
  Logger l = pillar::log::NewTestLogger(sink);
  base::Context bg = base::Context::Background();
  l.Info("a", {CorrelationIdFromContext(bg)});
  l.Info("b", {CorrelationIdFromContext(pillar::correlation::ContextWithCorrelation(bg, ""))});
  l.Info("c", {CorrelationIdFromContext(pillar::correlation::ContextWithCorrelation(bg, "01ABC"))});
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{
                               R"({"level":"info","msg":"a"})",
                               R"({"level":"info","msg":"b"})",
                               R"({"level":"info","msg":"c","correlation_id":"01ABC"})",
                           }));
}

TEST(LogzTest, MaskURL) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case kCases[] = {
      {"user_and_password", "https://public:secret@sentry.example.com:9000/path/1?a=b#frag",
       "https://%5BFILTERED%5D@sentry.example.com:9000/path/1?a=b#frag"},
      {"user_only", "https://public@sentry.example.com/1", "https://%5BFILTERED%5D@sentry.example.com/1"},
      {"password_only", "https://:pw@h/1", "https://%5BFILTERED%5D@h/1"},
      {"empty_user", "https://@h/1", "https://@h/1"},
      {"no_user", "https://h/1?private_token=x", "https://h/1?private_token=[FILTERED]"},
      {"both", "https://u:p@h/1?key=x&b=y", "https://%5BFILTERED%5D@h/1?key=[FILTERED]&b=y"},
      {"unparsable", "http://[::1", "<invalid URL>"},
      {"unparsable_user", "https://u%zz:p@h/", "<invalid URL>"},
      {"unparsable_port", "https://user:secret@h:port/1", "<invalid URL>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskURL(c.in), c.want);
  }
}

TEST(LogzTest, NamedFields) {
  struct Case {
    pillar::log::Field field;
    std::string_view want;
  };
  struct FakeAddr {
    std::string Network() const { return "tcp"; }
    std::string String() const { return "127.0.0.1:8150"; }
  };
  const Case kCases[] = {
      {AgentId(-1), R"("agent_id":-1)"},
      {ProjectId("g/p"), R"("project_id":"g/p")"},
      {CommitId("abc"), R"("commit_id":"abc")"},
      {ConnectionId(9), R"("connection_id":9)"},
      {CorrelationId("x"), R"("correlation_id":"x")"},
      {GrpcService("s"), R"("grpc_service":"s")"},
      {GrpcMethod("m"), R"("grpc_method":"m")"},
      {IsWebSocket(true), R"("is_websocket":true)"},
      {OstrelUrl("grpc://h"), R"("ostrel_url":"grpc://h")"},
      {ModuleName("gitops"), R"("mod_name":"gitops")"},
      {NetNetwork("unix"), R"("net_network":"unix")"},
      {NetNetworkFromAddr(FakeAddr{}), R"("net_network":"tcp")"},
      {NetAddress("/s"), R"("net_address":"/s")"},
      {NetAddressFromAddr(FakeAddr{}), R"("net_address":"127.0.0.1:8150")"},
      {NumberOfFilesVisited(4294967295u), R"("files_visited":4294967295)"},
      {NumberOfFilesSent(2), R"("files_sent":2)"},
      {RedisKey("key\x01"), R"("redis_key":"a2V5AQ==")"},
      {RemovedHashKeys(3), R"("removed_hash_keys":3)"},
      {SentryDSN("https://k:s@h/1"), R"("sentry_dsn":"https://%5BFILTERED%5D@h/1")"},
      {SentryEnv("prod"), R"("sentry_env":"prod")"},
      {TokenLimit(10), R"("token_limit":10)"},
      {U64Count(18446744073709551615u), R"("count":18446744073709551615)"},
      {UrlPath("/a"), R"("url_path":"/a")"},
      {UrlPathPrefix("/p/"), R"("url_path_prefix":"/p/")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    auto sink = std::make_shared<pillar::log::TestSink>();
    pillar::log::NewTestLogger(sink).Info("m", {c.field});
    EXPECT_EQ(sink->Text(), R"({"level":"info","msg":"m",)" + std::string(c.want) + "}\n");
  }
}

}  // namespace
}  // namespace agent_server::tool::logz
