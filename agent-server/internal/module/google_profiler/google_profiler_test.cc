/*
 * Checks the profiler module from factory to agent: when it starts the agent, with which settings,
 * and how a failed start comes back. Most cases put a recording fake into the factory before
 * `New`, since the agent is chosen there, then run the module and inspect the fake. The last case
 * leaves the factory's pointer null and so exercises the process's own agent.
 */
#include "agent-server/internal/module/google_profiler/google_profiler.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/module_deps.h"

namespace agent_server::module::google_profiler {
namespace {

// Records what it was started with, and starts as told.
class RecordingAgent : public ProfilerAgent {
 public:
  base::Result<void> Start(const AgentSettings& s) override {
    // Keeps a copy because the module passes a temporary that is gone once the call returns.
    settings = s;
    ++starts;
    return result;
  }
  // Empty until the first start, which lets a test tell "never started" from "started with empty
  // settings".
  std::optional<AgentSettings> settings;
  int starts = 0;
  // Set this before running the module to simulate a failing agent.
  base::Result<void> result = base::Ok();
};

TEST(GoogleProfilerTest, DefaultsLeaveProfilingOff) {
  testsupport::ModuleDeps deps;
  ApplyDefaults(deps.configuration);
  ASSERT_TRUE(deps.configuration.has_observability());
  ASSERT_TRUE(deps.configuration.observability().has_google_profiler());
  EXPECT_FALSE(deps.configuration.observability().google_profiler().enabled());

  // The second half runs the module on the defaulted configuration: `Run` must succeed while the
  // start count stays 0.
  RecordingAgent agent;
  Factory factory;
  factory.Agent = &agent;
  EXPECT_EQ(factory.Name(), "google_profiler");
  auto module = factory.New(deps.ConfigFor(factory.Name(), pillar::log::Logger::Nop()));
  ASSERT_TRUE(module);
  EXPECT_EQ((*module)->Name(), "google_profiler");
  EXPECT_TRUE((*module)->Run(base::Context::Background()));
  EXPECT_EQ(agent.starts, 0);
}

TEST(GoogleProfilerTest, EnabledStartsTheAgentWithTheSettings) {
  struct Case {
    std::string name;
    std::string project_id;
    std::string credentials_file;
  };
  // The empty strings check that unset options reach the agent unchanged instead of being rejected
  // or replaced by the module.
  const Case cases[] = {
      {"no project", "", ""},
      {"project and credentials", "varnel-production", "/etc/ostrel/profiler-credentials.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh dependencies and a fresh agent for each case keep the expected start count at 1.
    testsupport::ModuleDeps deps;
    auto* cfg = deps.configuration.mutable_observability()->mutable_google_profiler();
    cfg->set_enabled(true);
    cfg->set_project_id(c.project_id);
    cfg->set_credentials_file(c.credentials_file);
    RecordingAgent agent;
    Factory factory;
    factory.Agent = &agent;
    auto module = factory.New(deps.ConfigFor(factory.Name(), pillar::log::Logger::Nop()));
    ASSERT_TRUE(module);
    EXPECT_TRUE((*module)->Run(base::Context::Background()));
    // Must be an assertion that stops the test: without a start, `settings` is empty and
    // dereferencing it below would be undefined.
    ASSERT_EQ(agent.starts, 1);
    EXPECT_EQ(agent.settings->Service, "varnel-ostrel");
    EXPECT_EQ(agent.settings->ServiceVersion, "v17.1.0");
    EXPECT_TRUE(agent.settings->MutexProfiling);
    EXPECT_EQ(agent.settings->ProjectId, c.project_id);
    EXPECT_EQ(agent.settings->CredentialsFile, c.credentials_file);
  }
}

TEST(GoogleProfilerTest, FailedStartIsTheModulesError) {
  testsupport::ModuleDeps deps;
  deps.configuration.mutable_observability()->mutable_google_profiler()->set_enabled(true);
  RecordingAgent agent;
  // The text has to come back from `Run` exactly as given, so the module may not wrap the agent's
  // error.
  agent.result = base::Fail("profiler: failed to fetch project ID");
  Factory factory;
  factory.Agent = &agent;
  auto module = factory.New(deps.ConfigFor(factory.Name(), pillar::log::Logger::Nop()));
  ASSERT_TRUE(module);
  auto run = (*module)->Run(base::Context::Background());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text(), "profiler: failed to fetch project ID");
}

TEST(GoogleProfilerTest, MissingCredentialsFileFailsTheStart) {
  testsupport::ModuleDeps deps;
  auto* cfg = deps.configuration.mutable_observability()->mutable_google_profiler();
  cfg->set_enabled(true);
  cfg->set_project_id("varnel-production");
  cfg->set_credentials_file("/nonexistent/profiler-credentials.json");
  // With `Agent` left null, `New` falls back to the process-wide agent, so this start is real and
  // not recorded.
  Factory factory;  // the process's own agent
  auto module = factory.New(deps.ConfigFor(factory.Name(), pillar::log::Logger::Nop()));
  ASSERT_TRUE(module);
  auto run = (*module)->Run(base::Context::Background());
  ASSERT_FALSE(run);
  // The expected text names the failing step, the path and the system's reason, so a change in the
  // agent's wording breaks this test too.
  EXPECT_EQ(run.error().Text(),
            "profiler: credentials file: open /nonexistent/profiler-credentials.json: no such file or directory");
}

}  // namespace
}  // namespace agent_server::module::google_profiler
