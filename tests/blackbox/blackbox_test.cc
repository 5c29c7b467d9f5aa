// The built tavrin-blackbox against real and scripted smart-HTTP servers, read through its metrics
// listener with curl.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "pillar/httpserver/server.h"
#include "tests/support/fake_profiler.h"
#include "tests/support/git_http_backend.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_text.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Bounds one wait, not a whole test: a test that waits for metrics, then for a log line, then for
// the exit can spend it three times over. ScrapeUntil returns as soon as its samples are there, so
// the length costs time only when something fails.
constexpr auto kPatience = 60s;

// A loopback address no one listens on: taken from the kernel, then let go.
std::string FreeAddress() {
  // Port 0 lets the kernel choose. The address is read while the listener is still open and comes
  // back as host:port, the form that both the config's listen address and the scrape URL take.
  auto l = pillar::httpserver::Listener::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l);
  return l->Address();
}

// Frames a payload as a git pkt-line: four lowercase hex digits that count themselves, then the
// bytes. "NAK\n" has 4 bytes, so it becomes "0008NAK\n". An empty payload gives "0004", so the
// flush packet "0000" has to be written by hand. Four digits limit the payload to 65531 bytes.
std::string Pkt(const std::string& payload) {
  char prefix[5];
  // The buffer has a fifth byte for snprintf's terminating null, which the (prefix, 4) constructor
  // below leaves out of the packet.
  std::snprintf(prefix, sizeof prefix, "%04zx", payload.size() + 4);
  return std::string(prefix, 4) + payload;
}

// An advertisement of one branch, as a smart-HTTP server sends it.
std::string Advertisement() {
  // The service line and the ref list each end in a flush. Capabilities follow a null byte after
  // the first ref's name; that byte is built as std::string(1, '\0') because a null inside a
  // literal would end the string there and drop the capabilities.
  return Pkt("# service=git-upload-pack\n") + "0000" +
         Pkt(std::string(40, 'a') + " refs/heads/main" + std::string(1, '\0') + "multi_ack side-band-64k\n") + "0000";
}

// Filled by aggregate initialisation, so a probe written as {name, url} has an empty user and
// password, which Config reads as no authentication.
struct Probe {
  std::string name;
  std::string url;
  std::string user;
  std::string password;
};

// Each probe may take up to the sleep period, so a short one fails real probes on a loaded one-CPU machine.
std::string Config(const std::string& listen, const std::vector<Probe>& probes, int sleep = 10) {
  // The top-level keys must come before the first [[probe]]: in TOML a key after a table header
  // belongs to that table. Values are pasted in unescaped, so they must not hold quotes or
  // backslashes.
  std::string text = "prometheus_listen_addr = \"" + listen + "\"\nsleep = " + std::to_string(sleep) + "\n";
  for (const Probe& p : probes) {
    text += "[[probe]]\nname = \"" + p.name + "\"\nurl = \"" + p.url + "\"\n";
    // The user decides whether credentials are written at all; a password without a user is
    // dropped.
    if (!p.user.empty()) text += "user = \"" + p.user + "\"\npassword = \"" + p.password + "\"\n";
  }
  return text;
}

// Scrapes "/metrics" until every one of `wanted` is there, or the patience runs out.
testsupport::PrometheusSamples ScrapeUntil(const std::string& listen, const std::vector<std::string>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Keeps the last scrape that parsed, so after a timeout the caller still gets real samples and
  // its own expectations can show what was missing.
  testsupport::PrometheusSamples samples;
  while (std::chrono::steady_clock::now() < deadline) {
    testsupport::ProgramResult r =
        testsupport::RunProgram({"curl", "-s", "--max-time", "10", "http://" + listen + "/metrics"});
    // A non-zero status is expected while the program is still starting and not yet listening, so
    // it leads to another try and not to a failure.
    if (r.status == 0) {
      base::Result<testsupport::PrometheusSamples> parsed = testsupport::ParsePrometheusText(r.out);
      // A body that does not parse fails the test at once, even if a later scrape is well formed;
      // polling goes on so that the other checks still run.
      EXPECT_TRUE(parsed) << parsed.error().Text();
      if (parsed) {
        samples = std::move(*parsed);
        bool all = true;
        // With an empty `wanted` this stays true, so the first scrape that parses is returned.
        // That makes ScrapeUntil(listen, {}) a plain wait for the listener.
        for (const std::string& w : wanted) all = all && samples.contains(w);
        if (all) return samples;
      }
    }
    // Polling a program that probes on its own schedule: nothing to wait on but time.
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "metrics never showed " << testing::PrintToString(wanted);
  return samples;
}

// Builds the full sample key, label included, as ParsePrometheusText yields it:
// Gauge("wanted_refs", "real") is tavrin_blackbox_git_http_wanted_refs{probe="real"}.
std::string Gauge(const std::string& name, const std::string& probe) {
  return "tavrin_blackbox_git_http_" + name + "{probe=\"" + probe + "\"}";
}

class BlackboxTest : public ::testing::Test {
 protected:
  // The path is the same on every call, so a test has one config at a time. A loop over configs
  // must let one program end before it writes the next.
  std::string WriteConfig(const std::string& text) {
    const std::string path = tmp_.Join("blackbox.toml");
    testsupport::WriteFile(path, text);
    return path;
  }
  // Stops the program as an operator would and expects a clean end.
  static void Terminate(testsupport::Process& p) {
    p.Signal(SIGTERM);
    std::optional<int> status = p.Wait(kPatience);
    // Guards the dereference below when the program has not ended in time. ASSERT returns from
    // this helper alone, so the calling test carries on, marked as failed.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << p.Stdout();
  }

  // As a fixture member it outlives the servers and processes that tests declare as locals, so the
  // repository and config exist for as long as those run.
  testsupport::TempDir tmp_;
};

TEST_F(BlackboxTest, MeasuresARealSmartHttpServer) {
  testsupport::MakeSampleRepository(tmp_.Path());
  // Declared before the process, so it is destroyed after it: the prober does not lose its server
  // while it is still running.
  testsupport::HttpServer git(testsupport::GitHttpBackend(tmp_.Path()));
  const std::string listen = FreeAddress();
  testsupport::Process p({BLACKBOX_PATH, WriteConfig(Config(listen, {{"real", git.Url() + "/repo.git"}}))});

  // Waiting for all eight gauges before comparing any of them keeps the checks below from reading
  // a sample that has not been published yet.
  const std::vector<std::string> names = {"get_first_packet_seconds",
                                          "get_total_time_seconds",
                                          "get_advertised_refs",
                                          "wanted_refs",
                                          "post_total_time_seconds",
                                          "post_first_progress_packet_seconds",
                                          "post_first_pack_packet_seconds",
                                          "post_pack_bytes"};
  std::vector<std::string> wanted;
  for (const std::string& n : names) wanted.push_back(Gauge(n, "real"));
  testsupport::PrometheusSamples s = ScrapeUntil(listen, wanted);
  // main, feature, the tag and its peeled commit; HEAD is advertised too but not wanted.
  EXPECT_EQ(s[Gauge("wanted_refs", "real")], 4);
  EXPECT_EQ(s[Gauge("get_advertised_refs", "real")], 5);
  EXPECT_GT(s[Gauge("post_pack_bytes", "real")], 100);
  EXPECT_GT(s[Gauge("get_first_packet_seconds", "real")], 0);
  // At least, not greater: the total includes the wait for the first packet, and the two may
  // coincide. The POST pair below follows the same rule.
  EXPECT_GE(s[Gauge("get_total_time_seconds", "real")], s[Gauge("get_first_packet_seconds", "real")]);
  EXPECT_GT(s[Gauge("post_first_pack_packet_seconds", "real")], 0);
  EXPECT_GE(s[Gauge("post_total_time_seconds", "real")], s[Gauge("post_first_pack_packet_seconds", "real")]);
  EXPECT_TRUE(s.contains("process_cpu_seconds_total"));
  bool build_info = false;
  // Matched by prefix because the labels vary with the build; the value 1 is the convention for an
  // info metric.
  for (const auto& [name, value] : s) build_info = build_info || (name.starts_with("varnel_build_info{") && value == 1);
  EXPECT_TRUE(build_info);

  // Gauges can be visible before the closing log line is, so this waits for it. The starting line
  // comes earlier in the same output and can then be checked without waiting.
  EXPECT_TRUE(p.WaitForStdout("finished probe", kPatience));
  EXPECT_THAT(p.Stdout(), HasSubstr("msg=\"starting probe\" probe=real"));
  Terminate(p);
}

TEST_F(BlackboxTest, SendsBasicAuthentication) {
  testsupport::MakeSampleRepository(tmp_.Path());
  testsupport::HttpHandler backend = testsupport::GitHttpBackend(tmp_.Path());
  // The handler holds `backend` by reference, so `backend` has to be declared first and outlive
  // the server.
  testsupport::HttpServer git([&](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
    // A missing header takes this branch as well as a wrong one. Both probes below share URL and
    // user, so the password alone accounts for their different outcomes.
    if (r.Header("Authorization") != "Basic cHJvYmU6czNjcjN0") {  // probe:s3cr3t
      w.SetStatus(401);
      w.SetHeader("WWW-Authenticate", "Basic realm=\"git\"");
      return;
    }
    backend(r, w);
  });
  const std::string listen = FreeAddress();
  testsupport::Process p({BLACKBOX_PATH, WriteConfig(Config(listen, {
                                                                        {"denied", git.Url() + "/repo.git", "probe", "wrong"},
                                                                        {"allowed", git.Url() + "/repo.git", "probe", "s3cr3t"},
                                                                    }))});
  testsupport::PrometheusSamples s = ScrapeUntil(listen, {Gauge("wanted_refs", "allowed")});
  EXPECT_EQ(s[Gauge("wanted_refs", "allowed")], 4);
  EXPECT_FALSE(s.contains(Gauge("wanted_refs", "denied")));
  // The scrape above waited for the allowed probe only, so the denied one may not have been logged
  // yet.
  EXPECT_TRUE(p.WaitForStdout("git http get: unexpected http status: 401", kPatience)) << p.Stdout();
  EXPECT_THAT(p.Stdout(), Not(HasSubstr("s3cr3t")));
  Terminate(p);
}

// Servers that advertise one branch and then answer the upload-pack request with a scripted body.
TEST_F(BlackboxTest, LogsProtocolErrorsAndGoesOn) {
  struct Case {
    std::string name;
    std::string body;
    // Text as it stands in the log, where the message is itself quoted. That is why the "ack" row
    // expects a backslash before the inner quote.
    std::string error;
  };
  // After NAK, a packet's first byte names its side band: 1 carries pack data, 2 progress. Each
  // body breaks one rule: no final flush, a packet after the flush, a packet with no band byte
  // ("0004"), an unknown band, or ACK in place of NAK. The letters after the \x escapes are not
  // hex digits; a digit or a to f there would be absorbed into the escape.
  const std::vector<Case> cases = {
      {"noflush", Pkt("NAK\n") + Pkt("\x01PACK"), "POST response did not end in flush"},
      {"afterflush", Pkt("NAK\n") + "0000" + Pkt("\x02more"), "received extra packet after flush"},
      {"empty", Pkt("NAK\n") + "0004" + "0000", "empty packet in PACK data"},
      {"band4", Pkt("NAK\n") + Pkt("\x04odd") + "0000", "invalid band index: 4"},
      {"ack", Pkt("ACK " + std::string(40, 'a') + "\n") + "0000", "expected NAK, got \\\"ACK "},
  };
  testsupport::HttpServer server([&](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
    // Cuts off the query: "/noflush/info/refs?service=git-upload-pack" becomes
    // "/noflush/info/refs". Without a '?', find returns npos and the whole target is kept.
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path.ends_with("/info/refs")) {
      w.SetHeader("Content-Type", "application/x-git-upload-pack-advertisement");
      w.Write(Advertisement());
      return;
    }
    for (const Case& c : cases) {
      if (path == "/" + c.name + "/git-upload-pack") {
        w.SetHeader("Content-Type", "application/x-git-upload-pack-result");
        w.Write(c.body);
        return;
      }
    }
    w.SetStatus(404);
  });
  std::vector<Probe> probes;
  // The case name serves as both probe name and URL path, which is how the handler finds the body
  // to send.
  for (const Case& c : cases) probes.push_back({c.name, server.Url() + "/" + c.name});
  const std::string listen = FreeAddress();
  testsupport::Process p({BLACKBOX_PATH, WriteConfig(Config(listen, probes))});
  for (const Case& c : cases) {
    EXPECT_TRUE(p.WaitForStdout(c.error, kPatience)) << c.name << ": " << p.Stdout();
  }
  EXPECT_THAT(p.Stdout(), HasSubstr("level=error msg=\"probe failed\""));
  EXPECT_THAT(p.Stdout(), Not(HasSubstr("finished probe")));
  // No probe succeeded, so no gauge of a probe exists.
  testsupport::PrometheusSamples s = ScrapeUntil(listen, {"process_cpu_seconds_total"});
  for (const auto& [name, value] : s) EXPECT_THAT(name, Not(HasSubstr("tavrin_blackbox_git_http_")));
  Terminate(p);
}

TEST_F(BlackboxTest, StalledServerTimesOutWithoutHoldingUpTheOthers) {
  testsupport::MakeSampleRepository(tmp_.Path());
  testsupport::HttpHandler backend = testsupport::GitHttpBackend(tmp_.Path());
  testsupport::HttpServer server([&](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
    // Waiting on the server's own stop signal, not forever, lets this handler return when the
    // server is torn down at the end of the test.
    if (r.target.starts_with("/stalled/")) {
      // Accepts the request and never answers.
      server.Stopping().Wait();
      return;
    }
    backend(r, w);
  });
  const std::string listen = FreeAddress();
  // The stalled probe is listed first, so a prober that hung on it would not get to the real one.
  // The period also bounds a probe, so 5 seconds brings the timeout well within kPatience.
  testsupport::Process p({BLACKBOX_PATH, WriteConfig(Config(listen, {
                                                                        {"stalled", server.Url() + "/stalled/repo.git"},
                                                                        {"real", server.Url() + "/repo.git"},
                                                                    },
                                                                    /*sleep=*/5))});
  EXPECT_TRUE(p.WaitForStdout("context deadline exceeded", kPatience)) << p.Stdout();
  testsupport::PrometheusSamples s = ScrapeUntil(listen, {Gauge("wanted_refs", "real")});
  EXPECT_EQ(s[Gauge("wanted_refs", "real")], 4);
  EXPECT_FALSE(s.contains(Gauge("wanted_refs", "stalled")));
  Terminate(p);
}

// A server whose reference advertisement has no end: the probe fails at the default bound instead of
// taking the prober's memory, and the next probe is measured as usual.
TEST_F(BlackboxTest, EndlessAdvertisementFailsItsProbeAndTheOthersGoOn) {
  testsupport::MakeSampleRepository(tmp_.Path());
  testsupport::HttpHandler backend = testsupport::GitHttpBackend(tmp_.Path());
  std::string refs;
  // Builds a block of just over 1 MiB once, to be sent repeatedly. The bound of 67108864 bytes is
  // 64 MiB, so roughly 64 blocks reach it.
  for (int i = 0; refs.size() < 1024 * 1024; ++i) {
    refs += Pkt(std::string(40, 'b') + " refs/heads/branch-" + std::to_string(i) + "\n");
  }
  testsupport::HttpServer server([&](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
    if (r.target.starts_with("/endless/")) {
      if (!w.Write(Pkt("# service=git-upload-pack\n") + "0000" +
                   Pkt(std::string(40, 'a') + " refs/heads/main" + std::string(1, '\0') + "side-band-64k\n"))) {
        return;
      }
      // No flush is ever sent; the loop ends when a write fails, which is how the handler learns
      // that the prober has hung up.
      while (w.Write(refs)) {
      }
      return;
    }
    backend(r, w);
  });
  const std::string listen = FreeAddress();
  // A long period leaves time to read 64 MiB on a slow machine, so that the size bound ends the
  // probe and not its deadline.
  testsupport::Process p({BLACKBOX_PATH, WriteConfig(Config(listen, {
                                                                        {"endless", server.Url() + "/endless/repo.git"},
                                                                        {"real", server.Url() + "/repo.git"},
                                                                    },
                                                                    /*sleep=*/60))});
  EXPECT_TRUE(p.WaitForStdout("reference advertisement larger than 67108864 bytes", kPatience)) << p.Stdout();
  testsupport::PrometheusSamples s = ScrapeUntil(listen, {Gauge("wanted_refs", "real")});
  EXPECT_EQ(s[Gauge("wanted_refs", "real")], 4);
  EXPECT_FALSE(s.contains(Gauge("wanted_refs", "endless")));
  EXPECT_THAT(p.Stdout(), HasSubstr("level=error msg=\"probe failed\""));
  Terminate(p);
}

TEST_F(BlackboxTest, RefusesBadConfigurations) {
  // A valid probe, added to rows whose fault lies elsewhere, so that a missing probe cannot be the
  // reason for the refusal.
  const std::string probe = "[[probe]]\nname = \"a\"\nurl = \"http://127.0.0.1:1/r\"\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // One fault per row. The nameless probe comes second, after a valid one, so checking the first
  // alone would miss it. The ftp row also expects the password to be masked in the message.
  const Case cases[] = {
      {probe, "missing prometheus_listen_addr"},
      {"prometheus_listen_addr = \"127.0.0.1:0\"\nsleep = -1\n" + probe, "sleep time is less than 0"},
      {"prometheus_listen_addr = \"127.0.0.1:0\"\n", "must define at least one probe"},
      {"prometheus_listen_addr = \"127.0.0.1:0\"\n" + probe + "[[probe]]\nurl = \"http://h/r\"\n",
       "all probes must have a 'name' attribute"},
      {"prometheus_listen_addr = \"127.0.0.1:0\"\n[[probe]]\nname = \"a\"\nurl = \"ftp://u:pw@h/r\"\n",
       "unsupported probe URL scheme: ftp://u:xxxxx@h/r"},
      {"prometheus_listen_addr = \"127.0.0.1:0\"\n[logging]\nformat = \"xml\"\n" + probe, "invalid logger format"},
      {"prometheus_listen_addr = [\n", "toml: line"},
  };
  for (const Case& c : cases) {
    // RunProgram returns once the program has ended, so a config accepted by mistake would keep
    // the prober running instead of reaching the checks.
    testsupport::ProgramResult r = testsupport::RunProgram({BLACKBOX_PATH, WriteConfig(c.text)});
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_THAT(r.out, HasSubstr("level=fatal")) << c.text;
    EXPECT_THAT(r.out, HasSubstr(c.error)) << c.text;
    EXPECT_THAT(r.out, Not(HasSubstr("starting probe"))) << c.text;
  }
  testsupport::ProgramResult missing = testsupport::RunProgram({BLACKBOX_PATH, tmp_.Join("nowhere.toml")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, HasSubstr("no such file or directory"));
}

TEST_F(BlackboxTest, CommandLine) {
  testsupport::ProgramResult version = testsupport::RunProgram({BLACKBOX_PATH, "-version"});
  EXPECT_EQ(version.status, 0);
  // MatchesRegex must match the entire output, so this also rules out extra lines. The usage check
  // below reuses the text as its expected beginning.
  EXPECT_THAT(version.out, ::testing::MatchesRegex("Tavrin, version [0-9.]+\n"));

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Help asked for exits with 0, a wrong number of config files or an empty name with 1, and an
  // unknown flag with 2.
  const Case cases[] = {
      {{}, 1}, {{"a.toml", "b.toml"}, 1}, {{""}, 1}, {{"-h"}, 0}, {{"-help"}, 0}, {{"-bogus", "a.toml"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {BLACKBOX_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::ProgramResult r = testsupport::RunProgram(argv);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    // All these cases print the version and usage line to stdout, while the list of options goes
    // to stderr.
    EXPECT_THAT(r.out, HasSubstr(version.out + "Usage: " + std::string(BLACKBOX_PATH) + " [OPTIONS] configfile\n"));
    EXPECT_THAT(r.err, HasSubstr("Print version and exit"));
  }
}

TEST_F(BlackboxTest, DeliversProfilesWhenTheEnvironmentAsksForThem) {
  testsupport::MakeSampleRepository(tmp_.Path());
  testsupport::HttpServer git(testsupport::GitHttpBackend(tmp_.Path()));
  testsupport::FakeProfilerService service;
  service.AnswerProfile("CPU", 3s);
  service.AnswerProfile("CONTENTION", 1s);
  const std::string key = tmp_.Join("profiler.json");
  testsupport::WriteFile(key, service.ServiceAccountKeyFile("from-the-key"));
  const std::string listen = FreeAddress();
  testsupport::Process p({BLACKBOX_PATH, WriteConfig(Config(listen, {{"real", git.Url() + "/repo.git"}}, 1))},
                         {"VARNEL_CONTINUOUS_PROFILING=stackdriver?service=prober&service_version=0.1&project_id=probes",
                          "GOOGLE_APPLICATION_CREDENTIALS=" + key, "VARNEL_PROFILER_ADDRESS=" + service.Url()});
  ASSERT_TRUE(p.WaitForStdout("profiler enabled", kPatience)) << p.Stdout();
  EXPECT_THAT(p.Stdout(), HasSubstr("service=prober"));
  // Work for the CPU profile to see: metrics scrapes, served by the prober's own listener.
  (void)ScrapeUntil(listen, {});
  // A 0ms wait merely polls, so scrapes keep the program busy until the first upload has arrived
  // or the patience runs out.
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
       !service.WaitForUploads(1, 0ms) && std::chrono::steady_clock::now() < deadline;) {
    testsupport::RunProgram({"curl", "-s", "-o", "/dev/null", "--max-time", "10", "http://" + listen + "/metrics"});
  }
  // Fatal, because the code below indexes the uploads and checks the CPU and contention profiles
  // as a pair.
  ASSERT_TRUE(service.WaitForUploads(2, kPatience));

  std::vector<testsupport::FakeProfilerService::Upload> uploads = service.Uploads();
  // The query's project wins over the key's; the program's version over the query's.
  EXPECT_EQ(service.Creates()[0].project, "probes");
  EXPECT_EQ(uploads[0].target, "prober");
  EXPECT_THAT(uploads[0].version_label, ::testing::MatchesRegex("[0-9.]+"));
  // "0.1" would also match the pattern above, so this is the check that shows the query's version
  // was not used.
  EXPECT_NE(uploads[0].version_label, "0.1");
  base::Result<void> delivered = testsupport::CheckCpuThenContention(uploads);
  EXPECT_TRUE(delivered) << delivered.error().Text();
  Terminate(p);
}

TEST_F(BlackboxTest, ProfilerWithoutCredentialsIsOnlyAWarning) {
  testsupport::MakeSampleRepository(tmp_.Path());
  testsupport::HttpServer git(testsupport::GitHttpBackend(tmp_.Path()));
  const std::string listen = FreeAddress();
  testsupport::Process p({BLACKBOX_PATH, WriteConfig(Config(listen, {{"real", git.Url() + "/repo.git"}}, 1))},
                         {"VARNEL_CONTINUOUS_PROFILING=stackdriver?service=prober&project_id=probes",
                          "GOOGLE_APPLICATION_CREDENTIALS=/nonexistent/key.json"});
  // A finished probe is the proof that the failed profiler setup did not stop the prober; the
  // warning is looked for afterwards.
  EXPECT_TRUE(p.WaitForStdout("finished probe", kPatience)) << p.Stdout();
  EXPECT_THAT(p.Stdout(), HasSubstr("msg=\"unable to initialize stackdriver profiler\""));
  EXPECT_THAT(p.Stdout(), HasSubstr("profiler: GOOGLE_APPLICATION_CREDENTIALS: open /nonexistent/key.json: no such "
                                    "file or directory"));
  Terminate(p);
}

TEST_F(BlackboxTest, TakenPortEndsBeforeAnyProbe) {
  // Stays in scope to the end of the test, so the port is held for the program's whole run.
  auto taken = pillar::httpserver::Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  testsupport::HttpServer git;
  testsupport::ProgramResult r =
      testsupport::RunProgram({BLACKBOX_PATH, WriteConfig(Config(taken->Address(), {{"a", git.Url() + "/r"}}))});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("level=fatal"));
  EXPECT_THAT(r.out, HasSubstr("address already in use"));
  EXPECT_THAT(r.out, Not(HasSubstr("starting probe")));
  // Checks from the server's side what the log check above can only suggest: no request was sent
  // before the program gave up.
  EXPECT_TRUE(git.Requests().empty());
}

}  // namespace
