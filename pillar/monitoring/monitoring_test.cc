/*
 * Checks `Start` from the outside, through the settings an agent receives, the text that gets
 * logged and the answers curl fetches. The logger's output, the agent and the environment variable
 * are shared by the whole process, so the fixture resets them after each test. Two tests give no
 * listener, so `Start` returns to them; the serving test runs it on a detached thread.
 */
#include "pillar/monitoring/monitoring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <optional>
#include <thread>

#include "pillar/log/sinks.h"
#include "pillar/log/standard_logger.h"
#include "pillar/log/text_encoder.h"
#include "pillar/profiler/credentials.h"
#include "tests/support/free_port.h"
#include "tests/support/prometheus_text.h"
#include "tests/support/run_program.h"

namespace pillar::monitoring {
namespace {

using ::testing::HasSubstr;

// Stands in for the process's agent: it keeps the settings and reports success. An engaged
// `settings` therefore proves that `Start` got as far as the agent.
class RecordingAgent : public ProfilerAgent {
 public:
  base::Result<void> Start(const AgentSettings& s) override {
    settings = s;
    return base::Ok();
  }
  std::optional<AgentSettings> settings;
};

// Captures the standard logger's output for the test's life.
class MonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override { log::StandardLogger().SetOutput(sink_); }
  // Runs after a failed assertion too. The agent is a local of the test body and already destroyed
  // by now, so the pointer to it has to be cleared before another test calls `Start`.
  void TearDown() override {
    log::StandardLogger().SetOutput(log::FdSink::Stderr());
    SetProfilerAgentForTest(nullptr);
    unsetenv(kContinuousProfilingVariable);
  }
  std::string Logged() const { return sink_->Text(); }

 private:
  std::shared_ptr<log::TestSink> sink_ = std::make_shared<log::TestSink>();
};

TEST_F(MonitoringTest, WithoutListenerStartsTheProfilerAndReturns) {
  RecordingAgent agent;
  SetProfilerAgentForTest(&agent);
  // The query's version differs from the one passed below, so the test can tell which of the two
  // was used.
  setenv(kContinuousProfilingVariable, "stackdriver?service=prober&service_version=0.9&project_id=proj-1", 1);
  ASSERT_TRUE(Start({WithBuildInformation("1.2.3", "20260101.000000")}));
  // Asserted rather than expected, because the lines below dereference it.
  ASSERT_TRUE(agent.settings);
  EXPECT_EQ(agent.settings->Service, "prober");
  // The program's own version wins over the query's.
  EXPECT_EQ(agent.settings->ServiceVersion, "1.2.3");
  EXPECT_EQ(agent.settings->ProjectId, "proj-1");
  EXPECT_TRUE(agent.settings->MutexProfiling);
  EXPECT_THAT(Logged(), HasSubstr("profiler enabled"));
  EXPECT_THAT(Logged(), HasSubstr("projectId=proj-1"));
}

TEST_F(MonitoringTest, ProfilerProblemsAreWarningsOnly) {
  struct Case {
    std::optional<std::string> value;
    std::string logged;
  };
  // Each value stops at a different step: unset logs nothing, an empty one parses but names no
  // driver, and "%zz" is an invalid escape that fails before a driver is read. The two
  // "stackdriver" values reach the real agent, as no replacement is set here.
  const Case cases[] = {
      {std::nullopt, ""},
      {"", "unknown driver"},
      {"datadog?service=x", "unknown driver"},
      {"stackdriver?service=x", "unable to initialize stackdriver profiler"},
      {"stackdriver?service=x&project_id=p", "profiler: no credentials: "},
      {"%zz", "unable to parse env var content"},
  };
  // Nothing answers there, so the agent finds no default credentials.
  base::Result<int> port = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(port);
  setenv(profiler::kMetadataHostVariable, ("127.0.0.1:" + std::to_string(*port)).c_str(), 1);
  unsetenv(profiler::kCredentialsVariable);
  for (const Case& c : cases) {
    auto sink = std::make_shared<log::TestSink>();
    // A fresh sink for each case, so that a message of an earlier case cannot satisfy a later one.
    log::StandardLogger().SetOutput(sink);
    if (c.value) {
      setenv(kContinuousProfilingVariable, c.value->c_str(), 1);
    } else {
      // Needed for the unset case when the test's own environment carries the variable.
      unsetenv(kContinuousProfilingVariable);
    }
    // The result is the same in every case, and the message names the value at fault.
    EXPECT_TRUE(Start({})) << c.value.value_or("(unset)");
    if (c.logged.empty()) {
      EXPECT_EQ(sink->Text(), "");
    } else {
      EXPECT_THAT(sink->Text(), HasSubstr(c.logged)) << c.value.value_or("(unset)");
      EXPECT_THAT(sink->Text(), HasSubstr("level=warn"));
    }
  }
  // `TearDown` clears the profiling variable but not this one.
  unsetenv(profiler::kMetadataHostVariable);
}

// What curl received: the status and the body.
struct Fetched {
  int status = 0;
  std::string body;
};

// Curl appends a newline and the status to the body, so the last newline separates them even when
// the body has its own: "ok\n\n200" gives the status 200 and the body "ok\n". Redirects are not
// followed, so a 301 is reported as such.
Fetched Get(const std::string& url) {
  testsupport::ProgramResult r =
      testsupport::RunProgram({"curl", "-s", "--max-time", "60", "-w", "\n%{http_code}", url});
  EXPECT_EQ(r.status, 0) << r.err;
  Fetched f;
  const size_t nl = r.out.rfind('\n');
  f.status = std::atoi(r.out.c_str() + nl + 1);
  f.body = r.out.substr(0, nl);
  return f;
}

TEST_F(MonitoringTest, ServesMetricsAndProfiles) {
  // Serving never ends on its own, so the listener and the serving task live as long as the process.
  static auto& listener = *new base::Result<httpserver::Listener>(
      httpserver::Listener::Listen("tcp", "127.0.0.1:0"));
  ASSERT_TRUE(listener) << listener.error().Text();
  // Port 0 lets the kernel pick a free port; the listener's address tells which one it was.
  const std::string url = "http://" + listener->Address();
  std::thread([] { (void)Start({WithListener(*listener), WithBuildInformation("1.2.3", "20260101.000000")}); })
      .detach();

  // The kernel counts CPU time in ticks: a test process that has used less than one would read 0.
  for (timespec cpu{}; clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0 && cpu.tv_sec == 0 && cpu.tv_nsec < 50'000'000;) {
  }
  Fetched metrics = Get(url + "/metrics");
  ASSERT_EQ(metrics.status, 200);
  base::Result<testsupport::PrometheusSamples> samples = testsupport::ParsePrometheusText(metrics.body);
  ASSERT_TRUE(samples) << samples.error().Text();
  // The labels appear in the order of their names, so "built" comes before "version" although it
  // was set second.
  EXPECT_EQ(samples->at(R"(varnel_build_info{built="20260101.000000",version="1.2.3"})"), 1);
  EXPECT_GT(samples->at("process_cpu_seconds_total"), 0);
  EXPECT_GT(samples->at("process_resident_memory_bytes"), 0);
  // The listener and the scrape's own connection are open besides the standard streams.
  EXPECT_GT(samples->at("process_open_fds"), 2);
  // Seconds since 1970, a moment in late 2023. A start time still counted from boot would be far
  // smaller.
  EXPECT_GT(samples->at("process_start_time_seconds"), 1.7e9);
  // At least this test's thread and the serving one.
  EXPECT_GE(samples->at("process_threads"), 2);
  EXPECT_TRUE(samples->contains("promhttp_metric_handler_requests_in_flight"));
  // The second scrape sees the first one counted.
  samples = testsupport::ParsePrometheusText(Get(url + "/metrics").body);
  ASSERT_TRUE(samples);
  // Exactly 1, not 2: a scrape is counted only after its text has been made, so the second does
  // not see itself.
  EXPECT_EQ(samples->at(R"(promhttp_metric_handler_requests_total{code="200"})"), 1);

  EXPECT_THAT(Get(url + "/debug/pprof/").body, HasSubstr("Types of profiles available"));
  Fetched heap = Get(url + "/debug/pprof/heap");
#ifdef VARNEL_NO_TCMALLOC
  EXPECT_EQ(heap.status, 501);
#else
  EXPECT_EQ(heap.status, 200);
#endif
  // No such profile exists, so this 404 comes from the subtree's own route, while "/other" below
  // gets the router's.
  EXPECT_EQ(Get(url + "/debug/pprof/goroutine").status, 404);
  EXPECT_EQ(Get(url + "/debug/pprof/trace").status, 501);
  EXPECT_EQ(Get(url + "/debug/pprof/cmdline").status, 200);
  EXPECT_EQ(Get(url + "/debug/pprof").status, 301);
  EXPECT_EQ(Get(url + "/other").status, 404);
  // One second instead of the default 30, which keeps the test short and well below curl's limit
  // of 60.
  Fetched profile = Get(url + "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(profile.status, 200);
  EXPECT_FALSE(profile.body.empty());
}

}  // namespace
}  // namespace pillar::monitoring
