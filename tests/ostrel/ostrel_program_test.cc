#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/scoped_fd.h"
#include "echotest/echo.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/profiler/agent.h"
#include "tests/ostrel/logged_address.h"
#include "tests/support/free_port.h"
#include "tests/support/fake_profiler.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_text.h"
#include "tests/support/redis_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_tunnel.h"

namespace {

using namespace std::chrono_literals;
using ostreltest::LoggedAddress;
using testsupport::Process;

// Generous: CI runs every test at once under sanitizers.
constexpr auto kTimeout = 60s;
constexpr char kSecret[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n";

class OstrelProgramTest : public ::testing::Test {
 protected:
  OstrelProgramTest() { Write("varnel-secret", kSecret); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = tmp_.Join(name);
    testsupport::WriteFile(path, content);
    return path;
  }

  // A configuration that needs nothing else running, listening on ports the system picks, with extra YAML
  // appended.
  std::string Config(const std::string& extra = "agent:\n  listen:\n    address: 127.0.0.1:0\n") {
    return Write("ostrel.yaml",
                 "varnel:\n  address: http://127.0.0.1:9\n  authentication_secret_file: " + dir_ +
                     "/varnel-secret\nobservability:\n  listen:\n    address: 127.0.0.1:0\n" + extra);
  }

  std::unique_ptr<Process> Start(std::vector<std::string> args) {
    args.insert(args.begin(), OSTREL_PATH);
    return std::make_unique<Process>(std::move(args), std::vector<std::string>{}, dir_);
  }

  // Runs to its end; the exit status.
  int RunToEnd(Process& p) {
    auto status = p.Wait(kTimeout);
    EXPECT_TRUE(status.has_value()) << "still running; stderr: " << p.Stderr();
    return status.value_or(-1);
  }

  // Until `p` holds `path` open, which it does only while it reads it.
  static bool WaitUntilOpen(const Process& p, const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    const std::string fds = "/proc/" + std::to_string(p.pid()) + "/fd";
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        if (std::filesystem::read_symlink(entry.path(), ec) == path) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
};

TEST_F(OstrelProgramTest, CommandLineAndExitStatuses) {
  const std::regex version_line("ostrel version: v[0-9]+\\.[0-9]+\\.[0-9]+, commit: [0-9a-f]{7}, built: [0-9]{8}\\.[0-9]{6}\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_text;  // "version" stands for the version line
  };
  const std::string usage =
      "Usage of ostrel:\n"
      "      --configuration-file string   Optional configuration file to use (YAML)\n"
      "      --version                     Print version and exit\n";
  const Case cases[] = {
      {{"--version"}, 0, "version"},
      {{"--configuration-file=/does/not/exist", "--version"}, 0, "version"},
      {{"--version", "--configuration-file", "/does/not/exist"}, 0, "version"},
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{}, 1, "Program aborted: configuration file: open : no such file or directory\n"},
      {{"--configuration-file", "/does/not/exist"}, 1,
       "Program aborted: configuration file: open /does/not/exist: no such file or directory\n"},
      {{"--bogus"}, 1, "Program aborted: unknown flag: --bogus\n"},
      {{"--configuration-file"}, 1, "Program aborted: flag needs an argument: --configuration-file\n"},
  };
  for (const Case& c : cases) {
    auto p = Start(c.args);
    EXPECT_EQ(RunToEnd(*p), c.status) << p->Stderr();
    if (c.stderr_text == "version") {
      EXPECT_TRUE(std::regex_match(p->Stderr(), version_line)) << p->Stderr();
    } else {
      EXPECT_EQ(p->Stderr(), c.stderr_text);
    }
    EXPECT_EQ(p->Stdout(), "");
  }
}

TEST_F(OstrelProgramTest, StartFailuresAbortWithTheirReason) {
  struct Case {
    std::string config;
    std::string message;
  };
  Write("short-secret", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3\n");
  const Case cases[] = {
      {"agent:\n  maxConnectionAge: 1s\n", "Program aborted: json to message: "},
      {"agent:\n  redis_conn_info_refresh: 400s\n",
       "Program aborted: ostrelcfg.ValidateExtra: invalid AgentCF.RedisConnInfoRefresh: must be smaller than "
       "RedisConnInfoTtl\n"},
      {"agent:\n  redis_conn_info_gc: 0s\nredis:\n  server:\n    address: 127.0.0.1:9\n",
       "Program aborted: configuration: agent.redis_conn_info_gc must be greater than 0s\n"},
      {"api: {}\n", "Program aborted: auth secret file: open : no such file or directory\n"},
      {"agent:\n  listen:\n    certificate_file: /c.pem\n",
       "Program aborted: both certificate_file (/c.pem) and key_file () must be either set or not set\n"},
      // A port the system would read as another port, or as any port.
      {"agent:\n  listen:\n    address: \":99999\"\n",
       "Program aborted: configuration: agent.listen.address: address :99999: port \"99999\" is not a number from 0 "
       "to 65535\n"},
      {"agent:\n  listen:\n    address: \":abc\"\n",
       "Program aborted: configuration: agent.listen.address: address :abc: port \"abc\" is not a number from 0 to "
       "65535\n"},
  };
  for (const Case& c : cases) {
    auto p = Start({"--configuration-file", Config(c.config)});
    EXPECT_EQ(RunToEnd(*p), 1);
    EXPECT_TRUE(p->Stderr().find(c.message) != std::string::npos) << p->Stderr();
  }
  // The web application's secret must decode to 32 bytes.
  std::string config = Write("short.yaml",
                             "varnel:\n  address: http://127.0.0.1:9\n  authentication_secret_file: short-secret\n");
  auto p = Start({"--configuration-file", config});
  EXPECT_EQ(RunToEnd(*p), 1);
  EXPECT_TRUE(p->Stderr().ends_with("\nProgram aborted: authentication secret: decoding: expecting 32 bytes, was 24\n"))
      << p->Stderr();
}

// Tokens signed with an empty key would pass the API's and the private API's checks.
TEST_F(OstrelProgramTest, AnEmptySecretFileNeverOpensTheApis) {
  const std::string empty = Write("empty-secret", "");
  struct Case {
    std::string section;
    std::string message;
  };
  const Case cases[] = {
      {"api", "Program aborted: auth secret file: api.listen.authentication_secret_file: secret file " + empty +
                  " is empty\n"},
      {"private_api", "Program aborted: auth secret file: private_api.listen.authentication_secret_file: secret file " +
                          empty + " is empty\n"},
  };
  for (const Case& c : cases) {
    auto p = Start({"--configuration-file", Config("agent:\n  listen:\n    address: 127.0.0.1:0\n" + c.section +
                                                   ":\n  listen:\n    address: 127.0.0.1:0\n"
                                                   "    authentication_secret_file: " + empty + "\n")});
    EXPECT_EQ(RunToEnd(*p), 1);
    EXPECT_TRUE(p->Stderr().ends_with(c.message)) << p->Stderr();
    EXPECT_EQ(p->Stderr().find("endpoint is up"), std::string::npos) << p->Stderr();
  }

  // A short secret still works, with a warning at start.
  const std::string short_secret = Write("short-api-secret", "not-32-bytes");
  auto p = Start({"--configuration-file", Config("agent:\n  listen:\n    address: 127.0.0.1:0\n"
                                                 "api:\n  listen:\n    address: 127.0.0.1:0\n"
                                                 "    authentication_secret_file: " + short_secret + "\n")});
  ASSERT_TRUE(p->WaitForStderr("\"msg\":\"API endpoint is up\"", kTimeout)) << p->Stderr();
  EXPECT_TRUE(std::regex_search(p->Stderr(), std::regex("\"level\":\"warn\"[^\n]*\"msg\":\"JWT secret is shorter than 32 "
                                                        "bytes[^\n]*\"setting\":\"api.listen.authentication_secret_file\"")))
      << p->Stderr();
  p->Signal(SIGTERM);
  EXPECT_EQ(RunToEnd(*p), 0) << p->Stderr();
}

// A path an operator gave that is no plain file: the start fails with the reason, or waits for the file's
// writer until a signal ends it.
TEST_F(OstrelProgramTest, ConfigurationFilesThatAreNoPlainFiles) {
  auto directory = Start({"--configuration-file", dir_});
  EXPECT_EQ(RunToEnd(*directory), 1);
  EXPECT_EQ(directory->Stderr(), "Program aborted: configuration file: read " + dir_ + ": is a directory\n");

  auto endless = Start({"--configuration-file", "/dev/zero"});
  EXPECT_EQ(RunToEnd(*endless), 1);
  EXPECT_EQ(endless->Stderr(), "Program aborted: configuration file: read /dev/zero: more than 4194304 bytes\n");

  const std::string fifo = tmp_.Join("config-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto waiting = Start({"--configuration-file", fifo});
  ASSERT_TRUE(WaitUntilOpen(*waiting, fifo)) << waiting->Stderr();
  waiting->Signal(SIGTERM);
  EXPECT_EQ(RunToEnd(*waiting), 0) << waiting->Stderr();
  EXPECT_EQ(waiting->Stderr(), "");

  // The same for a secret file the server reads later in its start.
  const std::string secret_fifo = tmp_.Join("secret-fifo");
  ASSERT_EQ(mkfifo(secret_fifo.c_str(), 0600), 0);
  auto secret = Start({"--configuration-file", Config("agent:\n  listen:\n    address: 127.0.0.1:0\n"
                                                      "api:\n  listen:\n    address: 127.0.0.1:0\n"
                                                      "    authentication_secret_file: " + secret_fifo + "\n")});
  ASSERT_TRUE(WaitUntilOpen(*secret, secret_fifo)) << secret->Stderr();
  secret->Signal(SIGTERM);
  EXPECT_EQ(RunToEnd(*secret), 0) << secret->Stderr();
  EXPECT_EQ(secret->Stderr().find("Program aborted"), std::string::npos) << secret->Stderr();
}

TEST_F(OstrelProgramTest, AFailingModuleStopsEveryStageAndEndsTheRun) {
  // The profiler module fails once it runs: its credentials file is missing.
  std::string config = Write("profiler.yaml", "varnel:\n  address: http://127.0.0.1:9\n  authentication_secret_file: " +
                                                  dir_ + "/varnel-secret\nagent:\n  listen:\n    address: 127.0.0.1:0\n"
                                                  "observability:\n  listen:\n    address: 127.0.0.1:0\n"
                                                  "  google_profiler:\n    enabled: true\n"
                                                  "    credentials_file: /nonexistent/profiler.json\n");
  auto p = Start({"--configuration-file", config});
  EXPECT_EQ(RunToEnd(*p), 1);
  EXPECT_TRUE(p->Stderr().ends_with("\nProgram aborted: google_profiler: profiler: credentials file: open "
                                    "/nonexistent/profiler.json: no such file or directory\n"))
      << p->Stderr();
}

TEST_F(OstrelProgramTest, DeliversProfilesToTheProfilingService) {
  testsupport::FakeProfilerService service;
  service.AnswerProfile("CPU", 3s);
  service.AnswerProfile("CONTENTION", 1s);
  const std::string key = Write("profiler.json", service.ServiceAccountKeyFile("varnel-e2e"));
  std::string config = Config("  google_profiler:\n    enabled: true\n    credentials_file: " + key +
                              "\nagent:\n  listen:\n    address: 127.0.0.1:0\n");
  Process p({OSTREL_PATH, "--configuration-file", config},
            {std::string(pillar::profiler::kServiceAddressVariable) + "=" + service.Url()}, dir_);
  ASSERT_TRUE(p.WaitForStderr("Observability endpoint is up", kTimeout)) << p.Stderr();
  const std::string observability = LoggedAddress(p.Stderr(), "Observability endpoint is up");
  // Work for the CPU profile to see: metrics scrapes, served by the server's own code.
  for (const auto deadline = std::chrono::steady_clock::now() + kTimeout;
       !service.WaitForUploads(1, 0ms) && std::chrono::steady_clock::now() < deadline;) {
    testsupport::RunProgram({"curl", "-s", "-o", "/dev/null", "--max-time", "10", "http://" + observability + "/metrics"});
  }
  ASSERT_TRUE(service.WaitForUploads(2, kTimeout)) << p.Stderr();

  std::vector<testsupport::FakeProfilerService::Upload> uploads = service.Uploads();
  EXPECT_EQ(service.Creates()[0].project, "varnel-e2e");
  EXPECT_EQ(uploads[0].target, "varnel-ostrel");
  EXPECT_TRUE(uploads[0].version_label.starts_with("v")) << uploads[0].version_label;
  base::Result<void> delivered = testsupport::CheckCpuThenContention(uploads);
  EXPECT_TRUE(delivered) << delivered.error().Text();

  // The agent's request held by the service does not hold up the stop.
  p.Signal(SIGTERM);
  EXPECT_EQ(RunToEnd(p), 0) << p.Stderr();
}

// The address a listener logged it is up on.
TEST_F(OstrelProgramTest, ServesAndStopsInOrderOnSigterm) {
  auto p = Start({"--configuration-file", Config()});
  ASSERT_TRUE(p->WaitForStderr("Ferrow API endpoint is up", kTimeout)) << p->Stderr();
  ASSERT_TRUE(p->WaitForStderr("Observability endpoint is up", kTimeout)) << p->Stderr();
  EXPECT_NE(p->Stderr().find("\"level\":\"warn\""), std::string::npos);
  EXPECT_NE(p->Stderr().find("OWN_PRIVATE_API_URL is not set"), std::string::npos);
  std::string address = LoggedAddress(p->Stderr(), "Ferrow API endpoint is up");
  ASSERT_FALSE(address.empty()) << p->Stderr();
  std::string observability = LoggedAddress(p->Stderr(), "Observability endpoint is up");
  ASSERT_FALSE(observability.empty()) << p->Stderr();

  // The observability endpoint, probed as an operator would.
  auto curl = [&](const std::string& path) {
    return testsupport::RunProgram({"curl", "-sS", "--max-time", "30", "-w", "\n%{http_code}", "http://" + observability + path});
  };
  for (const std::string path : {"/liveness", "/readiness"}) {
    auto r = curl(path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\n200")) << path << ": " << r.out;
  }
  auto metrics = curl("/metrics");
  EXPECT_EQ(metrics.status, 0) << metrics.err;
  EXPECT_TRUE(metrics.out.ends_with("\n200")) << metrics.out;
  EXPECT_TRUE(std::regex_search(metrics.out, std::regex("varnel_build_info\\{[^}]*version=\"v[0-9.]+\"[^}]*\\} 1")))
      << metrics.out;
  // The process's own series, as every server exports them.
  auto samples = testsupport::ParsePrometheusText(metrics.out.substr(0, metrics.out.rfind('\n') + 1));
  ASSERT_TRUE(samples.has_value()) << samples.error().Text();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_GT(samples->count(name) ? samples->at(name) : 0.0, 0.0) << name;
  }
  // The listeners, the RPC pollers and handlers, the timers: many more than one.
  EXPECT_GT(samples->count("process_threads") ? samples->at("process_threads") : 0.0, 4.0);
  EXPECT_TRUE(curl("/nope").out.ends_with("\n404"));
  // No answer names the libraries behind it; the server's own name is its version line's.
  auto head = testsupport::RunProgram(
      {"curl", "-sS", "--max-time", "30", "-o", "/dev/null", "-D", "-", "http://" + observability + "/liveness"});
  std::string lower = head.out;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(lower.starts_with("http/1.1 200")) << head.out << head.err;
  EXPECT_EQ(lower.find("beast"), std::string::npos) << head.out;
  EXPECT_NE(lower.find("\nserver: varnel-ostrel/v"), std::string::npos) << head.out;

  // A gRPC call reaches the server (no module serves this one).
  pillar::rpc::ClientConn conn = pillar::rpc::Dial(address, {}, {});
  echotest::EchoResponse resp;
  auto r = conn.Invoke(base::Context::Background(), "/ostreltest.Nothing/Call", echotest::EchoRequest(), resp);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), base::StatusCode::kUnimplemented) << r.error().Text();

  // Two signals in a row: the second neither kills the process nor changes the orderly stop.
  p->Signal(SIGTERM);
  p->Signal(SIGTERM);
  EXPECT_EQ(RunToEnd(*p), 0) << p->Stderr();
  EXPECT_EQ(p->Stderr().find("Program aborted"), std::string::npos) << p->Stderr();
}

// Connections that carry no call (one never sent a byte) do not hold up the stop.
TEST_F(OstrelProgramTest, IdleConnectionsDoNotDelayTheStop) {
  auto p = Start({"--configuration-file", Config()});
  ASSERT_TRUE(p->WaitForStderr("Ferrow API endpoint is up", kTimeout)) << p->Stderr();
  std::string address = LoggedAddress(p->Stderr(), "Ferrow API endpoint is up");
  ASSERT_FALSE(address.empty()) << p->Stderr();
  std::vector<base::ScopedFd> raw;
  for (int i = 0; i < 3; ++i) {
    auto fd = testsupport::ConnectLoopback(std::stoi(address.substr(address.rfind(':') + 1)));
    ASSERT_TRUE(fd.has_value()) << fd.error().Text();
    raw.push_back(std::move(*fd));
  }
  pillar::rpc::ClientConn conn = pillar::rpc::Dial(address, {}, {});
  echotest::EchoResponse resp;
  ASSERT_FALSE(conn.Invoke(base::Context::Background(), "/ostreltest.Nothing/Call", echotest::EchoRequest(), resp));

  const auto start = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  EXPECT_EQ(RunToEnd(*p), 0) << p->Stderr();
  const auto took = std::chrono::steady_clock::now() - start;
  // The server's own stop ends at once (its test bounds that to 1 s); the bound here leaves the sanitizers
  // their time at the process's exit, and the fault it guards against held the stop for 20 s.
  EXPECT_LT(took, 5s) << std::chrono::duration<double>(took).count() << " s";
}

// A connection that never completes its handshake is closed within the handshake's deadline, and the server
// raised its soft descriptor limit to the hard one so that such connections cannot run it out early.
TEST_F(OstrelProgramTest, UnauthenticatedConnectionsAreClosedAndTheDescriptorLimitRaised) {
  auto p = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/prlimit", "--nofile=256:4096", OSTREL_PATH, "--configuration-file", Config()},
      std::vector<std::string>{}, dir_);
  ASSERT_TRUE(p->WaitForStderr("Ferrow API endpoint is up", kTimeout)) << p->Stderr();
  std::string address = LoggedAddress(p->Stderr(), "Ferrow API endpoint is up");
  ASSERT_FALSE(address.empty()) << p->Stderr();

  auto limits = testsupport::RunProgram({"cat", "/proc/" + std::to_string(p->pid()) + "/limits"});
  EXPECT_TRUE(std::regex_search(limits.out, std::regex("Max open files +4096 +4096 "))) << limits.out;

  auto fd = testsupport::ConnectLoopback(std::stoi(address.substr(address.rfind(':') + 1)));
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  const auto start = std::chrono::steady_clock::now();
  // Set meanwhile: an agent that completes its handshake is still served.
  pillar::rpc::ClientConn conn = pillar::rpc::Dial(address, {}, {});
  echotest::EchoResponse resp;
  auto served = conn.Invoke(base::Context::Background(), "/ostreltest.Nothing/Call", echotest::EchoRequest(), resp);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().Code(), base::StatusCode::kUnimplemented) << served.error().Text();
  // The server speaks first (its HTTP/2 settings); what it sends is read until it closes.
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 30s) {
    pollfd readable{.fd = fd->Get(), .events = POLLIN, .revents = 0};
    if (poll(&readable, 1, 1000) != 1) continue;
    char buf[512];
    closed = read(fd->Get(), buf, sizeof buf) <= 0;
  }
  ASSERT_TRUE(closed) << "the connection is still open";
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s) << std::chrono::duration<double>(took).count() << " s";

  p->Signal(SIGTERM);
  EXPECT_EQ(RunToEnd(*p), 0) << p->Stderr();
}

// The agent listener holds at most three quarters of the process's descriptors: connections beyond are closed at
// once, while readiness and an agent connected before them are served; the silent ones leave at the handshake
// deadline.
TEST_F(OstrelProgramTest, ConnectionsBeyondTheAgentListenersCapAreClosedAtOnce) {
  constexpr int kFiles = 160;
  constexpr int kCap = kFiles / 4 * 3;
  auto p = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/prlimit", "--nofile=" + std::to_string(kFiles) + ":" + std::to_string(kFiles),
                               OSTREL_PATH, "--configuration-file", Config()},
      std::vector<std::string>{}, dir_);
  ASSERT_TRUE(p->WaitForStderr("Ferrow API endpoint is up", kTimeout)) << p->Stderr();
  ASSERT_TRUE(p->WaitForStderr("Observability endpoint is up", kTimeout)) << p->Stderr();
  const std::string address = LoggedAddress(p->Stderr(), "Ferrow API endpoint is up");
  const std::string observability = LoggedAddress(p->Stderr(), "Observability endpoint is up");
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  pillar::rpc::ClientConn agent = pillar::rpc::Dial(address, {}, {});
  auto served = [&] {
    echotest::EchoResponse resp;
    auto r = agent.Invoke(base::Context::Background(), "/ostreltest.Nothing/Call", echotest::EchoRequest(), resp);
    return !r && r.error().Code() == base::StatusCode::kUnimplemented;
  };
  ASSERT_TRUE(served());

  // Connect until the server closes one at once; each is greeted (taken) before the next comes.
  std::vector<base::ScopedFd> silent;
  bool refused = false;
  while (!refused && silent.size() < kCap + 10) {
    auto fd = testsupport::ConnectLoopback(port);
    ASSERT_TRUE(fd.has_value()) << fd.error().Text();
    pollfd greeted{.fd = fd->Get(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&greeted, 1, 10000), 1) << silent.size();
    char buf[256];
    refused = read(fd->Get(), buf, sizeof buf) <= 0;
    if (!refused) silent.push_back(std::move(*fd));
  }
  EXPECT_TRUE(refused);
  // The agent holds one place.
  EXPECT_EQ(silent.size(), static_cast<size_t>(kCap - 1));

  auto ready = testsupport::RunProgram(
      {"curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}", "http://" + observability + "/readiness"});
  EXPECT_TRUE(ready.out.ends_with("\n200")) << ready.out << ready.err;
  EXPECT_TRUE(served());

  const auto start = std::chrono::steady_clock::now();
  size_t closed = 0;
  for (auto& fd : silent) closed += testsupport::PeerClosesWithin(fd.Get(), 15s) ? 1 : 0;
  EXPECT_EQ(closed, silent.size());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  silent.clear();
  EXPECT_TRUE(served());

  p->Signal(SIGTERM);
  EXPECT_EQ(RunToEnd(*p), 0) << p->Stderr();
}

// What an operator sees of a running server besides its answers: its threads and its log stream.
TEST_F(OstrelProgramTest, ThreadsAreNamedAndTheLogStaysJsonAfterACpuProfile) {
  auto p = Start({"--configuration-file", Config()});
  ASSERT_TRUE(p->WaitForStderr("Ferrow API endpoint is up", kTimeout)) << p->Stderr();
  ASSERT_TRUE(p->WaitForStderr("Observability endpoint is up", kTimeout)) << p->Stderr();
  std::string observability = LoggedAddress(p->Stderr(), "Observability endpoint is up");
  ASSERT_FALSE(observability.empty()) << p->Stderr();
  // A call, so that the handlers' threads exist too.
  pillar::rpc::ClientConn conn = pillar::rpc::Dial(LoggedAddress(p->Stderr(), "Ferrow API endpoint is up"), {}, {});
  echotest::EchoResponse resp;
  (void)conn.Invoke(base::Context::Background(), "/ostreltest.Nothing/Call", echotest::EchoRequest(), resp);

  auto profile = testsupport::RunProgram({"curl", "-sS", "--max-time", "30", "-o", tmp_.Join("cpu.prof"), "-w",
                                          "%{http_code}", "http://" + observability + "/debug/pprof/profile?seconds=1"});
  EXPECT_EQ(profile.out, "200") << profile.err;

  // A thread nobody named carries the program's name, as the kernel gives it.
  std::vector<std::string> unnamed;
  const std::string tasks = "/proc/" + std::to_string(p->pid()) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    if (task.path().filename() == std::to_string(p->pid())) continue;
    std::string name = testsupport::ReadFile(task.path() / "comm");
    if (name == "ostrel\n") unnamed.push_back(task.path().filename());
  }
  EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " unnamed threads, the first " << unnamed.front();

  p->Signal(SIGTERM);
  EXPECT_EQ(RunToEnd(*p), 0) << p->Stderr();
  // Every line of the log stream is one JSON record: nothing a library printed on its own.
  const std::string log = p->Stderr();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.ends_with("\n"));
  size_t start = 0;
  for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    EXPECT_TRUE(nlohmann::json::accept(line) && line.starts_with("{")) << line;
  }
}

TEST_F(OstrelProgramTest, AgentAddressInUseEndsTheRun) {
  auto taken = testsupport::ListenLoopback();
  ASSERT_TRUE(taken.has_value()) << taken.error().Text();
  std::string address = "127.0.0.1:" + std::to_string(taken->port);

  auto p = Start({"--configuration-file", Config("agent:\n  listen:\n    address: " + address + "\n")});
  EXPECT_EQ(RunToEnd(*p), 1);
  EXPECT_TRUE(p->Stderr().ends_with("Program aborted: listen tcp " + address + ": bind: address already in use\n"))
      << p->Stderr();
}

TEST_F(OstrelProgramTest, ReadinessFollowsTheConfiguredRedis) {
  auto redis = testsupport::RedisServer::Start();
  ASSERT_TRUE(redis.has_value()) << redis.error().Text();
  auto p = Start({"--configuration-file",
                  Config("agent:\n  listen:\n    address: 127.0.0.1:0\nredis:\n  server:\n    address: " +
                         (*redis)->Address() + "\n  dial_timeout: 2s\n  read_timeout: 2s\n  write_timeout: 2s\n")});
  ASSERT_TRUE(p->WaitForStderr("Observability endpoint is up", kTimeout)) << p->Stderr();
  std::string observability = LoggedAddress(p->Stderr(), "Observability endpoint is up");
  ASSERT_FALSE(observability.empty()) << p->Stderr();
  auto readiness = [&] {
    return testsupport::RunProgram(
        {"curl", "-sS", "--max-time", "30", "-w", "\n%{http_code}", "http://" + observability + "/readiness"});
  };

  auto ready = readiness();
  EXPECT_EQ(ready.status, 0) << ready.err;
  EXPECT_TRUE(ready.out.ends_with("\n200")) << ready.out;

  // Redis gone: not ready, and the answer says why.
  (*redis)->Stop();
  auto unready = readiness();
  EXPECT_EQ(unready.status, 0) << unready.err;
  EXPECT_TRUE(unready.out.starts_with("redis: ")) << unready.out;
  EXPECT_TRUE(unready.out.ends_with("\n500")) << unready.out;
  // The server logs the failure as it answers, so the line can reach us after the answer does.
  EXPECT_TRUE(p->WaitForStderr("\"msg\":\"ReadinessProbe failed\"", kTimeout)) << p->Stderr();

  // Back again without restarting the server.
  ASSERT_TRUE((*redis)->Restart().has_value());
  auto again = readiness();
  EXPECT_TRUE(again.out.ends_with("\n200")) << again.out;

  p->Signal(SIGTERM);
  EXPECT_EQ(RunToEnd(*p), 0) << p->Stderr();
}

TEST_F(OstrelProgramTest, AgentsConnectOverWebSocket) {
  auto p = Start({"--configuration-file",
                  Config("agent:\n  listen:\n    address: 127.0.0.1:0\n    websocket: true\n")});
  ASSERT_TRUE(p->WaitForStderr("Ferrow API endpoint is up", kTimeout)) << p->Stderr();
  std::string address = LoggedAddress(p->Stderr(), "Ferrow API endpoint is up");
  ASSERT_FALSE(address.empty()) << p->Stderr();
  EXPECT_TRUE(std::regex_search(p->Stderr(), std::regex("\"msg\":\"Ferrow API endpoint is up\"[^\n]*\"is_websocket\":true")))
      << p->Stderr();

  // gRPC inside the WebSocket reaches the agent-facing server (no module serves this method).
  testsupport::WsTunnelDialer dialer;
  auto fd = dialer.Dial(address);
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  pillar::rpc::ClientConn conn = pillar::rpc::NewClientConnFromFd(std::move(*fd), {});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kTimeout);
  echotest::EchoResponse resp;
  auto r = conn.Invoke(ctx, "/ostreltest.Nothing/Call", echotest::EchoRequest(), resp);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "rpc error: code = Unimplemented desc = unknown service ostreltest.Nothing");

  // A plain gRPC connection is not a WebSocket upgrade.
  pillar::rpc::ClientConn plain = pillar::rpc::Dial(address, {}, {});
  auto [plain_ctx, plain_cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto refused = plain.Invoke(plain_ctx, "/ostreltest.Nothing/Call", echotest::EchoRequest(), resp);
  plain_cancel();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), base::StatusCode::kUnavailable) << refused.error().Text();

  p->Signal(SIGTERM);
  EXPECT_EQ(RunToEnd(*p), 0) << p->Stderr();
}

}  // namespace
