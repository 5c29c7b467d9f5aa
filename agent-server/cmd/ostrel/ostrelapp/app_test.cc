/*
 * These tests follow a configuration from YAML text to the parts built from it: loading, filling
 * in defaults, checking the completed record, then making the logger, the storage pool, secrets,
 * rate limiters and keepalive arguments. Configuration cases append text to a minimal document,
 * write it to a temporary file and load it from there. Defaults must be applied before
 * `ValidateCompleted`, because its cross-field check compares values that a file may leave out.
 * Errors are compared as text, so a reworded message breaks a test here. Two tests pin the order
 * of the module defaulters and of the module factories, which are separate lists.
 */
#include "agent-server/cmd/ostrel/ostrelapp/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "agent-server/cmd/ostrel/ostrelapp/clients.h"
#include "agent-server/cmd/ostrel/ostrelapp/configured_app.h"
#include "agent-server/cmd/ostrel/ostrelapp/servers.h"
#include "agent-server/internal/module/agent_configuration/server/server.h"
#include "agent-server/internal/module/gitops/server/server.h"
#include "agent-server/internal/module/google_profiler/google_profiler.h"
#include "agent-server/internal/module/kubernetes_api/server/server.h"
#include "agent-server/internal/module/modserver/modserver.h"
#include "agent-server/internal/module/observability/observability.h"
#include "agent-server/internal/module/usage_metrics/server/server.h"
#include "agent-server/internal/tool/metric/stats_handler.h"
#include "agent-server/internal/tool/validator/validator.h"
#include "hook.pb.h"
#include "pillar/rpc/client.h"
#include "pillar/tracing/tracer.h"
#include "tests/support/fake_storage.h"
#include "tests/support/temp_dir.h"

namespace agent_server::cmd::ostrel::ostrelapp {
namespace {

namespace cfg = ::varnel::agent::ostrelcfg;
using std::chrono::seconds;

// A directory of its own for one test, removed with everything in it.
class TempDir : public testsupport::TempDir {
 public:
  // Returns the full path so that the result can go straight into a loader. The file lasts no
  // longer than this object, so the loader has to run while the directory is still in scope.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = Join(name);
    testsupport::WriteFile(p, content);
    return p;
  }
  const std::string& path() const { return Path(); }
};

// Turns a protobuf duration into a chrono value that compares directly with `seconds`. An unset
// duration field reads as zero, so a comparison with zero cannot tell "unset" from a written 0s;
// tests that care about the difference use the `has_` accessor.
std::chrono::nanoseconds Nanos(const google::protobuf::Duration& d) { return tool::validator::DurationNanos(d); }

// The directory is removed when this function returns. That is fine because the loader has read
// the file by then and the returned record holds its own data.
base::Result<ConfigurationFile> LoadText(const std::string& yaml) {
  TempDir dir;
  return LoadConfigurationFile(base::Context::Background(), dir.Write("config.yaml", yaml));
}

// Ends inside the `varnel` mapping, which decides how appended text is read: a line indented by
// two spaces adds a key to `varnel`, and a line at column zero opens a new top-level section.
// Loading does not read /s, it just records the path.
constexpr char kMinimal[] = "varnel:\n  address: http://localhost:3000\n  authentication_secret_file: /s\n";

// Each stage of loading puts its own prefix before the error, so the prefix shows how far a
// document got before it was refused.
TEST(LoadConfigurationFileTest, Failures) {
  struct Case {
    std::string yaml;
    std::string error_prefix;
  };
  // An empty document passes the YAML stage and fails when the message is built. Keys must be
  // written in snake case: `maxConnectionAge` is refused just like the unknown key `bogus`. The
  // last entry repeats the top-level key `varnel`, so it fails as YAML before the negative rate is
  // looked at; the rate itself is tested at the end of this test.
  const Case cases[] = {
      {"", "json to message: "},
      {"varnel: [", "yaml to json: "},
      {std::string(kMinimal) + "agent:\n  listen:\n    maxConnectionAge: 10s\n", "json to message: "},
      {std::string(kMinimal) + "bogus: 1\n", "json to message: "},
      {"agent: {}\n", "ostrelcfg.Validate: invalid ConfigurationFile.Varnel: value is required"},
      {std::string(kMinimal) + "agent:\n  info_cache_error_ttl: 0s\n",
       "ostrelcfg.Validate: invalid ConfigurationFile.Agent: embedded message failed validation"},
      {std::string(kMinimal) + "varnel:\n  api_rate_limit:\n    refill_rate_per_second: -1\n", "yaml to json: "},
  };
  // Where a stage passes on a parser's message, just the prefix is listed, so the wording of the
  // parser stays out of the expectation.
  for (const Case& c : cases) {
    auto r = LoadText(c.yaml);
    ASSERT_FALSE(r.has_value()) << c.yaml;
    EXPECT_TRUE(r.error().Text().starts_with(c.error_prefix)) << r.error().Text();
  }
  // An empty path is what `App::configuration_file` holds when the flag is absent. It is opened
  // like any other name, which leaves the gap after "open" in the message.
  auto missing = LoadConfigurationFile(base::Context::Background(), "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "configuration file: open : no such file or directory");
  // A directory is unreadable like any other file, not an empty document.
  TempDir dir;
  auto directory = LoadConfigurationFile(base::Context::Background(), dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Text(), "configuration file: read " + dir.path() + ": is a directory");
  // This device never reaches an end of file, so the read stops at the size bound. The number in
  // the message is `kMaxFileSize`: 4 << 20 = 4194304.
  auto endless = LoadConfigurationFile(base::Context::Background(), "/dev/zero");
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().Text(), "configuration file: read /dev/zero: more than 4194304 bytes");
  // Here the rate sits in the one `varnel` mapping, so the document gets through YAML and message
  // conversion and the declared rule on the rate is what refuses it.
  auto negative = LoadText(
      "varnel:\n  address: http://localhost:3000\n  authentication_secret_file: /s\n  api_rate_limit:\n"
      "    refill_rate_per_second: -1\n");
  ASSERT_FALSE(negative.has_value());
  EXPECT_TRUE(negative.error().Text().starts_with("ostrelcfg.Validate: ")) << negative.error().Text();
}

// The exact numbers are spelled out instead of taken from the constants in app.h, so changing a
// default by accident shows up here.
TEST(ApplyDefaultsTest, MinimalFileIsCompleteAfterDefaults) {
  auto config = LoadText(kMinimal);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  ApplyDefaultsToOstrelConfigurationFile(*config);
  EXPECT_EQ(config->varnel().api_rate_limit().refill_rate_per_second(), 10);
  EXPECT_EQ(config->varnel().api_rate_limit().bucket_size(), 50u);
  const cfg::AgentCF& agent = config->agent();
  EXPECT_EQ(agent.listen().address(), "127.0.0.1:8150");
  EXPECT_EQ(agent.listen().network(), cfg::tcp);
  EXPECT_FALSE(agent.listen().websocket());
  EXPECT_EQ(agent.listen().connections_per_token_per_minute(), 100u);
  EXPECT_EQ(Nanos(agent.listen().max_connection_age()), seconds(1800));
  EXPECT_EQ(Nanos(agent.info_cache_ttl()), seconds(300));
  EXPECT_EQ(Nanos(agent.info_cache_error_ttl()), seconds(60));
  EXPECT_EQ(Nanos(agent.redis_conn_info_ttl()), seconds(300));
  EXPECT_EQ(Nanos(agent.redis_conn_info_refresh()), seconds(240));
  EXPECT_EQ(Nanos(agent.redis_conn_info_gc()), seconds(600));
  EXPECT_EQ(config->tavrin().global_api_rate_limit().refill_rate_per_second(), 10);
  EXPECT_EQ(config->tavrin().global_api_rate_limit().bucket_size(), 50u);
  EXPECT_EQ(config->tavrin().per_server_api_rate_limit().refill_rate_per_second(), 5);
  EXPECT_EQ(config->tavrin().per_server_api_rate_limit().bucket_size(), 10u);
  EXPECT_EQ(Nanos(config->observability().usage_reporting_period()), seconds(60));
  // Optional sections stay absent: defaults must not create them, because the presence of a
  // section is what later code can test to see whether the feature was asked for.
  EXPECT_FALSE(config->has_redis());
  EXPECT_FALSE(config->has_api());
  EXPECT_FALSE(config->has_private_api());
  // The defaults have to satisfy the cross-field check by themselves: the refresh of 240 s is
  // below the time to live of 300 s.
  EXPECT_TRUE(ValidateCompleted(*config).has_value());
}

// Covers what counts as unset. The first appended lines are indented by two spaces and so extend
// the `varnel` section that the minimal document leaves open.
TEST(ApplyDefaultsTest, ExplicitValuesStayAndSectionsGetTheirDefaults) {
  auto config = LoadText(std::string(kMinimal) +
                         "  api_rate_limit:\n    refill_rate_per_second: 0\n    bucket_size: 7\n"
                         "agent:\n  info_cache_ttl: 0s\n  listen:\n    max_connection_age: 100s\n"
                         "redis:\n  server:\n    address: localhost:6379\n"
                         "api: {}\n"
                         "private_api:\n  listen:\n    authentication_secret_file: /p\n");
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  ApplyDefaultsToOstrelConfigurationFile(*config);
  // The file says 0 and the default of 10 replaces it: for this plain number a written zero is
  // treated as unset.
  EXPECT_EQ(config->varnel().api_rate_limit().refill_rate_per_second(), 10);
  EXPECT_EQ(config->varnel().api_rate_limit().bucket_size(), 7u);
  // A duration is a message with presence, so a written 0s is a value of its own and survives,
  // unlike the zero rate above.
  EXPECT_EQ(Nanos(config->agent().info_cache_ttl()), seconds(0));
  EXPECT_EQ(Nanos(config->agent().listen().max_connection_age()), seconds(100));
  const cfg::RedisCF& redis = config->redis();
  EXPECT_EQ(redis.pool_size(), 5u);
  EXPECT_EQ(Nanos(redis.dial_timeout()), seconds(5));
  EXPECT_EQ(Nanos(redis.read_timeout()), seconds(1));
  EXPECT_EQ(Nanos(redis.write_timeout()), seconds(1));
  EXPECT_EQ(Nanos(redis.idle_timeout()), seconds(50));
  EXPECT_EQ(redis.key_prefix(), "varnel-ostrel");
  EXPECT_EQ(redis.network(), "tcp");
  // An empty `api: {}` is enough to bring the section into being and have its listener defaults
  // filled in.
  EXPECT_EQ(config->api().listen().address(), "127.0.0.1:8153");
  // The secret path gets no default and stays empty.
  EXPECT_EQ(config->api().listen().authentication_secret_file(), "");
  EXPECT_EQ(Nanos(config->api().listen().max_connection_age()), seconds(1800));
  // The private API is used exactly as written.
  EXPECT_EQ(config->private_api().listen().address(), "");
  // Presence is tested here because reading an unset duration would give zero and hide whether a
  // default had been stored.
  EXPECT_FALSE(config->private_api().listen().has_max_connection_age());
}

// These documents are valid when loaded and become wrong, or not, only in combination with
// defaults or with a Redis section.
TEST(ValidateCompletedTest, CrossFieldCheckAndZeroRedisPeriods) {
  struct Case {
    std::string extra;
    std::string error;
  };
  // In the first entry the refresh of 400 s exceeds the time to live of 300 s, which comes from
  // the defaults, so the check could not be made on the file alone. In the second, 0 s is below
  // 300 s and passes that comparison, then fails the separate rule that applies with Redis.
  const Case cases[] = {
      {"agent:\n  redis_conn_info_refresh: 400s\n",
       "ostrelcfg.ValidateExtra: invalid AgentCF.RedisConnInfoRefresh: must be smaller than RedisConnInfoTtl"},
      {"agent:\n  redis_conn_info_refresh: 0s\nredis:\n  server:\n    address: r:6379\n",
       "configuration: agent.redis_conn_info_refresh must be greater than 0s"},
      {"agent:\n  redis_conn_info_gc: 0s\nredis:\n  server:\n    address: r:6379\n",
       "configuration: agent.redis_conn_info_gc must be greater than 0s"},
      // Without Redis no periodic work uses them.
      {"agent:\n  redis_conn_info_gc: 0s\n  redis_conn_info_refresh: 0s\n", ""},
  };
  for (const Case& c : cases) {
    auto config = LoadText(std::string(kMinimal) + c.extra);
    // Asserting that loading succeeds proves that the error compared below comes from the
    // completed check and not from an earlier stage.
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    ApplyDefaultsToOstrelConfigurationFile(*config);
    auto r = ValidateCompleted(*config);
    // Success is mapped to an empty string, so an empty `error` in a case means that the
    // configuration must be accepted.
    EXPECT_EQ(r.has_value() ? "" : r.error().Text(), c.error);
  }
}

// The system's own parsing of a port takes a name, wraps a large number around, or gives 0 (any port).
TEST(ValidateCompletedTest, ListenerPortsAreNumbersUpTo65535) {
  struct Case {
    std::string extra;
    std::string error;
  };
  // The entries go round the listeners, so each address setting is shown to be checked under its
  // own name. 65536 is one past the limit, while 0 and 65535 in the accepted entry are the two
  // ends of the range. "+80" is refused although many number parsers take a leading sign, and a
  // colon with nothing after it differs from having no colon at all.
  const Case cases[] = {
      {"agent:\n  listen:\n    address: \":abc\"\n",
       "configuration: agent.listen.address: address :abc: port \"abc\" is not a number from 0 to 65535"},
      {"agent:\n  listen:\n    address: \":65536\"\n",
       "configuration: agent.listen.address: address :65536: port \"65536\" is not a number from 0 to 65535"},
      {"api:\n  listen:\n    address: 127.0.0.1:99999\n    authentication_secret_file: /a\n",
       "configuration: api.listen.address: address 127.0.0.1:99999: port \"99999\" is not a number from 0 to 65535"},
      {"private_api:\n  listen:\n    address: \":-1\"\n    authentication_secret_file: /p\n",
       "configuration: private_api.listen.address: address :-1: port \"-1\" is not a number from 0 to 65535"},
      {"observability:\n  listen:\n    address: \"localhost:\"\n",
       "configuration: observability.listen.address: address localhost:: port \"\" is not a number from 0 to 65535"},
      {"agent:\n  kubernetes_api:\n    listen:\n      address: \"[::1]:+80\"\n",
       "configuration: agent.kubernetes_api.listen.address: address [::1]:+80: port \"+80\" is not a number from 0 to "
       "65535"},
      {"private_api:\n  listen:\n    address: localhost\n    authentication_secret_file: /p\n",
       "configuration: private_api.listen.address: address localhost: missing port in address"},
      {"agent:\n  listen:\n    address: \":0\"\napi:\n  listen:\n    address: \"[::1]:65535\"\n"
       "    authentication_secret_file: /a\n",
       ""},
      // A socket path has no port.
      {"agent:\n  listen:\n    network: unix\n    address: /run/ostrel.sock\n", ""},
  };
  for (const Case& c : cases) {
    // Adds the YAML of the current case to a failure message, since the assertions themselves do
    // not name the case.
    SCOPED_TRACE(c.extra);
    auto config = LoadText(std::string(kMinimal) + c.extra);
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    ApplyDefaultsToOstrelConfigurationFile(*config);
    auto r = ValidateCompleted(*config);
    EXPECT_EQ(r.has_value() ? "" : r.error().Text(), c.error);
  }
}

// The level is set on the message directly, without a file, so this isolates the mapping from
// configured level to logger threshold.
TEST(LoggerFromConfigTest, EveryConfiguredLevelIsAccepted) {
  for (auto level : {cfg::info, cfg::debug, cfg::warn, cfg::error}) {
    cfg::LoggingCF logging;
    logging.set_level(level);
    auto log = LoggerFromConfig(logging);
    ASSERT_TRUE(log.has_value()) << log.error().Text();
    // Debug output must be on for exactly one of the four levels, while errors must get through at
    // each of them.
    EXPECT_EQ(log->Enabled(pillar::log::Level::kDebug), level == cfg::debug);
    EXPECT_TRUE(log->Enabled(pillar::log::Level::kError));
  }
}

// The level arrives as a name or as a number; a number the enumeration does not declare fails the start.
TEST(LoggerFromConfigTest, LevelsFromTheFile) {
  struct Case {
    std::string level;
    std::string error;
  };
  // The value is written without quotes, so YAML yields a word or a number. The undeclared numbers
  // 7 and -1 get through loading, as the assertion on `config` shows, and are refused when the
  // logger is built.
  const Case cases[] = {
      {"debug", ""},
      {"1", ""},
      {"0", ""},
      {"7", "log level: unrecognized level: \"7\""},
      {"-1", "log level: unrecognized level: \"-1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto config = LoadText(std::string(kMinimal) + "observability:\n  logging:\n    level: " + c.level + "\n");
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    ApplyDefaultsToOstrelConfigurationFile(*config);
    auto log = LoggerFromConfig(config->observability().logging());
    EXPECT_EQ(log.has_value() ? "" : log.error().Text(), c.error);
  }
}

// A module's defaults may build on those of the modules before it, so the order is part of the contract.
TEST(DefaultersTest, RunInTheModulesOrder) {
  using Defaulter = void (*)(ConfigurationFile&);
  // This order is not that of the module factories tested below: here usage_metrics runs before
  // gitops, there it comes after. Keep the two lists apart when adding a module.
  const Defaulter want[] = {
      &module::observability::ApplyDefaults,      &module::google_profiler::ApplyDefaults,
      &module::agent_configuration::ApplyDefaults, &module::usage_metrics::server::ApplyDefaults,
      &module::gitops::ApplyDefaults,             &module::kubernetes_api::server::ApplyDefaults,
  };
  // Must stop the test on a mismatch, because the loop indexes `Defaulters()` by the length of
  // `want`.
  ASSERT_EQ(Defaulters().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    // `target` gives a pointer only if the wrapper holds exactly this function pointer type. A
    // defaulter registered through a lambda would yield null and fail here, even if the lambda
    // called the right function.
    const Defaulter* got = Defaulters()[i].target<Defaulter>();
    ASSERT_NE(got, nullptr) << i;
    EXPECT_EQ(*got, want[i]) << "defaulter " << i;
  }
}

// The modules are built, and their tasks started, in this order: the first factory that fails is the one
// the start reports.
TEST(NewModuleFactoriesTest, BuildsTheModulesInOrder) {
  std::vector<std::string> names;
  // The factories are asked for their names and nothing is built, so an empty argument is enough.
  for (const auto& factory : NewModuleFactories({})) names.emplace_back(factory->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"observability", "google_profiler", "agent_configuration", "gitops",
                                             "usage_metrics", "varnel_access", "agent_tracker", "reverse_tunnel",
                                             "kubernetes_api"}));
}

// The storage service reads the agent server's name first in the user agent, and the gauge of client calls
// in flight counts the calls of these connections.
TEST(ConstructTavrinPoolTest, NamesTheAgentServerFirstAndCountsCallsInFlight) {
  testsupport::FakeStorageServer storage({});
  storage.ServeTcp();
  ConfigurationFile config;
  ApplyDefaultsToOstrelConfigurationFile(config);
  // Declared before the pool so that it is destroyed after it: the connections keep a pointer to
  // this handler, which must outlive them.
  auto stats = tool::metric::NewClientStatsHandler(OstrelUserAgent());
  auto pool = ConstructTavrinPool(config, *stats, std::make_shared<pillar::tracing::NopTracer>());
  auto conn = pool->Dial(base::Context::Background(), storage.address(), "");
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto stream = conn->NewStream(base::Context::Background(), "/tavrin.HookService/PreReceiveHook");
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  // No request is sent. Closing the sending side lets the server finish the call, so the loop
  // below can reach the end of the stream.
  ASSERT_TRUE(stream->CloseSend());
  ::tavrin::PreReceiveHookResponse resp;
  base::Result<void> r = base::Ok();
  // The assignment is the condition: responses are read and dropped until `Recv` fails, and that
  // last result stays in `r` for the check of how the stream ended.
  while ((r = stream->Recv(resp))) {
  }
  EXPECT_TRUE(base::Is(r.error(), pillar::rpc::kEOF)) << r.error().Text();

  std::vector<testsupport::FakeStorageServer::Call> calls = storage.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string>& user_agent = calls[0].metadata.Get("user-agent");
  ASSERT_EQ(user_agent.size(), 1u);
  // The trailing space matters: gRPC appends its own identification after the primary user agent,
  // so the value cannot be compared as a whole.
  EXPECT_TRUE(user_agent[0].starts_with(OstrelUserAgent() + " ")) << user_agent[0];

  // Without this flag the test would pass if no matching metric existed, because the check inside
  // the loop would simply not run.
  bool counted = false;
  for (const auto& family : stats->Collect()) {
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      // Looking up a label that is missing inserts an empty string, which matches neither name, so
      // metrics without these labels are skipped.
      if (labels["grpc_method"] == "PreReceiveHook" && labels["grpc_client_user_agent"] == OstrelUserAgent()) {
        counted = true;
        // The call has ended, so the gauge must be back at zero: what went up at its start has to
        // come down at its end.
        EXPECT_EQ(m.gauge.value, 0);
      }
    }
  }
  EXPECT_TRUE(counted);
  ASSERT_TRUE(pool->Close());
}

// The length rule applies to the decoded bytes, not to the characters in the file.
TEST(LoadAuthSecretTest, ExactlyThirtyTwoDecodedBytes) {
  TempDir dir;
  const std::string b32 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // "0123456789abcdef" twice
  struct Case {
    std::string content;
    std::string error;
  };
  // The valid text has 44 characters, the last one padding, for 32 bytes. 32 characters without
  // padding give 24 bytes. Dropping the padding and adding 21 characters makes 43 + 21 = 64, which
  // give 48 bytes. Error positions count from zero: the space in "not base64!" is at 3, and in the
  // last entry four characters already form a complete group, so the padding at 4 is illegal.
  const Case cases[] = {
      {b32 + "\n", ""},
      {b32.substr(0, 20) + "\r\n" + b32.substr(20), ""},
      {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3", "decoding: expecting 32 bytes, was 24"},
      {b32.substr(0, 43) + "wMTIzNDU2Nzg5YWJjZGVm", "decoding: expecting 32 bytes, was 48"},
      {"not base64!", "decoding: illegal base64 data at input byte 3"},
      {"QUJD=", "decoding: illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    auto r = LoadAuthSecret(base::Context::Background(), dir.Write("secret", c.content));
    EXPECT_EQ(r.has_value() ? "" : r.error().Text(), c.error) << c.content;
    if (r) {
      EXPECT_EQ(*r, "0123456789abcdef0123456789abcdef");
    }
  }
  auto missing = LoadAuthSecret(base::Context::Background(), dir.path() + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "read file: open " + dir.path() + "/nope: no such file or directory");
}

TEST(TokenBucketTest, BurstThenRefillAndCancelledWaitsTakeNothing) {
  // The bucket starts with three tokens, so the three waits below need no refill. At 1000 tokens a
  // second a later wait costs about a millisecond.
  TokenBucket bucket(1000, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bucket.Wait(base::Context::Background()).has_value());
  // Empty: a wait whose context already ended fails with it.
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the wait begins, so `Wait` refuses at its first check without touching the
  // token count.
  cancel();
  auto refused = bucket.Wait(done);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), base::kCanceled));
  // A refill of one token per millisecond lets the next wait through.
  EXPECT_TRUE(bucket.Wait(base::Context::Background()).has_value());

  // At 0.001 tokens a second the second wait would last 1 / 0.001 = 1000 seconds. The 20
  // millisecond deadline therefore ends first, and this covers a context that ends during the
  // sleep, not before it.
  TokenBucket slow(0.001, 1);
  ASSERT_TRUE(slow.Wait(base::Context::Background()).has_value());
  auto [short_ctx, short_cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
  auto timed_out = slow.Wait(short_ctx);
  short_cancel();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(base::Is(timed_out.error(), base::kDeadlineExceeded));
}

// The age and the grace are whole milliseconds derived from one configured duration.
TEST(KeepaliveArgsTest, AgeIsFourFifthsWithTheWholeAgeAsGrace) {
  // Returns an optional so that an argument that is missing can be told from one that is set to
  // zero.
  auto find = [](const std::vector<std::pair<std::string, int>>& args, const std::string& key) -> std::optional<int> {
    for (const auto& [k, v] : args) {
      if (k == key) return v;
    }
    return std::nullopt;
  };
  // 1800 s × 4/5 = 1440 s, hence 1440000 ms, and the grace is the full 1800000 ms.
  auto def = KeepaliveArgs(seconds(1800));
  EXPECT_EQ(find(def, "grpc.max_connection_age_ms"), 1440000);
  EXPECT_EQ(find(def, "grpc.max_connection_age_grace_ms"), 1800000);
  EXPECT_EQ(find(def, "grpc.keepalive_time_ms"), 50000);
  EXPECT_EQ(find(def, "grpc.keepalive_permit_without_calls"), 1);
  EXPECT_EQ(find(def, "grpc.http2.min_ping_interval_without_data_ms"), 20000);
  auto hundred = KeepaliveArgs(seconds(100));
  EXPECT_EQ(find(hundred, "grpc.max_connection_age_ms"), 80000);
  EXPECT_EQ(find(hundred, "grpc.max_connection_age_grace_ms"), 100000);
  // With a zero age both age arguments must be left out, not passed as zero. The keepalive ping
  // settings do not depend on the age and stay.
  auto none = KeepaliveArgs(seconds(0));
  EXPECT_EQ(find(none, "grpc.max_connection_age_ms"), std::nullopt);
  EXPECT_EQ(find(none, "grpc.max_connection_age_grace_ms"), std::nullopt);
  EXPECT_EQ(find(none, "grpc.keepalive_time_ms"), 50000);
}

}  // namespace
}  // namespace agent_server::cmd::ostrel::ostrelapp
