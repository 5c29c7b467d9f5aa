/*
 * Tests the process level from the outside: exit status, printed text and the order in which
 * stages stop. The `Run` tests go through `RunProgram`, which supplies a factory that parses one
 * option and builds a `FakeApp` with a preset result, then collects what happened in an `Outcome`.
 * The stage tests call `RunStages` directly with tasks that wait for their context to end or fail
 * at once.
 */
#include "agent-server/cmd/cmd.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace agent_server::cmd {
namespace {

// An application whose `Run` returns a given result; it records whether it ran.
class FakeApp final : public Runnable {
 public:
  // `ran` stays owned by the caller and must outlive the application.
  FakeApp(base::Result<void> result, bool* ran) : result_(std::move(result)), ran_(ran) {}
  base::Result<void> Run(const base::Context&) override {
    *ran_ = true;
    return result_;
  }

 private:
  base::Result<void> result_;
  bool* ran_;
};

// What one run left behind. `ran` stays false when parsing fails or the version line is printed,
// since `Run` of the application is then not reached.
struct Outcome {
  int status;
  std::string err;
  bool ran = false;
  std::string file;
  std::string program;
};

Outcome RunProgram(std::vector<std::string> args, base::Result<void> app_result = base::Ok()) {
  Outcome o{};
  std::ostringstream err;
  o.status = Run(
      std::move(args),
      [&](FlagSet& flags, const std::string& program,
          std::span<const std::string> rest) -> base::Result<std::unique_ptr<Runnable>> {
        // Stored before parsing, so the program path is known even when an option is refused.
        o.program = program;
        flags.StringVar(&o.file, "configuration-file", "", "Optional configuration file to use (YAML)");
        if (auto r = flags.Parse(rest); !r) return base::Fail(r.error());
        return std::make_unique<FakeApp>(app_result, &o.ran);
      },
      err);
  o.err = err.str();
  return o;
}

// The application is set to fail, so status 0 shows that it was skipped, and /nope shows that
// naming a file does not open it. `regex_match` must cover the whole output, so any extra text
// fails the test.
TEST(RunTest, VersionLineWinsWhereverItStands) {
  for (auto args : {std::vector<std::string>{"/usr/local/bin/ostrel", "--version"},
                    std::vector<std::string>{"/usr/local/bin/ostrel", "--configuration-file=/nope", "--version"},
                    std::vector<std::string>{"/usr/local/bin/ostrel", "--version", "--configuration-file=/nope"}}) {
    Outcome o = RunProgram(args, base::Fail("must not run"));
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(o.ran);
    EXPECT_EQ(o.program, "/usr/local/bin/ostrel");
    EXPECT_TRUE(std::regex_match(o.err, std::regex("ostrel version: v[0-9]+\\.[0-9]+\\.[0-9]+, commit: [0-9a-f]{7}, "
                                                   "built: [0-9]{8}\\.[0-9]{6}\n")))
        << o.err;
  }
}

TEST(RunTest, ExitStatusesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    base::Result<void> app_result;
    int status;
    std::string err;
  };
  // Cancellation is recognised by the error's identity: `kDeadlineExceeded` wrapped in "stage"
  // still gives 0, while a plain error whose text says "context canceled" gives 1. The last two
  // cases fail in the factory, before an application exists.
  const Case cases[] = {
      {{"ostrel"}, base::Ok(), 0, ""},
      {{"ostrel"}, base::Fail("configuration file: open : no such file or directory"), 1,
       "Program aborted: configuration file: open : no such file or directory\n"},
      {{"ostrel"}, base::Fail(base::kCanceled), 0, ""},
      {{"ostrel"}, base::Fail(base::Wrap(base::kDeadlineExceeded, "stage")), 0, ""},
      // Text that only reads like a cancellation is a failure.
      {{"ostrel"}, base::Fail("observability: context canceled"), 1,
       "Program aborted: observability: context canceled\n"},
      {{"ostrel", "--bogus"}, base::Ok(), 1, "Program aborted: unknown flag: --bogus\n"},
      {{"ostrel", "--configuration-file"}, base::Ok(), 1,
       "Program aborted: flag needs an argument: --configuration-file\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunProgram(c.args, c.app_result);
    EXPECT_EQ(o.status, c.status) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
}

// The usage text is headed by the last path component, "ostrel" from "/opt/x/ostrel". Help travels
// back as an error, which `Run` maps to status 0 without the "Program aborted" line.
TEST(RunTest, HelpPrintsUsageWithBaseNameAndSucceeds) {
  Outcome o = RunProgram({"/opt/x/ostrel", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(o.ran);
  EXPECT_EQ(o.err,
            "Usage of ostrel:\n"
            "      --configuration-file string   Optional configuration file to use (YAML)\n"
            "      --version                     Print version and exit\n");
}

// "c.yaml" is taken as the option's value, while "extra" and "more" are left as positional
// arguments that do not stop the run.
TEST(RunTest, PositionalArgumentsAreIgnored) {
  Outcome o = RunProgram({"ostrel", "extra", "--configuration-file", "c.yaml", "more"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.ran);
  EXPECT_EQ(o.file, "c.yaml");
}

TEST(RunStagesTest, StartsEveryStageAndStopsThemLastToFirst) {
  base::Mutex mu;
  std::vector<std::string> events;
  // Locks because tasks of different stages may record at the same time.
  auto record = [&](std::string e) {
    base::MutexLock lock(&mu);
    events.push_back(std::move(e));
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<StageFunc> stages;
  for (int i = 1; i <= 4; ++i) {
    // `i` is captured by value because the functions run only after this loop has ended.
    stages.push_back([&, i](tool::stager::Stage& stage) {
      stage.Go([&, i](const base::Context& stage_ctx) -> base::Result<void> {
        record("start " + std::to_string(i));
        // The last stage ends the run from inside, so the test needs no signal or timer.
        if (i == 4) cancel();
        stage_ctx.Wait();
        record("stop " + std::to_string(i));
        return base::Ok();
      });
    });
  }
  ASSERT_TRUE(RunStages(ctx, stages).has_value());
  std::vector<std::string> stops;
  // Only the stops are compared in order, because the tasks start concurrently. The total of 8 is
  // one start and one stop for each of the 4 tasks.
  for (const std::string& e : events) {
    if (e.starts_with("stop")) stops.push_back(e);
  }
  EXPECT_EQ(stops, (std::vector<std::string>{"stop 4", "stop 3", "stop 2", "stop 1"}));
  EXPECT_EQ(events.size(), 8u);
}

// The first stage would wait on its context for good, so the test returns only if the second
// stage's failure ends that context too. The text must come back without a prefix.
TEST(RunStagesTest, AFailingTaskStopsTheRunWithItsError) {
  std::vector<StageFunc> stages = {
      [](tool::stager::Stage& stage) {
        stage.Go([](const base::Context& ctx) -> base::Result<void> {
          ctx.Wait();
          return base::Ok();
        });
      },
      [](tool::stager::Stage& stage) {
        stage.Go([](const base::Context&) -> base::Result<void> { return base::Fail("listen tcp: address in use"); });
      },
  };
  auto r = RunStages(base::Context::Background(), stages);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "listen tcp: address in use");
}

}  // namespace
}  // namespace agent_server::cmd
