/*
 * Checks the way a configuration goes from TOML text through environment overrides and defaults to
 * a finished record, and then what is built on that record: duration and JSON text, repository
 * paths and latency histograms. Loading tests compare whole records or single fields, while
 * failing cases compare only the start of the error text. Tests that need environment variables
 * run their checks in child processes, so a variable set for one case can't reach the next. The
 * histogram tests read the process-wide registry, so their outcome depends on what has been turned
 * on earlier in the same process.
 */
#include "repository-tools/internal/tavrin/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pillar/metrics/rpc_metrics.h"
#include "echotest/echo.pb.h"
#include "repository-tools/internal/middleware/limithandler/limithandler.h"
#include "shared.pb.h"
#include "tests/support/grpc_server.h"
#include "tests/support/temp_dir.h"

namespace repository_tools::tavrin::config {
namespace {

using namespace std::chrono_literals;

// Loads `toml` with `internal_socket_dir` set, so that no temporary directory is made.
base::Result<Cfg> LoadWithSocketDir(std::string toml) {
  // The key has to come before `toml`: after a table header such as "[varnel-shell]" it would
  // belong to that table and not to the top level. It also moves the caller's text down by one
  // line, which matters if a test compares line numbers in an error.
  return LoadText("internal_socket_dir = \"/run/tavrin\"\n" + toml);
}

// Gives a value to nearly every setting, so that a key bound to the wrong field shows up as a
// mismatch. The mixed-case "NAME" and "Path" keys check that matching ignores case, and
// "unknown_key", which TOML places in the last open table, checks that keys without a setting are
// skipped.
TEST(LoadTest, FullFile) {
  const char* kToml = R"(
socket_path = "/run/tavrin/tavrin.socket"
listen_addr = "localhost:9999"
tls_listen_addr = "localhost:8888"
prometheus_listen_addr = "localhost:9236"
bin_dir = "/opt/tavrin/bin"
graceful_restart_timeout = "90s"
internal_socket_dir = "/run/tavrin/internal"

[git]
bin_path = "/usr/bin/git"
catfile_cache_size = 100

[[git.config]]
key = "core.fsyncObjectFiles"
value = "true"

[[storage]]
name = "default"
path = "/srv/a//b/"

[[storage]]
NAME = "second"
Path = "/srv/c"

[logging]
dir = "/var/log/tavrin"
format = "json"
level = "warn"
sentry_dsn = "https://k@sentry.example.com/1"
sentry_environment = "production"
ruby_sentry_dsn = "https://r@sentry.example.com/2"

[prometheus]
grpc_latency_buckets = [0.001, 0.01, 1, 10]

[auth]
token = "secret"
transitioning = true

[tls]
certificate_path = "/etc/tavrin/cert.pem"
key_path = "/etc/tavrin/key.pem"

[tavrin-ruby]
dir = "/opt/ruby"
max_rss = 300000000
graceful_restart_timeout = "20m"
restart_delay = "1m30s"
num_workers = 4
linguist_languages_path = "/l.json"
rugged_git_config_search_path = "/etc"

[varnel]
url = "http+unix://%2Frun%2Fvarnel.socket"
relative_url_root = "/web"
secret_file = "/etc/varnel/secret"

[varnel.http-settings]
read_timeout = 10
user = "u"
password = "p"
ca_file = "/ca.pem"
ca_path = "/ca"
self_signed_cert = true

[varnel-shell]
dir = "/opt/shell"

[hooks]
custom_hooks_dir = "/hooks"

[[concurrency]]
rpc = "/tavrin.SmartHTTPService/PostUploadPack"
max_per_repo = 20

[daily_maintenance]
start_hour = 23
start_minute = 30
duration = "45m"
storages = ["default"]

[cgroups]
count = 10
mountpoint = "/sys/fs/cgroup"
hierarchy_root = "tavrin"
[cgroups.cpu]
enabled = true
shares = 512
[cgroups.memory]
enabled = true
limit = -1

[pack_objects_cache]
enabled = true
dir = "/cache"
max_age = "10m"

unknown_key = "ignored"
)";
  base::Result<Cfg> c = LoadText(kToml);
  // Stops here on failure, because the checks below dereference the result.
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->socket_path, "/run/tavrin/tavrin.socket");
  EXPECT_EQ(c->tls_listen_addr, "localhost:8888");
  EXPECT_EQ(c->bin_dir, "/opt/tavrin/bin");
  EXPECT_EQ(c->graceful_restart_timeout.Value(), 90s);
  EXPECT_EQ(c->git, (Git{"/usr/bin/git", 100, {{"core.fsyncObjectFiles", "true"}}}));
  // The first path is written "/srv/a//b/" in the file and is compared in cleaned form, without
  // the doubled and the trailing slash. File order is kept.
  EXPECT_EQ(c->storages, (std::vector<Storage>{{"default", "/srv/a/b"}, {"second", "/srv/c"}}));
  EXPECT_EQ(c->logging.config, (LogConfig{"/var/log/tavrin", "json", "warn"}));
  EXPECT_EQ(c->logging.sentry.environment, "production");
  EXPECT_EQ(c->logging.ruby_sentry_dsn, "https://r@sentry.example.com/2");
  EXPECT_EQ(c->prometheus.grpc_latency_buckets, (std::vector<double>{0.001, 0.01, 1, 10}));
  EXPECT_EQ(c->auth, (AuthConfig{true, "secret"}));
  EXPECT_EQ(c->tls, (TLS{"/etc/tavrin/cert.pem", "/etc/tavrin/key.pem"}));
  EXPECT_EQ(c->ruby.max_rss, 300000000);
  // "1m30s" is 60 + 30 = 90 seconds, so duration texts with several units are added up.
  EXPECT_EQ(c->ruby.restart_delay.Value(), 90s);
  EXPECT_EQ(c->ruby.num_workers, 4);
  EXPECT_EQ(c->varnel.url, "http+unix://%2Frun%2Fvarnel.socket");
  EXPECT_EQ(c->varnel.http_settings, (HTTPSettings{10, "u", "p", "/ca.pem", "/ca", true}));
  EXPECT_EQ(c->varnel.secret_file, "/etc/varnel/secret");
  EXPECT_EQ(c->hooks.custom_hooks_dir, "/hooks");
  EXPECT_EQ(c->concurrency, (std::vector<Concurrency>{{"/tavrin.SmartHTTPService/PostUploadPack", 20}}));
  EXPECT_EQ(c->internal_socket_dir, "/run/tavrin/internal");
  // The file names the directory itself, so the loader must not claim to have made it; a program
  // acting on this flag would otherwise remove a directory it doesn't own.
  EXPECT_FALSE(c->internal_socket_dir_created);
  // The file's key is "start_hour" although the field is `hour`; the names in the TOML text and in
  // the record differ here.
  EXPECT_EQ(c->daily_maintenance.hour, 23u);
  EXPECT_EQ(c->daily_maintenance.duration.Value(), 45min);
  EXPECT_EQ(c->cgroups.cpu.shares, 512u);
  // The limit is signed and keeps a negative number, unlike `shares` and `count`, which are
  // unsigned.
  EXPECT_EQ(c->cgroups.memory.limit, -1);
  EXPECT_EQ(c->pack_objects_cache.max_age.Value(), 10min);
  EXPECT_EQ(c->StoragePath("second").value(), "/srv/c");
  EXPECT_FALSE(c->StoragePath("third").has_value());
}

// Defaults depend on other settings: the secret file and hooks directory follow the shell
// directory, and the maintenance job takes its storages from the storage list.
TEST(LoadTest, Defaults) {
  Cfg c = LoadWithSocketDir("[[storage]]\nname = \"a\"\npath = \"/srv/a\"\n[[storage]]\nname = \"b\"\n").value();
  EXPECT_EQ(c.graceful_restart_timeout.Value(), 1min);
  EXPECT_EQ(c.varnel.secret_file, ".varnel_shell_secret");
  EXPECT_EQ(c.hooks.custom_hooks_dir, "hooks");
  // An absent maintenance table becomes a job at 12:00 lasting 600,000,000,000 ns, that is 600 s
  // or 10 minutes, over the names of all the configured storages.
  EXPECT_EQ(c.daily_maintenance, (DailyJob{12, 0, {600'000'000'000}, {"a", "b"}, false}));
  // Storage "b" has no path, and cleaning an empty path gives "." rather than leaving it empty.
  EXPECT_EQ(c.storages[1].path, ".");

  Cfg shell = LoadWithSocketDir("[varnel-shell]\ndir = \"/opt/shell/\"\n").value();
  // The trailing slash of "/opt/shell/" doesn't produce a double slash in the joined path.
  EXPECT_EQ(shell.varnel.secret_file, "/opt/shell/.varnel_shell_secret");
  EXPECT_EQ(shell.hooks.custom_hooks_dir, "/opt/shell/hooks");

  Cfg disabled = LoadWithSocketDir("[daily_maintenance]\ndisabled = true\n").value();
  // Setting `disabled` alone is enough to keep the defaults out: the hour stays 0 instead of 12
  // and no storages are filled in.
  EXPECT_EQ(disabled.daily_maintenance, (DailyJob{0, 0, {0}, {}, true}));
}

// Two loads in one process must not share a directory, or the sockets of one configuration could
// collide with those of the other.
TEST(LoadTest, MakesAFreshInternalSocketDirEachTime) {
  Cfg a = LoadText("").value();
  Cfg b = LoadText("").value();
  EXPECT_NE(a.internal_socket_dir, b.internal_socket_dir);
  for (const Cfg* c : {&a, &b}) {
    EXPECT_TRUE(c->internal_socket_dir_created);
    EXPECT_NE(c->internal_socket_dir.find("/tavrin-internal"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(c->internal_socket_dir));
    // Masking with `perms::all` keeps the nine read, write and execute bits and drops set-group-ID
    // and the like, which a directory may inherit from its parent. What remains must be 0700:
    // access for the owner alone.
    EXPECT_EQ(std::filesystem::status(c->internal_socket_dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // The loader leaves the directory behind for its caller to remove. Nothing has been put in it,
    // so a plain, non-recursive remove is enough.
    std::filesystem::remove(c->internal_socket_dir);
  }
  // The socket path is only text made from the directory and the process id, so it can still be
  // compared after the directory is gone.
  EXPECT_EQ(a.TavrinInternalSocketPath(), a.internal_socket_dir + "/internal_" + std::to_string(::getpid()) + ".sock");
}

TEST(LoadTest, Failures) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"socket_path = ", "load toml: line 1"},
      {"socket_path = 5", "load toml: line 1: socket_path: cannot load a TOML integer into a string setting"},
      {"graceful_restart_timeout = \"soon\"", "load toml: line 1: graceful_restart_timeout: time: invalid duration"},
      {"[daily_maintenance]\nstart_hour = -1", "load toml: line 2: start_hour: -1 is out of range"},
      {"storage = \"x\"", "load toml: line 1: storage: cannot load a TOML string into a array of tables setting"},
  };
  for (const auto& [toml, want] : kCases) {
    // Every case fails before a temporary directory would be made.
    base::Result<Cfg> c = LoadText(toml);
    ASSERT_FALSE(c.has_value()) << toml;
    // `rfind` with position 0 can match only at the very start, so a result of 0 means "begins
    // with `want`". The rest of the text is left free to change.
    EXPECT_EQ(c.error().Text().rfind(want, 0), 0u) << c.error().Text();
  }
}

// Runs `check` in a child process whose environment holds `env`; the child's failures are its standard error.
void InChild(const std::vector<std::pair<std::string, std::string>>& env, const std::function<std::string()>& check) {
  // The exit status carries the verdict: 0 when `check` returned no text, 1 otherwise. Both paths
  // leave through `std::exit`, since a statement that simply returns counts as a failed death
  // test. The variables are set after the child has started and so never touch the parent's
  // environment.
  EXPECT_EXIT(
      {
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::string failure = check();
        if (!failure.empty()) {
          // The test framework captures this stream and prints it with the failed expectation,
          // which is how the reason gets back to the parent.
          std::cerr << failure;
          std::exit(1);
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LoadTest, EnvironmentOverrides) {
  // `internal_socket_dir` is set so that the children, which load this text many times, leave no
  // temporary directories behind.
  const std::string kToml =
      "internal_socket_dir = \"/run/t\"\ntls_listen_addr = \"file:1\"\n[varnel]\nurl = \"http://v\"\n"
      "[[storage]]\nname = \"default\"\npath = \"/srv/a\"\n";
  // Loading has to wait until it is called inside a child; a load done here would see the parent's
  // environment.
  auto load = [&]() { return LoadText(kToml); };
  // The variable that counts for `tls_listen_addr` is spelled TAVRIN_TLSL_ISTEN_ADDR. The spelling
  // TAVRIN_TLS_LISTEN_ADDR is set beside it to show that it has no effect: the result must be
  // "env:2", neither "ignored:1" nor the file's "file:1".
  InChild({{"TAVRIN_TLS_LISTEN_ADDR", "ignored:1"}, {"TAVRIN_TLSL_ISTEN_ADDR", "env:2"}, {"TAVRIN_VARNEL_URL", ""}},
          [&]() -> std::string {
            base::Result<Cfg> c = load();
            if (!c) return c.error().Text();
            if (c->tls_listen_addr != "env:2") return "tls_listen_addr " + c->tls_listen_addr;
            if (!c->varnel.url.empty()) return "url " + c->varnel.url;
            return "";
          });
  // Without the TAVRIN_ prefix a variable is not looked at, so an unrelated STORAGE in the
  // environment leaves the file's storages alone.
  InChild({{"STORAGE", "a,b"}}, [&]() -> std::string {
    base::Result<Cfg> c = load();
    if (!c) return c.error().Text();
    if (c->storages != std::vector<Storage>{{"default", "/srv/a"}}) return "bare STORAGE replaced the storages";
    return "";
  });
  // For a list of records only the number of comma-separated items matters: "a,b" replaces the
  // file's storage by two records without names, whose empty paths are then cleaned to ".". A list
  // of strings keeps its items, and "x,y" also survives the later step that would otherwise fill
  // in the storage names.
  InChild({{"TAVRIN_STORAGE", "a,b"}, {"TAVRIN_DAILYMAINTENANCE_STORAGES", "x,y"}}, [&]() -> std::string {
    base::Result<Cfg> c = load();
    if (!c) return c.error().Text();
    if (c->storages != std::vector<Storage>{{"", "."}, {"", "."}}) return "storages not replaced by two zero records";
    if (c->daily_maintenance.storages != std::vector<std::string>{"x", "y"}) return "maintenance storages";
    return "";
  });
  // Integers follow the C prefixes: "0x10" is 16 and "010" is octal, 8. Variable names join the
  // words of a field without underscores, as in MAXRSS, and separate only the nested records.
  InChild({{"TAVRIN_PROMETHEUS_GRPCLATENCYBUCKETS", "0.1,1,10"},
           {"TAVRIN_RUBY_MAXRSS", "0x10"},
           {"TAVRIN_CGROUPS_MEMORY_LIMIT", "010"},
           {"TAVRIN_AUTH_TRANSITIONING", "T"},
           {"TAVRIN_GRACEFULRESTARTTIMEOUT", "2m"},
           {"TAVRIN_BINDIR", "/env/bin"}},
          [&]() -> std::string {
            base::Result<Cfg> c = load();
            if (!c) return c.error().Text();
            if (c->prometheus.grpc_latency_buckets != std::vector<double>{0.1, 1, 10}) return "buckets";
            if (c->ruby.max_rss != 16) return "hex int";
            if (c->cgroups.memory.limit != 8) return "octal int";
            if (!c->auth.transitioning) return "bool";
            if (c->graceful_restart_timeout.Value() != 2min) return "duration";
            if (c->bin_dir != "/env/bin") return "bin_dir";
            return "";
          });
  // Each value is unusable for the type of its setting: for instance the space in "0.1, 1" stays
  // with the second number, "-1" doesn't fit an unsigned hour, and "yes" is not among the accepted
  // boolean words.
  const std::pair<std::string, std::string> kFailing[] = {
      {"TAVRIN_VARNEL_HTTPSETTINGS_READTIMEOUT", ""},
      {"TAVRIN_PROMETHEUS_GRPCLATENCYBUCKETS", "0.1, 1"},
      {"TAVRIN_DAILYMAINTENANCE_HOUR", "-1"},
      {"TAVRIN_AUTH_TRANSITIONING", "yes"},
  };
  // One child per variable, so that each failure is caused by that variable and not by one left
  // over from an earlier case.
  for (const auto& [name, value] : kFailing) {
    InChild({{name, value}}, [&, name = name]() -> std::string {
      base::Result<Cfg> c = load();
      if (c) return name + " did not fail";
      // The expected text ends just before the name of the field, so only the variable's name is
      // fixed by this check.
      std::string want = "load environment: assigning " + name + " to ";
      if (c.error().Text().rfind(want, 0) != 0) return "unexpected text: " + c.error().Text();
      return "";
    });
  }
}

TEST(DurationTest, TextForms) {
  Duration d;
  ASSERT_TRUE(d.UnmarshalText("1h30m").has_value());
  EXPECT_EQ(d.MarshalText(), "1h30m0s");
  // The failed parse must leave the earlier 1h30m in place, which the next check sees as 90
  // minutes.
  EXPECT_FALSE(d.UnmarshalText("ten minutes").has_value());
  EXPECT_EQ(d.Value(), 90min);
  // Zero is accepted without a unit, but is written back with one.
  ASSERT_TRUE(d.UnmarshalText("0").has_value());
  EXPECT_EQ(d.MarshalText(), "0s");
}

TEST(JsonFormsTest, RoundTripAndCaseInsensitiveKeys) {
  Varnel v{"http+unix://%2Fsock", "/web", {10, "u", "p", "/ca.pem", "/ca", true}, "/secret"};
  EXPECT_EQ(VarnelFromJson(ToJson(v).dump()).value(), v);
  // Keys match whatever their case, also in the nested record; "other" is skipped, and fields that
  // are absent keep their zero values.
  EXPECT_EQ(VarnelFromJson(R"({"URL":"http://x","HTTP_Settings":{"Read_Timeout":5},"other":1})").value(),
            (Varnel{"http://x", "", {5}, ""}));
  // The text can be compared exactly because the JSON library's default object type keeps its keys
  // sorted.
  EXPECT_EQ(ToJson(TLS{"c", "k"}).dump(), R"({"CertPath":"c","KeyPath":"k"})");
  EXPECT_EQ(TLSFromJson(R"({"certpath":"c","KeyPath":"k"})").value(), (TLS{"c", "k"}));
  EXPECT_EQ(HooksFromJson(ToJson(Hooks{"/h"}).dump()).value(), (Hooks{"/h"}));
  EXPECT_EQ(VarnelShellFromJson(ToJson(VarnelShell{"/s"}).dump()).value(), (VarnelShell{"/s"}));
  // A value of the wrong type and text that isn't JSON both come back as failed results, not as
  // exceptions.
  EXPECT_FALSE(VarnelFromJson(R"({"url":5})").has_value());
  EXPECT_FALSE(TLSFromJson("not json").has_value());
}

// Uses real directories, since the locator consults the file system: one complete repository, one
// lacking only its HEAD file, and one storage that is configured but doesn't exist on disk.
TEST(LocatorTest, PathsAndStatusCodes) {
  testsupport::TempDir root;
  std::string storage = root.Join("storage");
  std::filesystem::create_directories(storage + "/group/project.git/objects/info");
  std::filesystem::create_directories(storage + "/group/project.git/refs");
  testsupport::WriteFile(storage + "/group/project.git/HEAD", "ref: refs/heads/main\n");
  std::filesystem::create_directories(storage + "/nohead.git/objects");
  std::filesystem::create_directories(storage + "/nohead.git/refs");
  Cfg cfg;
  cfg.storages = {{"default", storage}, {"missing", root.Join("gone")}};
  Locator l = NewLocator(cfg);

  auto repo = [](std::string storage_name, std::string rel, std::string objdir = "") {
    ::tavrin::Repository r;
    r.set_storage_name(storage_name);
    r.set_relative_path(rel);
    r.set_git_object_directory(objdir);
    return r;
  };
  EXPECT_EQ(l.GetRepoPath(repo("default", "group/project.git")).value(), storage + "/group/project.git");
  // No "alternates" file was made above; the method only works out where it would be.
  EXPECT_EQ(l.InfoAlternatesPath(repo("default", "group/project.git")).value(),
            storage + "/group/project.git/objects/info/alternates");
  EXPECT_EQ(l.GetObjectDirectoryPath(repo("default", "group/project.git", "objects")).value(),
            storage + "/group/project.git/objects");

  // The calls run while the table is being built, so `got` already holds the outcome when the loop
  // compares it.
  struct Case {
    std::string_view name;
    base::Result<std::string> got;
    base::StatusCode code;
    std::string text_prefix;
  };
  // The cases follow the order of the locator's checks. The "escapes" text starts with
  // "GetRepoPath:" although `GetPath` was called, because `GetPath` itself writes that prefix for
  // this failure.
  const Case kCases[] = {
      {"unknown storage", l.GetPath(repo("other", "x")), base::StatusCode::kInvalidArgument,
       "GetStorageByName: no such storage: \"other\""},
      {"missing storage dir", l.GetPath(repo("missing", "x")), base::StatusCode::kNotFound, "GetPath: does not exist: "},
      {"no relative path", l.GetPath(repo("default", "")), base::StatusCode::kInvalidArgument,
       "GetPath: relative path missing from {StorageName:default"},
      {"escapes", l.GetPath(repo("default", "../x")), base::StatusCode::kInvalidArgument,
       "GetRepoPath: relative path escapes root directory"},
      {"not a repository", l.GetRepoPath(repo("default", "nohead.git")), base::StatusCode::kNotFound,
       "GetRepoPath: not a git repository: \""},
      {"empty object dir", l.GetObjectDirectoryPath(repo("default", "group/project.git")),
       base::StatusCode::kInvalidArgument, "GetObjectDirectoryPath: empty directory"},
      {"object dir escapes", l.GetObjectDirectoryPath(repo("default", "group/project.git", "../x")),
       base::StatusCode::kInvalidArgument, "GetObjectDirectoryPath: relative path escapes root directory"},
      {"object dir missing", l.GetObjectDirectoryPath(repo("default", "group/project.git", "quarantine")),
       base::StatusCode::kNotFound, "GetObjectDirectoryPath: does not exist: \""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().Code(), c.code);
    // Only the start is compared, since several texts go on with the temporary directory's path,
    // which differs from run to run.
    EXPECT_EQ(c.got.error().Text().rfind(c.text_prefix, 0), 0u) << c.got.error().Text();
  }
}

// The latency histograms of the process, by name: their buckets' upper bounds and their samples.
struct Histograms {
  std::map<std::string, std::vector<double>> bounds;
  // Summed over all label sets of a histogram, so a single count covers the whole family.
  std::map<std::string, uint64_t> samples;
};

Histograms DefaultHistograms() {
  Histograms out;
  for (const auto& family : pillar::metrics::DefaultRegistry().Collect()) {
    if (family.type != prometheus::MetricType::Histogram) continue;
    // Makes an entry even for a family that has no metrics yet, so that `contains` tells
    // "registered" from "absent".
    out.bounds[family.name];
    for (const auto& m : family.metric) {
      std::vector<double>& bounds = out.bounds[family.name];
      // Each label set repeats the same bounds. Clearing first keeps one copy: two label sets with
      // three buckets leave three bounds, not six.
      bounds.clear();
      for (const auto& b : m.histogram.bucket) bounds.push_back(b.upper_bound);
      out.samples[family.name] += m.histogram.sample_count;
    }
  }
  return out;
}

// Each test runs in a process of its own (ctest): what `Configure` turns on stays on.
TEST(PrometheusConfigTest, WithoutBucketsNothingIsTurnedOn) {
  PrometheusConfig{}.Configure();
  Histograms h = DefaultHistograms();
  EXPECT_FALSE(h.bounds.contains("grpc_server_handling_seconds"));
  EXPECT_FALSE(h.bounds.contains("grpc_client_handling_seconds"));
  // A null pointer is how the limit handler reports that its histogram has not been turned on.
  EXPECT_EQ(middleware::limithandler::AcquireTimeHistogram(), nullptr);
}

TEST(PrometheusConfigTest, BucketsTurnOnTheRpcHandlingTimeHistograms) {
  // Comes before the server and client exist, so that the call made below is already measured.
  PrometheusConfig{.grpc_latency_buckets = {0.5, 5}}.Configure();

  namespace metric = pillar::metrics;
  // The metrics middleware on each side is what observes the call; without it the histograms would
  // get no samples.
  testsupport::GrpcTestServer server(pillar::rpc::ServerOptions{.middleware = {metric::DefaultServerMetrics().Middleware()}});
  server.server().HandleUnary<echotest::EchoRequest, echotest::EchoResponse>(
      "/echotest.Echo/Unary",
      [](const base::Context&, const echotest::EchoRequest&, echotest::EchoResponse&) -> base::Result<void> {
        // The response stays empty because only the handling time matters here.
        return base::Ok();
      });
  server.Start();
  pillar::rpc::ClientConn conn =
      server.TcpConn(pillar::rpc::ClientOptions{.middleware = {metric::DefaultClientMetrics().Middleware()}});
  echotest::EchoResponse resp;
  ASSERT_TRUE(conn.Invoke(base::Context::Background(), "/echotest.Echo/Unary", echotest::EchoRequest(), resp));

  Histograms h = DefaultHistograms();
  // Two configured bounds are collected as three: the histogram adds a last bucket up to infinity
  // for slower calls.
  const std::vector<double> want = {0.5, 5, std::numeric_limits<double>::infinity()};
  for (const char* name : {"grpc_server_handling_seconds", "grpc_client_handling_seconds"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(h.bounds[name], want);
    // The single call counts once on the server side and once on the client side.
    EXPECT_EQ(h.samples[name], 1u);
  }
  EXPECT_NE(middleware::limithandler::AcquireTimeHistogram(), nullptr);
  // The limit handler returns the bounds as configured, without the infinite one.
  EXPECT_EQ(middleware::limithandler::AcquireTimeBuckets(), (std::vector<double>{0.5, 5}));
}

}  // namespace
}  // namespace repository_tools::tavrin::config
