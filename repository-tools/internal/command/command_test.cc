/*
 * Runs real programs such as /bin/sh, /bin/cat and /bin/true through Command and checks what the
 * caller, the log, the statistics and the metrics then show. Output is gathered in string writers
 * that are read after Wait, when the copying threads are done. Settings that a process reads once
 * are tested in a fresh process started through a gtest exit test. Metrics are shared by the whole
 * process, so tests that run in the common one compare differences or rely on being the first to
 * start a child.
 */
#include "repository-tools/internal/command/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "pillar/metrics/metrics.h"
#include "pillar/log/sinks.h"
#include "pillar/rpc/metadata.h"
#include "repository-tools/internal/metadata/featureflag/featureflag.h"

namespace repository_tools::command {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Has no lock: a copying thread fills it, so `out` may be read only after Wait has joined that
// thread.
class StringWriter : public base::Writer {
 public:
  base::IoResult Write(std::span<const char> data) override {
    out.append(data.data(), data.size());
    return {.n = data.size()};
  }
  std::string out;
};

// Runs `script` with /bin/sh and waits for it.
struct Ran {
  base::Result<void> outcome;
  std::string out;
  std::string err;
};

// The writers are locals, which works because Wait returns before they go out of scope.
Ran RunShell(const base::Context& ctx, const std::string& script, std::vector<std::string> env = {}) {
  StringWriter out, err;
  auto cmd = Command::New(ctx, {"/bin/sh", {"/bin/sh", "-c", script}}, nullptr, &out, &err, std::move(env));
  EXPECT_TRUE(cmd) << cmd.error().Text();
  // EXPECT does not leave the function, so the failed start must be turned into a result before
  // cmd is used.
  if (!cmd) return {base::Fail(cmd.error()), "", ""};
  base::Result<void> outcome = (*cmd)->Wait();
  return {outcome, out.out, err.out};
}

std::map<std::string, std::string> ParseEnv(const std::string& text) {
  std::map<std::string, std::string> env;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a line feed.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

TEST(Command, ComposesTheChildsEnvironment) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // One name on the list and three that are not: a longer name beginning with PATH, a listed name
  // in the wrong case, and an unlisted one.
  setenv("GIT_TRACE_PACKET", "1", 1);
  setenv("PATHOLOGICAL", "yes", 1);
  setenv("home", "/lower", 1);
  setenv("SECRET_TOKEN", "s3cr3t", 1);
  const std::string home = std::getenv("HOME");
  // The first two entries lose to the runner's own, which come later in the composed list; EXTRA
  // has no rival and stays.
  Ran r = RunShell(ctx, "env", {"GIT_TERMINAL_PROMPT=1", "HOME=/caller", "EXTRA=given"});
  cancel();
  ASSERT_TRUE(r.outcome) << r.outcome.error().Text();
  std::map<std::string, std::string> env = ParseEnv(r.out);
  EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");
  EXPECT_EQ(env["HOME"], home);
  EXPECT_EQ(env["EXTRA"], "given");
  EXPECT_EQ(env["GIT_TRACE_PACKET"], "1");
  EXPECT_FALSE(env.contains("PATHOLOGICAL"));
  EXPECT_FALSE(env.contains("home"));
  EXPECT_FALSE(env.contains("SECRET_TOKEN"));
}

TEST(Command, AllowedEnvironmentKeepsOnlyExportedNames) {
  // The result follows the input order, not that of the name list: PATH comes before HOME here.
  // "GIT_TRACE" is dropped because it has no '='.
  EXPECT_THAT(AllowedEnvironment({"PATH=/bin", "PATHX=1", "path=/x", "HOME=/h", "TZ=UTC", "no_proxy=a", "GIT_TRACE",
                                  "GIT_TRACE_SETUP=1", "USER=me"}),
              ElementsAre("PATH=/bin", "HOME=/h", "TZ=UTC", "no_proxy=a", "GIT_TRACE_SETUP=1"));
}

TEST(Command, ExitCodesAndSignals) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Ran ok = RunShell(ctx, "echo out; echo err >&2");
  ASSERT_TRUE(ok.outcome);
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err, "err\n");

  Ran three = RunShell(ctx, "exit 3");
  ASSERT_FALSE(three.outcome);
  ASSERT_NE(AsExitError(three.outcome.error()), nullptr);
  EXPECT_EQ(AsExitError(three.outcome.error())->ExitCode(), 3);
  EXPECT_EQ(three.outcome.error().Text(), "exit status 3");

  // The shell signals itself, so it ends by SIGTERM and has no exit status; ExitCode gives -1 for
  // that.
  Ran killed = RunShell(ctx, "kill -TERM $$");
  ASSERT_FALSE(killed.outcome);
  ASSERT_NE(AsExitError(killed.outcome.error()), nullptr);
  EXPECT_EQ(AsExitError(killed.outcome.error())->ExitCode(), -1);
  EXPECT_EQ(AsExitError(killed.outcome.error())->Signal(), SIGTERM);
  cancel();
}

TEST(Command, RefusesNulBytesAndMissingPrograms) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The explicit length 3 keeps the null byte; built from the literal alone, the string would end
  // after "a".
  auto nul = Command::New(ctx, {"/bin/echo", {"/bin/echo", std::string("a\0b", 3)}}, nullptr, nullptr, nullptr, {});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Text(), "detected null byte in command argument \"a\\x00b\"");
  auto missing = Command::New(ctx, {"/no/such/program", {"/no/such/program", "x"}}, nullptr, nullptr, nullptr, {});
  ASSERT_FALSE(missing);
  // Only the start is compared, as the rest is the system's text for the error.
  EXPECT_THAT(missing.error().Text(), HasSubstr("GitCommand: start [/no/such/program x]: "));
  cancel();
}

bool ProcessGone(pid_t pid) {
  // Signal 0 tests for existence without sending anything. ESRCH means there is no such process;
  // another error, such as a missing permission, means there is one.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie waiting for its new parent to reap it has ended too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain one, so the last is searched
  // for. In "42 (sh) Z 1" it is at index 6 and the state letter two further, at 8.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// The shell prints the pid of its background sleep and then waits, which gives the test a second
// process in the group to watch.
TEST(Command, CancellingTheRequestEndsTheChildAndItsBackgroundChild) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cmd = Command::New(ctx, {"/bin/sh", {"/bin/sh", "-c", "sleep 1000 & echo $!; wait"}}, nullptr, nullptr,
                          nullptr, {});
  ASSERT_TRUE(cmd) << cmd.error().Text();
  std::string out;
  std::array<char, 64> buf;
  // The pid may arrive in pieces, so it is complete only once the line feed is there.
  while (out.find('\n') == std::string::npos) {
    base::IoResult r = (*cmd)->Read(buf);
    out.append(buf.data(), r.n);
    ASSERT_FALSE(r.err) << r.err->Text();
  }
  const pid_t background = std::stoi(out);
  ASSERT_FALSE(ProcessGone(background));
  cancel();
  // Wait drains standard output, which the background sleep also holds open, so returning here
  // already needs both to have let go of it.
  base::Result<void> outcome = (*cmd)->Wait();
  ASSERT_FALSE(outcome);
  ASSERT_NE(AsExitError(outcome.error()), nullptr);
  EXPECT_EQ(AsExitError(outcome.error())->ExitCode(), -1);
  // The sleep is not this process's own child and cannot be waited for, so its end is polled for
  // up to 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ProcessGone(background) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ProcessGone(background));
  // A second wait gives the same outcome.
  EXPECT_EQ((*cmd)->Wait().error().Text(), outcome.error().Text());
}

// By the time of the cancel the child is marked as reaped, so the watcher sends no signal, and its
// own Wait just picks up the stored outcome.
TEST(Command, EndedRequestAfterTheWaitChangesNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cmd = Command::New(ctx, {"/bin/sh", {"/bin/sh", "-c", "exit 0"}}, nullptr, nullptr, nullptr, {});
  ASSERT_TRUE(cmd);
  ASSERT_TRUE((*cmd)->Wait());
  cancel();
  EXPECT_TRUE((*cmd)->Wait());
}

TEST(Command, WritesToStandardInputThroughThePipe) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  StringWriter out;
  auto cmd = Command::New(ctx, {"/bin/cat", {"/bin/cat"}}, &SetupStdin(), &out, nullptr, {});
  ASSERT_TRUE(cmd);
  const std::string text = "through the pipe\n";
  EXPECT_EQ((*cmd)->Write(text).n, text.size());
  // Wait closes the pipe first; that end of input is what makes cat finish.
  ASSERT_TRUE((*cmd)->Wait());
  EXPECT_EQ(out.out, text);
  std::array<char, 4> buf;
  // The sentinel is just a marker, and reading from it gives an error.
  EXPECT_TRUE(SetupStdin().Read(buf).err);
  cancel();
}

TEST(Command, KeepsABoundedStandardErrorAndLogsIt) {
  auto sink = std::make_shared<pillar::log::TestSink>();
  auto [base_ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stats = std::make_shared<Stats>();
  // The logger and the statistics are layered on the cancellable context, so the runner finds both
  // while `cancel` still ends the request.
  base::Context ctx = WithStats(WithLogger(base_ctx, pillar::log::NewTestLogger(sink)), stats);
  // Produces one line of 5000 times 'a' and then "short", all on standard error. With a null
  // writer there, the runner's own bounded buffer takes it.
  auto cmd = Command::New(
      ctx, {"/bin/sh", {"/bin/sh", "-c", "head -c 5000 /dev/zero | tr '\\0' a >&2; echo >&2; echo short >&2"}},
      nullptr, nullptr, nullptr, {});
  ASSERT_TRUE(cmd);
  ASSERT_TRUE((*cmd)->Wait());
  cancel();
  const std::string logged = sink->Text();
  EXPECT_THAT(logged, HasSubstr("\"msg\":\"spawn\""));
  EXPECT_THAT(logged, HasSubstr("\"msg\":\"spawn complete\""));
  EXPECT_THAT(logged, HasSubstr("\"command.exitCode\":0"));
  // The log is JSON text, so each line feed shows as a backslash and an n. The long line is cut to
  // 4096 bytes and the next one follows intact.
  EXPECT_THAT(logged, HasSubstr(std::string(4096, 'a') + "\\nshort\\n\""));
  // Together with the line above, this pins the cut at exactly 4096.
  EXPECT_THAT(logged, Not(HasSubstr(std::string(4097, 'a'))));
  std::map<std::string, int64_t> fields = stats->Fields();
  EXPECT_EQ(fields["command.count"], 1);
  EXPECT_TRUE(fields.contains("command.maxrss"));
  EXPECT_GT(fields["command.maxrss"], 0);
}

TEST(StderrBuffer, CutsLinesAndTheWhole) {
  struct Case {
    std::vector<std::string> writes;
    std::string want;
  };
  // In the second case two lines of 4000 with their line feeds take 8002 bytes. That leaves 1998
  // of the 10000 for the third, and no room for its line feed.
  const std::string a4000(4000, 'a'), b4000(4000, 'b'), c4000(4000, 'c');
  const Case cases[] = {
      {{std::string(5000, 'x') + "\n"}, std::string(4096, 'x') + "\n"},
      {{a4000 + "\n" + b4000 + "\n" + c4000 + "\n"}, a4000 + "\n" + b4000 + "\n" + std::string(1998, 'c')},
      // A long line cut across writes keeps skipping up to its line feed.
      {{std::string(3000, 'x'), std::string(3000, 'x') + "\nnext\n"}, std::string(4096, 'x') + "\nnext\n"},
      {{"no line end"}, "no line end"},
  };
  for (const Case& c : cases) {
    // The empty separator stands for a line feed, which the wanted texts rely on.
    auto buf = StderrBuffer::New(kMaxStderrBytes, kMaxStderrLineLength, "");
    ASSERT_TRUE(buf);
    // Write must claim all the bytes, including those it dropped.
    for (const std::string& w : c.writes) EXPECT_EQ((*buf)->Write(w).n, w.size());
    EXPECT_EQ((*buf)->String(), c.want);
    EXPECT_LE((*buf)->Len(), 10000u);
  }
  EXPECT_FALSE(StderrBuffer::New(-1, 10, "\n"));
  // A limit of zero is valid and stores nothing, while a negative one is refused.
  auto none = StderrBuffer::New(0, 10, "\n");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->Write(std::string("dropped")).n, 7u);
  EXPECT_EQ((*none)->Len(), 0u);
}

TEST(Stats, SumsAndMaxima) {
  Stats s;
  s.RecordSum("a", 2);
  s.RecordSum("a", 3);
  s.RecordMax("m", 5);
  // Smaller than the 5 already kept, so it changes nothing; the 7 after it does.
  s.RecordMax("m", 4);
  s.RecordMax("m", 7);
  EXPECT_EQ(s.Fields(), (std::map<std::string, int64_t>{{"a", 5}, {"m", 7}}));
}

TEST(SpawnConfig, ReadsAndChecksTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool ok;
    std::chrono::nanoseconds timeout;
    int64_t max;
  };
  // An unset variable gets its default, whereas an empty one fails. "10" fails as a duration
  // because it has no unit, and "0" is an allowed parallel limit.
  const Case cases[] = {
      {{}, true, 10s, 10},
      {{{"TAVRIN_COMMAND_SPAWN_TIMEOUT", "1m30s"}, {"TAVRIN_COMMAND_SPAWN_MAX_PARALLEL", "0"}}, true, 90s, 0},
      {{{"TAVRIN_COMMAND_SPAWN_TIMEOUT", ""}}, false, {}, 0},
      {{{"TAVRIN_COMMAND_SPAWN_TIMEOUT", "10"}}, false, {}, 0},
      {{{"TAVRIN_COMMAND_SPAWN_MAX_PARALLEL", "-1"}}, false, {}, 0},
      {{{"TAVRIN_COMMAND_SPAWN_MAX_PARALLEL", "ten"}}, false, {}, 0},
  };
  for (const Case& c : cases) {
    // Stands in for the real getenv: null for a missing name, and otherwise a pointer into the
    // case's map, which outlives the call.
    base::Result<SpawnConfig> got = LoadSpawnConfig([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    ASSERT_EQ(got.has_value(), c.ok) << testing::PrintToString(c.env);
    if (!c.ok) continue;
    EXPECT_EQ(got->Timeout, c.timeout);
    EXPECT_EQ(got->MaxParallel, c.max);
  }
}

// The value of the unlabelled metric `name` in the default registry, or -1 when it is not registered.
double Sample(std::string_view name) {
  // Reads the first sample of the family, which is enough for a metric without labels.
  for (const auto& family : pillar::metrics::DefaultRegistry().Collect()) {
    if (family.name != name || family.metric.empty()) continue;
    return family.type == prometheus::MetricType::Gauge ? family.metric[0].gauge.value
                                                         : family.metric[0].counter.value;
  }
  return -1;
}

// How often the feature-flag check of "log_command_stats" was counted with `enabled`.
double StatsFlagChecks(std::string_view enabled) {
  // Looks for the counter carrying both labels. Before the first check with that value there is
  // none, which reads as 0.
  for (const auto& family : featureflag::FlagChecks().Collect()) {
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      if (labels["flag"] == "log_command_stats" && labels["enabled"] == enabled) return m.counter.value;
    }
  }
  return 0;
}

// Runs `scenario` in a fresh process of this test binary with `env` set, for what the process reads only once
// (the spawn settings at the first start, the feature-flag override at program start).
void InFreshProcess(const std::map<std::string, std::string>& env, const std::function<void()>& scenario) {
  // In this style gtest runs the test binary again for the child instead of just forking, so
  // settings cached in this process do not carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Set before the child starts, which inherits them and so sees them from its very beginning.
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  // The statement runs in the child alone, where failed expectations are not visible to this
  // process. They are passed on as exit status 1, which fails the check for 0.
  EXPECT_EXIT(
      {
        scenario();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  // Later code in this process should not see the settings.
  for (const auto& [k, v] : env) ::unsetenv(k.c_str());
}

// ctest runs every test in a process of its own, so nothing has started a child before this one looks.
TEST(Metrics, AreRegisteredBeforeTheFirstChild) {
  // Sample gives -1 for an unknown metric, so 0 shows both that it is registered and that it is
  // untouched.
  EXPECT_EQ(Sample("tavrin_commands_running"), 0);
  EXPECT_EQ(Sample("tavrin_spawn_timeouts_total"), 0);
}

TEST(Metrics, RunningGaugeCountsChildrenUntilTheirWait) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const double before = Sample("tavrin_commands_running");
  StringWriter out;
  // With an open pipe as its input, cat keeps running until Wait closes that pipe, so the test
  // decides when each child ends.
  auto first = Command::New(ctx, {"/bin/cat", {"/bin/cat"}}, &SetupStdin(), &out, nullptr, {});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Sample("tavrin_commands_running"), before + 1);
  // Sharing one writer is fine here, since neither cat gets input and so neither writes.
  auto second = Command::New(ctx, {"/bin/cat", {"/bin/cat"}}, &SetupStdin(), &out, nullptr, {});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(Sample("tavrin_commands_running"), before + 2);
  // Works while the second child still runs, because that one did not inherit the first one's
  // pipe.
  ASSERT_TRUE((*first)->Wait());
  EXPECT_EQ(Sample("tavrin_commands_running"), before + 1);
  ASSERT_TRUE((*second)->Wait());
  // The repeated Wait must not lower the gauge a second time.
  ASSERT_TRUE((*second)->Wait());
  EXPECT_EQ(Sample("tavrin_commands_running"), before);
  cancel();
}

TEST(SpawnLimit, NoRoomTimesOutAndCounts) {
  // A limit of 0 leaves no token to hand out, so each start waits the full 200 ms and fails.
  InFreshProcess({{"TAVRIN_COMMAND_SPAWN_MAX_PARALLEL", "0"}, {"TAVRIN_COMMAND_SPAWN_TIMEOUT", "200ms"}}, [] {
    auto sink = std::make_shared<pillar::log::TestSink>();
    auto [base_ctx, cancel] = base::WithCancel(base::Context::Background());
    const base::Context ctx = WithLogger(base_ctx, pillar::log::NewTestLogger(sink));
    for (int i = 1; i <= 2; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto cmd = Command::New(ctx, {"/bin/true", {"/bin/true"}}, nullptr, nullptr, nullptr, {});
      ASSERT_FALSE(cmd);
      EXPECT_EQ(cmd.error().Text(), "process spawn timed out after 200ms");
      EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
      // The fresh process starts counting at zero, so the total equals the round.
      EXPECT_EQ(Sample("tavrin_spawn_timeouts_total"), i);
    }
    EXPECT_EQ(Sample("tavrin_commands_running"), 0);
    const std::vector<std::string> lines = sink->Lines();
    // One line per failed start. The "spawn" line is missing because it is written when a token is
    // given back, and none was taken.
    ASSERT_EQ(lines.size(), 2u) << sink->Text();
    EXPECT_THAT(lines[0], HasSubstr("\"msg\":\"spawn token timeout\""));
    // Matches the leading digit of a wait of a little over 200 ms.
    EXPECT_THAT(lines[0], HasSubstr("\"spawn_queue_ms\":2"));
    cancel();
  });
}

TEST(SpawnLimit, ZeroTimeoutFailsAtOnceWithoutALogLine) {
  // With no time to wait, Take skips the wait altogether: the failure is counted, but there is no
  // waiting time to log.
  InFreshProcess({{"TAVRIN_COMMAND_SPAWN_MAX_PARALLEL", "0"}, {"TAVRIN_COMMAND_SPAWN_TIMEOUT", "0s"}}, [] {
    auto sink = std::make_shared<pillar::log::TestSink>();
    auto [base_ctx, cancel] = base::WithCancel(base::Context::Background());
    auto cmd = Command::New(WithLogger(base_ctx, pillar::log::NewTestLogger(sink)), {"/bin/true", {"/bin/true"}},
                            nullptr, nullptr, nullptr, {});
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error().Text(), "process spawn timed out after 0s");
    EXPECT_EQ(Sample("tavrin_spawn_timeouts_total"), 1);
    EXPECT_EQ(sink->Text(), "");
    cancel();
  });
}

TEST(SpawnLimit, EndOfTheRequestWhileWaitingIsItsOwnError) {
  InFreshProcess({{"TAVRIN_COMMAND_SPAWN_MAX_PARALLEL", "0"}, {"TAVRIN_COMMAND_SPAWN_TIMEOUT", "1m"}}, [] {
    auto sink = std::make_shared<pillar::log::TestSink>();
    // The request ends after 100 ms, long before the one minute allowed for a token, so its end
    // must wake the waiter.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
    const auto start = std::chrono::steady_clock::now();
    auto cmd = Command::New(WithLogger(ctx, pillar::log::NewTestLogger(sink)), {"/bin/true", {"/bin/true"}},
                            nullptr, nullptr, nullptr, {});
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error().Text(), "context deadline exceeded");
    // Well below the minute, which shows that the wait was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(Sample("tavrin_spawn_timeouts_total"), 0);
    EXPECT_EQ(sink->Text(), "");
    cancel();
  });
}

// The token is held only while a child starts: one token serves many children, also running side by side.
TEST(SpawnLimit, OneTokenIsReleasedAfterEachStart) {
  InFreshProcess({{"TAVRIN_COMMAND_SPAWN_MAX_PARALLEL", "1"}, {"TAVRIN_COMMAND_SPAWN_TIMEOUT", "20s"}}, [] {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<std::unique_ptr<Command>> running;
    StringWriter out;
    // Three children alive at once under a limit of one: this passes only if the token is returned
    // when a start is over, not when the child ends.
    for (int i = 0; i < 3; ++i) {
      auto cmd = Command::New(ctx, {"/bin/cat", {"/bin/cat"}}, &SetupStdin(), &out, nullptr, {});
      ASSERT_TRUE(cmd) << cmd.error().Text();
      running.push_back(std::move(*cmd));
    }
    EXPECT_EQ(Sample("tavrin_commands_running"), 3);
    std::vector<std::jthread> starters;
    std::atomic<int> started{0};
    for (int t = 0; t < 4; ++t) {
      starters.emplace_back([&] {
        for (int i = 0; i < 3; ++i) {
          auto cmd = Command::New(ctx, {"/bin/true", {"/bin/true"}}, nullptr, nullptr, nullptr, {});
          if (cmd && (*cmd)->Wait()) ++started;
        }
      });
    }
    // Destroying the threads joins them, so the count below is final: 4 threads with 3 starts each
    // make 12.
    starters.clear();
    EXPECT_EQ(started.load(), 12);
    for (auto& cmd : running) EXPECT_TRUE(cmd->Wait());
    EXPECT_EQ(Sample("tavrin_spawn_timeouts_total"), 0);
    EXPECT_EQ(Sample("tavrin_commands_running"), 0);
    cancel();
  });
}

// Holds every descriptor number below the current top, then lets `spare` more be opened.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int top = 0;
    // Finds the highest open descriptor among the first 4096 numbers.
    for (int fd = 0; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) top = fd;
    }
    for (;;) {
      // open returns the lowest free number, so repeating it fills the gaps below `top`. The first
      // number above it shows there are none left and is closed again.
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd > top) {
        ::close(fd);
        break;
      }
      held_.push_back(fd);
    }
    rlimit lower = old_;
    // The limit is one more than the highest number allowed. With top 9 and spare 1 it is 11, so
    // only descriptor 10 can still be opened.
    lower.rlim_cur = static_cast<rlim_t>(top + 1 + spare);
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~DescriptorLimit() {
    ::setrlimit(RLIMIT_NOFILE, &old_);
    for (int fd : held_) ::close(fd);
  }

 private:
  rlimit old_{};
  std::vector<int> held_;
};

TEST(Command, StreamFailuresNameTheStream) {
  struct Case {
    int spare;
    bool pipe_in;
    std::string text;
  };
  // The null device needs one descriptor and a pipe two. With 1 spare a pipe for input fails,
  // while the null device fits and the output pipe fails. With 3 spare both of those fit and the
  // error pipe fails.
  const Case cases[] = {
      {0, false, "GitCommand: stdin: "},
      {1, true, "GitCommand: stdin: "},
      {1, false, "GitCommand: stdout: "},
      {3, false, "GitCommand: stderr: "},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<pillar::log::TestSink>();
    auto [base_ctx, cancel] = base::WithCancel(base::Context::Background());
    // Declared outside the block so that the result outlives the limit; the initial failure is
    // overwritten.
    base::Result<std::unique_ptr<Command>> cmd = base::Fail("not run");
    {
      // Lasts just for the start: the checks below run with the normal limit restored.
      DescriptorLimit limit(c.spare);
      cmd = Command::New(WithLogger(base_ctx, pillar::log::NewTestLogger(sink)), {"/bin/true", {"/bin/true"}},
                         c.pipe_in ? &SetupStdin() : nullptr, nullptr, nullptr, {});
    }
    cancel();
    ASSERT_FALSE(cmd) << c.text;
    EXPECT_THAT(cmd.error().Text(), ::testing::StartsWith(c.text));
    // Part of the system's text for having too many open files, which shows the limit was the
    // cause.
    EXPECT_THAT(cmd.error().Text(), HasSubstr("open files"));
    // Even a failed start writes the "spawn" line, with -1 since no child exists.
    EXPECT_THAT(sink->Text(), HasSubstr("\"msg\":\"spawn\",\"pid\":-1"));
  }
  // Nothing was left behind: the tokens are free and a child starts.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_TRUE(RunShell(ctx, "exit 0").outcome);
  cancel();
}

// Runs one child under `md` (none when null) with `stats` (none when null) in the context.
void RunWithStats(const pillar::rpc::Metadata* md, std::shared_ptr<Stats> stats) {
  // Without `md` the context carries no metadata at all, which differs from metadata lacking the
  // flag's key.
  auto [base_ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Context ctx = base_ctx;
  if (md != nullptr) ctx = pillar::rpc::WithIncomingMetadata(ctx, *md);
  if (stats) ctx = WithStats(ctx, stats);
  auto cmd = Command::New(ctx, {"/bin/sh", {"/bin/sh", "-c", "exit 0"}}, nullptr, nullptr, nullptr, {});
  ASSERT_TRUE(cmd) << cmd.error().Text();
  EXPECT_TRUE((*cmd)->Wait());
  cancel();
}

TEST(Stats, RecordedUnlessTheRequestTurnsTheFlagOff) {
  struct Case {
    std::optional<std::string> value;  // of "tavrin-feature-log-command-stats"; none: no metadata at all
    bool recorded;
    std::string counted;  // the "enabled" label counted, or empty for no count
  };
  // With no metadata the flag's default records and no check is counted. With a value, only
  // exactly "true" turns it on, and the check is counted under its result.
  const Case cases[] = {
      {std::nullopt, true, ""},
      {"true", true, "true"},
      {"false", false, "false"},
      // The comparison is exact.
      {"TRUE", false, "false"},
  };
  for (const Case& c : cases) {
    pillar::rpc::Metadata md;
    if (c.value) md.Set("tavrin-feature-log-command-stats", {*c.value});
    // The counters belong to the process and keep growing across the cases, so each case looks at
    // the difference.
    const double before_true = StatsFlagChecks("true"), before_false = StatsFlagChecks("false");
    auto stats = std::make_shared<Stats>();
    RunWithStats(c.value ? &md : nullptr, stats);
    std::map<std::string, int64_t> fields = stats->Fields();
    EXPECT_EQ(!fields.empty(), c.recorded) << c.value.value_or("none");
    if (c.recorded) {
      EXPECT_EQ(fields["command.count"], 1);
      // Starting a program causes page faults, so this is above zero even for a child that exits
      // at once.
      EXPECT_GT(fields["command.minflt"], 0);
      // For so short a child these may well be zero, so only their presence is checked.
      for (const char* name : {"command.system_time_ms", "command.user_time_ms", "command.real_time_ms",
                               "command.maxrss", "command.inblock", "command.oublock", "command.majflt"}) {
        EXPECT_TRUE(fields.contains(name)) << name;
      }
    }
    EXPECT_EQ(StatsFlagChecks("true") - before_true, c.counted == "true" ? 1 : 0) << c.value.value_or("none");
    EXPECT_EQ(StatsFlagChecks("false") - before_false, c.counted == "false" ? 1 : 0) << c.value.value_or("none");
  }
  // Two children of one request add up.
  auto stats = std::make_shared<Stats>();
  // Both runs record into the same Stats, as two children of one request would.
  RunWithStats(nullptr, stats);
  RunWithStats(nullptr, stats);
  EXPECT_EQ(stats->Fields()["command.count"], 2);

  // Without statistics in the context the flag is not consulted.
  pillar::rpc::Metadata md;
  md.Set("tavrin-feature-log-command-stats", {"true"});
  const double before = StatsFlagChecks("true");
  // Without statistics the flag is not evaluated, so even an explicit "true" leaves the count
  // unchanged.
  RunWithStats(&md, nullptr);
  EXPECT_EQ(StatsFlagChecks("true"), before);
}

TEST(Stats, TheOverrideRecordsWhateverTheRequestSays) {
  // Needs a fresh process, since the override is read when the program starts.
  InFreshProcess({{"TAVRIN_TESTING_ENABLE_ALL_FEATURE_FLAGS", "true"}}, [] {
    pillar::rpc::Metadata md;
    md.Set("tavrin-feature-log-command-stats", {"false"});
    auto stats = std::make_shared<Stats>();
    RunWithStats(&md, stats);
    // Recorded although the request says "false": the override wins, and neither counter moves
    // because the check is not counted then.
    EXPECT_EQ(stats->Fields()["command.count"], 1);
    EXPECT_EQ(StatsFlagChecks("false"), 0);
    EXPECT_EQ(StatsFlagChecks("true"), 0);
  });
}

}  // namespace
}  // namespace repository_tools::command
