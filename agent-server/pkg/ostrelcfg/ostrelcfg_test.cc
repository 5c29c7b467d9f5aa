/*
 * Pins how a configuration file becomes a checked message. YAML text goes through the reader and
 * then the declared rules in one helper, and tables of small documents compare the whole text of
 * the first failure, so a change of wording, field path or checking order shows up as a failed
 * row. One full file is compared with the message it must give and also seeds random edits. The
 * cross-field check stays outside that helper and is tested on messages built from protobuf text.
 * The last test reads descriptors only, to hold the names, numbers and order of the schema.
 */
#include "agent-server/pkg/ostrelcfg/ostrelcfg.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "agent-server/internal/tool/validator/validator.h"
#include "agent-server/internal/tool/yamlmsg/yamlmsg.h"

namespace agent_server::ostrelcfg {
namespace {

namespace cfg = ::varnel::agent::ostrelcfg;
namespace pb = ::google::protobuf;
using tool::validator::Validate;
using tool::validator::ValidationError;

// Reads a file as the server does before defaults: the reader, then the declared rules. Returns the
// error text of the first step that fails, or "".
std::string Load(std::string_view yaml, cfg::ConfigurationFile* out = nullptr) {
  // Filled locally and copied to `out` only after both steps pass, so a caller's message is
  // untouched when the load fails.
  cfg::ConfigurationFile config;
  // Refusing a null document makes an empty file fail here, with "got null", instead of becoming
  // an empty message that fails later for its missing varnel section.
  if (auto r = tool::yamlmsg::YamlToMessage(yaml, config, tool::yamlmsg::NullDocument::kRefuse); !r) {
    return r.error().Text();
  }
  // The rules see only what the reader accepted. Texts from here begin with "invalid", those of
  // the reader with "json to message" or "yaml to json", so an expected text also tells which step
  // refused the file.
  if (auto r = Validate(config); !r) return r.error().Text();
  // `ValidateExtra` is not run, so `agent: {}` loads even though its two absent Redis durations, 0
  // and 0, would fail there.
  if (out != nullptr) *out = config;
  return "";
}

// Must stay in step with `kFullMessage`, field for field. Some values also exercise the reader:
// `yes` is a boolean, and `0.5s` needs nanoseconds. The quotes matter: without them `[::]:8154`
// would open a YAML list and `1234` would be a number, which a string field refuses. The refresh
// of 240s lies below the lifetime of 300s, so the file passes the cross-field check too.
constexpr std::string_view kFullFile = R"(# Every section and every key of the server's configuration file.
varnel:
  address: https://varnel.example.com
  authentication_secret_file: /etc/ostrel/varnel_secret
  ca_certificate_file: /etc/ostrel/varnel_ca.pem
  api_rate_limit:
    refill_rate_per_second: 10.5
    bucket_size: 50
agent:
  listen:
    network: tcp4
    address: 0.0.0.0:8150
    websocket: yes
    certificate_file: /etc/ostrel/agent.crt
    key_file: /etc/ostrel/agent.key
    connections_per_token_per_minute: 100
    max_connection_age: 1800s
  configuration:
    poll_period: 20s
    max_configuration_file_size: 131072
  gitops:
    poll_period: 20s
    project_info_cache_ttl: 300s
    project_info_cache_error_ttl: 60s
    max_manifest_file_size: 5242880
    max_total_manifest_file_size: 20971520
    max_number_of_paths: 100
    max_number_of_files: 1000
  info_cache_ttl: 0s
  info_cache_error_ttl: 60s
  redis_conn_info_ttl: 300s
  redis_conn_info_refresh: 240s
  redis_conn_info_gc: 600s
  kubernetes_api:
    listen:
      network: tcp6
      address: '[::]:8154'
      certificate_file: /etc/ostrel/k8s.crt
      key_file: /etc/ostrel/k8s.key
    url_path_prefix: /k8s-proxy
observability:
  usage_reporting_period: 60s
  listen:
    network: unix
    address: /run/ostrel/observability.sock
  prometheus:
    url_path: /metrics
  tracing:
    connection_string: opentracing://jaeger?service_name=ostrel
  sentry:
    dsn: https://key@sentry.example.com/1
    environment: production
  logging:
    level: warn
  google_profiler:
    enabled: true
    project_id: '1234'
    credentials_file: /etc/ostrel/profiler.json
  liveness_probe:
    url_path: /liveness
  readiness_probe:
    url_path: /readiness
tavrin:
  global_api_rate_limit:
    refill_rate_per_second: 10
    bucket_size: 50
  per_server_api_rate_limit:
    refill_rate_per_second: 5
    bucket_size: 10
redis:
  sentinel:
    master_name: mymaster
    addresses: [sentinel-1:26379, sentinel-2:26379]
    sentinel_password_file: /etc/ostrel/sentinel_password
  pool_size: 5
  dial_timeout: 5s
  read_timeout: 1s
  write_timeout: 1s
  idle_timeout: 50s
  key_prefix: varnel-ostrel
  username: ostrel
  password_file: /etc/ostrel/redis_password
  network: tcp
  tls:
    enabled: true
    certificate_file: /etc/ostrel/redis.crt
    key_file: /etc/ostrel/redis.key
    ca_certificate_file: /etc/ostrel/redis_ca.pem
api:
  listen:
    network: tcp
    address: 127.0.0.1:8153
    authentication_secret_file: /etc/ostrel/api_secret
    certificate_file: /etc/ostrel/api.crt
    key_file: /etc/ostrel/api.key
    max_connection_age: 1800s
private_api:
  listen:
    network: tcp
    address: 0.0.0.0:8155
    authentication_secret_file: /etc/ostrel/private_api_secret
    max_connection_age: 0.5s
)";

// What `kFullFile` must turn into. `info_cache_ttl {}` is a duration that is present and zero,
// which the comparison tells apart from an absent one, so the reader must not drop `0s`. The
// private listener's `0.5s` becomes 500000000 nanoseconds with no seconds.
constexpr std::string_view kFullMessage = R"pb(
  varnel {
    address: "https://varnel.example.com"
    authentication_secret_file: "/etc/ostrel/varnel_secret"
    ca_certificate_file: "/etc/ostrel/varnel_ca.pem"
    api_rate_limit { refill_rate_per_second: 10.5 bucket_size: 50 }
  }
  agent {
    listen {
      network: tcp4
      address: "0.0.0.0:8150"
      websocket: true
      certificate_file: "/etc/ostrel/agent.crt"
      key_file: "/etc/ostrel/agent.key"
      connections_per_token_per_minute: 100
      max_connection_age { seconds: 1800 }
    }
    configuration {
      poll_period { seconds: 20 }
      max_configuration_file_size: 131072
    }
    gitops {
      poll_period { seconds: 20 }
      project_info_cache_ttl { seconds: 300 }
      project_info_cache_error_ttl { seconds: 60 }
      max_manifest_file_size: 5242880
      max_total_manifest_file_size: 20971520
      max_number_of_paths: 100
      max_number_of_files: 1000
    }
    info_cache_ttl {}
    info_cache_error_ttl { seconds: 60 }
    redis_conn_info_ttl { seconds: 300 }
    redis_conn_info_refresh { seconds: 240 }
    redis_conn_info_gc { seconds: 600 }
    kubernetes_api {
      listen {
        network: tcp6
        address: "[::]:8154"
        certificate_file: "/etc/ostrel/k8s.crt"
        key_file: "/etc/ostrel/k8s.key"
      }
      url_path_prefix: "/k8s-proxy"
    }
  }
  observability {
    usage_reporting_period { seconds: 60 }
    listen { network: unix address: "/run/ostrel/observability.sock" }
    prometheus { url_path: "/metrics" }
    tracing { connection_string: "opentracing://jaeger?service_name=ostrel" }
    sentry { dsn: "https://key@sentry.example.com/1" environment: "production" }
    logging { level: warn }
    google_profiler { enabled: true project_id: "1234" credentials_file: "/etc/ostrel/profiler.json" }
    liveness_probe { url_path: "/liveness" }
    readiness_probe { url_path: "/readiness" }
  }
  tavrin {
    global_api_rate_limit { refill_rate_per_second: 10 bucket_size: 50 }
    per_server_api_rate_limit { refill_rate_per_second: 5 bucket_size: 10 }
  }
  redis {
    sentinel {
      master_name: "mymaster"
      addresses: "sentinel-1:26379"
      addresses: "sentinel-2:26379"
      sentinel_password_file: "/etc/ostrel/sentinel_password"
    }
    pool_size: 5
    dial_timeout { seconds: 5 }
    read_timeout { seconds: 1 }
    write_timeout { seconds: 1 }
    idle_timeout { seconds: 50 }
    key_prefix: "varnel-ostrel"
    username: "ostrel"
    password_file: "/etc/ostrel/redis_password"
    network: "tcp"
    tls {
      enabled: true
      certificate_file: "/etc/ostrel/redis.crt"
      key_file: "/etc/ostrel/redis.key"
      ca_certificate_file: "/etc/ostrel/redis_ca.pem"
    }
  }
  api {
    listen {
      network: tcp
      address: "127.0.0.1:8153"
      authentication_secret_file: "/etc/ostrel/api_secret"
      certificate_file: "/etc/ostrel/api.crt"
      key_file: "/etc/ostrel/api.key"
      max_connection_age { seconds: 1800 }
    }
  }
  private_api {
    listen {
      network: tcp
      address: "0.0.0.0:8155"
      authentication_secret_file: "/etc/ostrel/private_api_secret"
      max_connection_age { nanos: 500000000 }
    }
  }
)pb";

TEST(ConfigurationFileTest, FullFileLoads) {
  cfg::ConfigurationFile got;
  ASSERT_EQ(Load(kFullFile, &got), "");
  cfg::ConfigurationFile want;
  // Parsing refuses unknown field names, so a slip in the expected text stops the test here and is
  // not taken for a wrong load.
  ASSERT_TRUE(pb::TextFormat::ParseFromString(std::string(kFullMessage), &want));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(got, want))
      << "got: " << got.ShortDebugString() << "\nwant: " << want.ShortDebugString();
  EXPECT_TRUE(ValidateExtra(got));
}

TEST(ConfigurationFileTest, SmallestFileLoads) {
  cfg::ConfigurationFile got;
  ASSERT_EQ(Load("varnel:\n  address: http://localhost:3000\n  authentication_secret_file: s\n", &got), "");
  EXPECT_FALSE(got.has_agent());
  EXPECT_FALSE(got.has_redis());
  // Reading through absent sections yields default instances and creates nothing, so the network
  // is the enum's default, tcp, while the agent section stays unset.
  EXPECT_EQ(got.agent().listen().network(), cfg::tcp);
}

struct Case {
  std::string_view name;
  std::string_view yaml;  // appended to a valid varnel section unless it starts with "!"
  std::string_view want;  // "" when the file loads
};

constexpr std::string_view kVarnel = "varnel: {address: 'https://varnel.example.com', authentication_secret_file: s}\n";

// The check is not fatal, so one bad row does not hide the rest; the trace names the row and the
// message shows the document as loaded.
void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  // With the marker cut off, a row of "!" alone is the empty document.
  std::string yaml =
      c.yaml.starts_with("!") ? std::string(c.yaml.substr(1)) : std::string(kVarnel) + std::string(c.yaml);
  EXPECT_EQ(Load(yaml), c.want) << yaml;
}

// A nested failure is reported from the outside in, one "caused by" per level: a refill rate of -1
// gives ConfigurationFile.Varnel, then VarnelCF.ApiRateLimit, then
// TokenBucketRateLimitCF.RefillRatePerSecond with the actual reason. Renaming a message or field
// therefore changes these texts.
TEST(ConfigurationFileTest, DeclaredRules) {
  // Absent and zero differ: `agent: {}` loads, but `info_cache_error_ttl: 0s` breaks its
  // greater-than-0 rule, while `info_cache_ttl` allows zero. Likewise `varnel:` with nothing under
  // it counts as absent, whereas `varnel: {}` is present and fails one level down, at the address.
  // The first failure is found in the rules' order, not the file's: in the last row `redis: {}`
  // stands first and is invalid, yet the agent section is named. Within redis, the dial timeout is
  // named before the network and the missing server or sentinel.
  const Case kCases[] = {
      {"no varnel section", "!agent: {}", "invalid ConfigurationFile.Varnel: value is required"},
      {"varnel key with nothing under it", "!varnel:\n", "invalid ConfigurationFile.Varnel: value is required"},
      {"empty varnel section", "!varnel: {}",
       "invalid ConfigurationFile.Varnel: embedded message failed validation | caused by: invalid VarnelCF.Address: "
       "value length must be at least 1 runes"},
      {"bare host", "!varnel: {address: varnel.example.com, authentication_secret_file: s}",
       "invalid ConfigurationFile.Varnel: embedded message failed validation | caused by: invalid VarnelCF.Address: "
       "value must be absolute"},
      {"path", "!varnel: {address: /api, authentication_secret_file: s}",
       "invalid ConfigurationFile.Varnel: embedded message failed validation | caused by: invalid VarnelCF.Address: "
       "value must be absolute"},
      {"no secret file", "!varnel: {address: 'https://varnel.example.com'}",
       "invalid ConfigurationFile.Varnel: embedded message failed validation | caused by: invalid "
       "VarnelCF.AuthenticationSecretFile: value length must be at least 1 runes"},
      {"negative refill rate",
       "!varnel: {address: 'http://v', authentication_secret_file: s, api_rate_limit: {refill_rate_per_second: -1}}",
       "invalid ConfigurationFile.Varnel: embedded message failed validation | caused by: invalid "
       "VarnelCF.ApiRateLimit: embedded message failed validation | caused by: invalid "
       "TokenBucketRateLimitCF.RefillRatePerSecond: value must be greater than or equal to 0"},
      {"NaN refill rate",
       "!varnel: {address: 'http://v', authentication_secret_file: s, api_rate_limit: {refill_rate_per_second: NaN}}",
       ""},
      {"zero maximum connection age", "agent: {listen: {max_connection_age: 0s}}",
       "invalid ConfigurationFile.Agent: embedded message failed validation | caused by: invalid AgentCF.Listen: "
       "embedded message failed validation | caused by: invalid ListenAgentCF.MaxConnectionAge: value must be "
       "greater than 0s"},
      {"info cache ttl of zero", "agent: {info_cache_ttl: 0s}", ""},
      {"info cache error ttl of zero", "agent: {info_cache_error_ttl: 0s}",
       "invalid ConfigurationFile.Agent: embedded message failed validation | caused by: invalid "
       "AgentCF.InfoCacheErrorTtl: value must be greater than 0s"},
      {"both cache ttls left out", "agent: {}", ""},
      {"negative info cache ttl", "agent: {info_cache_ttl: -1s}",
       "invalid ConfigurationFile.Agent: embedded message failed validation | caused by: invalid "
       "AgentCF.InfoCacheTtl: value must be greater than or equal to 0s"},
      {"redis connection durations are not checked here",
       "agent: {redis_conn_info_ttl: 0s, redis_conn_info_refresh: -5s, redis_conn_info_gc: 0s}", ""},
      {"zero configuration poll period", "agent: {configuration: {poll_period: 0s}}",
       "invalid ConfigurationFile.Agent: embedded message failed validation | caused by: invalid "
       "AgentCF.Configuration: embedded message failed validation | caused by: invalid "
       "AgentConfigurationCF.PollPeriod: value must be greater than 0s"},
      {"gitops project cache error ttl",
       "agent: {gitops: {project_info_cache_ttl: 0s, project_info_cache_error_ttl: 0s}}",
       "invalid ConfigurationFile.Agent: embedded message failed validation | caused by: invalid AgentCF.Gitops: "
       "embedded message failed validation | caused by: invalid GitopsCF.ProjectInfoCacheErrorTtl: value must be "
       "greater than 0s"},
      {"kubernetes listener has no checks", "agent: {kubernetes_api: {listen: {}}}", ""},
      {"negative usage reporting period", "observability: {usage_reporting_period: -1s, logging: {level: debug}}",
       "invalid ConfigurationFile.Observability: embedded message failed validation | caused by: invalid "
       "ObservabilityCF.UsageReportingPeriod: value must be greater than or equal to 0s"},
      {"zero usage reporting period", "observability: {usage_reporting_period: 0s}", ""},
      {"storage rate limit", "tavrin: {per_server_api_rate_limit: {refill_rate_per_second: -0.5}}",
       "invalid ConfigurationFile.Tavrin: embedded message failed validation | caused by: invalid "
       "TavrinCF.PerServerApiRateLimit: embedded message failed validation | caused by: invalid "
       "TokenBucketRateLimitCF.RefillRatePerSecond: value must be greater than or equal to 0"},
      {"redis without server or sentinel", "redis: {pool_size: 5}",
       "invalid ConfigurationFile.Redis: embedded message failed validation | caused by: invalid "
       "RedisCF.RedisConfig: value is required"},
      {"redis server", "redis: {server: {address: 'localhost:6379'}}", ""},
      {"redis server without address", "redis: {server: {}}",
       "invalid ConfigurationFile.Redis: embedded message failed validation | caused by: invalid RedisCF.Server: "
       "embedded message failed validation | caused by: invalid RedisServerCF.Address: value length must be at "
       "least 1 runes"},
      {"sentinel without master name", "redis: {sentinel: {addresses: [a]}}",
       "invalid ConfigurationFile.Redis: embedded message failed validation | caused by: invalid RedisCF.Sentinel: "
       "embedded message failed validation | caused by: invalid RedisSentinelCF.MasterName: value length must be "
       "at least 1 runes"},
      {"sentinel without addresses", "redis: {sentinel: {master_name: m}}",
       "invalid ConfigurationFile.Redis: embedded message failed validation | caused by: invalid RedisCF.Sentinel: "
       "embedded message failed validation | caused by: invalid RedisSentinelCF.Addresses: value must contain at "
       "least 1 item(s)"},
      {"redis network tcp", "redis: {server: {address: a}, network: tcp}", ""},
      {"redis network unix", "redis: {server: {address: a}, network: unix}", ""},
      {"redis network tcp4", "redis: {server: {address: a}, network: tcp4}",
       "invalid ConfigurationFile.Redis: embedded message failed validation | caused by: invalid RedisCF.Network: "
       "value must be in list [ tcp unix]"},
      {"redis durations come first",
       "redis: {dial_timeout: 0s, read_timeout: 0s, write_timeout: 0s, idle_timeout: 0s, network: tcp4}",
       "invalid ConfigurationFile.Redis: embedded message failed validation | caused by: invalid "
       "RedisCF.DialTimeout: value must be greater than 0s"},
      {"redis idle timeout", "redis: {server: {address: a}, idle_timeout: 0s}",
       "invalid ConfigurationFile.Redis: embedded message failed validation | caused by: invalid "
       "RedisCF.IdleTimeout: value must be greater than 0s"},
      {"api without listener", "api: {}", ""},
      {"api listener without secret", "api: {listen: {address: ':8153'}}",
       "invalid ConfigurationFile.Api: embedded message failed validation | caused by: invalid ApiCF.Listen: "
       "embedded message failed validation | caused by: invalid ListenApiCF.AuthenticationSecretFile: value length "
       "must be at least 1 runes"},
      {"private api listener age", "private_api: {listen: {authentication_secret_file: s, max_connection_age: 0s}}",
       "invalid ConfigurationFile.PrivateApi: embedded message failed validation | caused by: invalid "
       "PrivateApiCF.Listen: embedded message failed validation | caused by: invalid ListenApiCF.MaxConnectionAge: "
       "value must be greater than 0s"},
      {"first failure in section order", "redis: {}\nagent: {info_cache_error_ttl: 0s}",
       "invalid ConfigurationFile.Agent: embedded message failed validation | caused by: invalid "
       "AgentCF.InfoCacheErrorTtl: value must be greater than 0s"},
  };
  for (const Case& c : kCases) Check(c);
}

// These documents stop in the reader, before the declared rules, apart from the rows that expect
// "", which mark what it still accepts: a uint32 written as text, an enum given by number, and a
// number the enum does not declare.
TEST(ConfigurationFileTest, ReaderRefusals) {
  // Range rows sit one step beyond the limit: 4294967296 is 2^32, one above the largest uint32,
  // and 315576000001s is one second too long. A bad value is reported with its dotted path,
  // malformed YAML with line and column. The non-UTF-8 row expects column 39, where the quoted
  // text opens, not the place of the bad byte. An unquoted `yes` is a boolean, so a string field
  // refuses it; a quoted 'true' is text, so a bool field refuses that.
  const Case kCases[] = {
      {"empty file", "!", "json to message: the document must be a mapping, got null"},
      {"only null", "!null\n", "json to message: the document must be a mapping, got null"},
      {"a list", "!- varnel\n", "json to message: the document must be a mapping, got a list"},
      {"a scalar", "!varnel\n", "json to message: the document must be a mapping, got a string"},
      {"malformed yaml", "agent: {listen: [}", "yaml to json: line 2, column 18: illegal flow end"},
      {"lower camel case key", "agent: {listen: {maxConnectionAge: 20s}}",
       "json to message: agent.listen: unknown key \"maxConnectionAge\""},
      {"unknown top-level key", "agents: {}", "json to message: unknown key \"agents\""},
      {"misspelt nested key", "observability: {logging: {levle: warn}}",
       "json to message: observability.logging: unknown key \"levle\""},
      {"both redis server and sentinel", "redis: {server: {address: a}, sentinel: {master_name: m}}",
       "json to message: redis.sentinel: only one of the members of redis_config may be given, and \"server\" is"},
      {"boolean text for a bool", "agent: {listen: {websocket: 'true'}}",
       "json to message: agent.listen.websocket: want a boolean, got a string"},
      {"number for a string", "redis: {server: {address: 6379}}",
       "json to message: redis.server.address: want a string, got a number"},
      {"yes for a string", "observability: {sentry: {environment: yes}}",
       "json to message: observability.sentry.environment: want a string, got a boolean"},
      {"uint32 beyond range", "agent: {configuration: {max_configuration_file_size: 4294967296}}",
       "json to message: agent.configuration.max_configuration_file_size: number out of the range 0 to 4294967295"},
      {"uint32 in text", "agent: {configuration: {max_configuration_file_size: '1024'}}", ""},
      {"enum in capitals", "agent: {listen: {network: TCP}}",
       "json to message: agent.listen.network: \"TCP\" is not a value of listen_network_enum"},
      {"enum by number", "agent: {listen: {network: 3}}", ""},
      {"undeclared enum number", "observability: {logging: {level: 9}}", ""},
      {"duration without unit", "agent: {info_cache_ttl: 20}",
       "json to message: agent.info_cache_ttl: want a duration such as \"20s\", got a number"},
      {"duration in minutes", "agent: {info_cache_ttl: 5m}",
       "json to message: agent.info_cache_ttl: a duration is written as seconds with up to nine decimals and the "
       "letter s, such as \"20s\" or \"0.5s\""},
      {"duration out of range", "agent: {info_cache_ttl: 315576000001s}",
       "json to message: agent.info_cache_ttl: duration out of the range of plus or minus 315576000000 seconds"},
      {"non-UTF-8 text", "observability: {sentry: {environment: \"prod\xff\"}}",
       "yaml to json: line 2, column 39: text is not valid UTF-8"},
      {"list for a section", "agent: [listen]", "json to message: agent: want a mapping, got a list"},
      {"scalar list for addresses", "redis: {sentinel: {master_name: m, addresses: a}}",
       "json to message: redis.sentinel.addresses: want a list, got a string"},
  };
  for (const Case& c : kCases) Check(c);
}

TEST(ConfigurationFileTest, ValidateLeavesTheMessageAlone) {
  cfg::ConfigurationFile config;
  // Creates a redis section with a network outside its list and leaves out varnel, so that
  // validation fails and the failing path is the one tested.
  config.mutable_redis()->set_network("tcp4");
  // The bytes would show a changed value and also a newly created empty section, since a present
  // empty message is still encoded.
  std::string before = config.SerializeAsString();
  EXPECT_FALSE(Validate(config));
  EXPECT_EQ(config.SerializeAsString(), before);
}

// Random mutations of the full file through the whole load path: each one loads or fails with a text,
// and none crashes, hangs or trips a sanitizer.
TEST(ConfigurationFileTest, MutatedFiles) {
  const std::string seed(kFullFile);
  // Fragments that matter to the YAML parser or to the value checks: quotes, brackets, an anchor
  // and its alias, a tag, a null, a byte that UTF-8 never contains, durations of zero, below it
  // and at the upper limit, a number too large for a double, and one past uint32. Random bytes
  // alone would rarely form these.
  const std::string kPieces[] = {
      "0s", "-1s", "315576000000s", "1e999", "NaN",    "'",   "{",    "}",    "[",         "]", ": ", "- ", "\n",
      "  ", "~",   "&a ",           "*a",    "!!str ", "yes", "\xff", "tcp4", "4294967296"};
  // Fixed seed: the standard defines this engine's sequence, so a failing round comes back with
  // the same edits on the next run. Adding a piece or another draw changes the later documents.
  std::mt19937 rng(7);
  int loaded = 0, failed = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string doc = seed;
    // `edits` is drawn once, in the initialiser, as 1 to 3; drawn in the condition it would change
    // on each pass.
    for (int e = 0, edits = 1 + static_cast<int>(rng() % 3); e < edits; ++e) {
      // The text cannot become empty, so the modulo is never by zero: three edits erase at most 18
      // characters of a far longer seed. `at` is an existing index, which the insertion, the
      // erasure and the assignment below rely on.
      size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0:
          doc.insert(at, kPieces[rng() % std::size(kPieces)]);
          break;
        case 1:
          // Removes 1 to 6 characters; near the end `erase` stops at the last one, so the count
          // needs no bound.
          doc.erase(at, 1 + rng() % 6);
          break;
        case 2:
          doc[at] = static_cast<char>(rng() % 256);
          break;
      }
    }
    cfg::ConfigurationFile config;
    std::string err = Load(doc, &config);
    if (err.empty()) {
      // Only files that passed the rules reach the cross-field check. Its result is dropped
      // because an edit may rightly break the order, for example by turning 240s into 940s; the
      // call only has to return.
      ++loaded;
      (void)ValidateExtra(config);
    } else {
      ++failed;
    }
  }
  // Both outcomes must occur, or the loop proves little: with nothing loaded the cross-field check
  // would never have run, and with nothing failed the edits would not have reached the error
  // paths.
  EXPECT_GT(loaded, 0);
  EXPECT_GT(failed, 0);
}

// Builds the agent section directly, so neither the YAML reader nor the declared rules come into
// play, and the missing varnel section does not matter.
TEST(ValidateExtraTest, RefreshMustComeBeforeExpiry) {
  struct Extra {
    std::string_view name;
    std::string_view text;  // the agent section, text format; "-" for none
    bool ok;
  };
  // Absent counts as zero, so a missing refresh passes (0 < 1s) and a missing lifetime fails (1s <
  // 0 is false). The limit is strict: 299s and 999999999ns is one nanosecond under 300s and
  // passes, 300s fails. In the last row both values exceed what a 64-bit nanosecond count holds,
  // about 9223372036 seconds, so they become equal and the refresh is refused although 10000000000
  // is less than 315576000000.
  const Extra kCases[] = {
      {"refresh equal to the lifetime", "redis_conn_info_ttl { seconds: 300 } redis_conn_info_refresh { seconds: 300 }",
       false},
      {"refresh one nanosecond shorter",
       "redis_conn_info_ttl { seconds: 300 } redis_conn_info_refresh { seconds: 299 nanos: 999999999 }", true},
      {"refresh longer", "redis_conn_info_ttl { seconds: 240 } redis_conn_info_refresh { seconds: 300 }", false},
      {"both absent", "", false},
      {"no agent section", "-", false},
      {"refresh absent", "redis_conn_info_ttl { seconds: 1 }", true},
      {"lifetime absent", "redis_conn_info_refresh { seconds: 1 }", false},
      {"negative refresh", "redis_conn_info_refresh { seconds: -1 }", true},
      {"beyond the nanosecond range both clamp to the same end",
       "redis_conn_info_ttl { seconds: 315576000000 } redis_conn_info_refresh { seconds: 10000000000 }", false},
  };
  for (const Extra& c : kCases) {
    SCOPED_TRACE(c.name);
    cfg::ConfigurationFile config;
    // "-" never touches the agent section, while "" still calls `mutable_agent()` and so creates
    // an empty one; the two rows cover an absent and an empty section separately.
    if (c.text != "-") {
      ASSERT_TRUE(pb::TextFormat::ParseFromString(std::string(c.text), config.mutable_agent()));
    }
    auto r = ValidateExtra(config);
    if (c.ok) {
      // The message is evaluated only if the check fails, which is when there is an error to read.
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid AgentCF.RedisConnInfoRefresh: must be smaller than RedisConnInfoTtl");
    // The typed error must still be reachable behind the general one, so that a caller can read
    // its parts without taking the text apart.
    const auto* v = r.error().As<ValidationError>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->ErrorName(), "AgentCFValidationError");
    EXPECT_EQ(v->Field(), "RedisConnInfoRefresh");
    EXPECT_EQ(v->Reason(), "must be smaller than RedisConnInfoTtl");
    // The failure is the section's own and comes unwrapped: no ConfigurationFile.Agent level
    // around it, as the declared rules would add, no cause and no key.
    EXPECT_EQ(v->Cause(), nullptr);
    EXPECT_FALSE(v->Key());
  }
}

// Holds the parts of the schema that other code or stored data may depend on. A deliberate change
// to the schema has to be repeated here.
TEST(SchemaTest, Registration) {
  const pb::FileDescriptor* file =
      pb::DescriptorPool::generated_pool()->FindFileByName("pkg/ostrelcfg/ostrelcfg.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "varnel.agent.ostrelcfg");
  // In order of declaration, since the loop compares by index; a new message must be listed at the
  // position where it is declared.
  const std::vector<std::string> kMessages = {"ListenAgentCF",
                                              "PrometheusCF",
                                              "ObservabilityListenCF",
                                              "TracingCF",
                                              "LoggingCF",
                                              "VarnelCF",
                                              "GitopsCF",
                                              "SentryCF",
                                              "ListenKubernetesApiCF",
                                              "KubernetesApiCF",
                                              "AgentCF",
                                              "AgentConfigurationCF",
                                              "GoogleProfilerCF",
                                              "LivenessProbeCF",
                                              "ReadinessProbeCF",
                                              "ObservabilityCF",
                                              "TokenBucketRateLimitCF",
                                              "TavrinCF",
                                              "RedisCF",
                                              "RedisTLSCF",
                                              "RedisServerCF",
                                              "RedisSentinelCF",
                                              "ListenApiCF",
                                              "ApiCF",
                                              "PrivateApiCF",
                                              "ConfigurationFile"};
  // Fatal, so that the index below stays inside the list.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(kMessages.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), kMessages[static_cast<size_t>(i)]);
    const pb::Descriptor* m = file->message_type(i);
    // By default protobuf derives lower camel case JSON names, such as maxConnectionAge. Here each
    // must equal the declared name, in line with the refusal of that key expected above.
    for (int f = 0; f < m->field_count(); ++f) EXPECT_EQ(m->field(f)->json_name(), m->field(f)->name());
  }
  ASSERT_EQ(file->enum_type_count(), 2);
  EXPECT_EQ(file->enum_type(0)->name(), "listen_network_enum");
  EXPECT_EQ(file->enum_type(1)->name(), "logging_level_enum");
  // The numbers are part of the file format, because the reader takes an enum by number too:
  // `network: 3` in the refusal table means unix.
  EXPECT_EQ(cfg::unix, 3);
  EXPECT_EQ(cfg::tcp6, 2);
  EXPECT_EQ(cfg::error, 3);
  EXPECT_EQ(cfg::warn, 2);

  const pb::Descriptor* agent = cfg::AgentCF::descriptor();
  // Number 6 belongs to no field, and the next one must keep 7: moving a field into the gap would
  // change how serialised messages are read.
  EXPECT_EQ(agent->FindFieldByNumber(6), nullptr);
  EXPECT_EQ(agent->FindFieldByNumber(7)->name(), "redis_conn_info_ttl");
  const pb::Descriptor* redis = cfg::RedisCF::descriptor();
  // Synthetic oneofs, which protobuf makes for optional fields, are not counted here. They come
  // after the real ones, so index 0 is the choice between server and sentinel, whose name appears
  // in the reader's error for giving both.
  ASSERT_EQ(redis->real_oneof_decl_count(), 1);
  EXPECT_EQ(redis->oneof_decl(0)->name(), "redis_config");
  EXPECT_EQ(redis->FindFieldByNumber(3), nullptr);
  EXPECT_EQ(redis->FindFieldByNumber(13)->name(), "tls");
}

}  // namespace
}  // namespace agent_server::ostrelcfg
