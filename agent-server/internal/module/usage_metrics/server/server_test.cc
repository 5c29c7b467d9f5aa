/*
 * Runs the real module on its own thread against a fake web application and checks which counts
 * reach it and which remain in the tracker. The route handler records each body and can hold its
 * answer at a gate, which lets a test change counters or cancel the run while a report is in
 * flight. Tests read `run_result_` only after joining the runner thread, since that thread writes
 * it.
 */
#include "agent-server/internal/module/usage_metrics/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/mutex.h"
#include "pillar/log/sinks.h"
#include "tests/support/fake_varnel.h"
#include "tests/support/gate.h"
#include "tests/support/module_deps.h"

namespace agent_server::module::usage_metrics::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The secret of the module dependencies' web application client.
constexpr char kVarnelSecret[] = "0123456789abcdef0123456789abcdef";
// Generous: CI runs every test at once under sanitizers.
constexpr auto kTimeout = 60s;

class UsageMetricsTest : public ::testing::Test {
 protected:
  UsageMetricsTest() {
    varnel_.Route(kUsageMetricsApiPath, [this](const testsupport::HttpRequest& req, testsupport::HttpResponseWriter& w) {
      {
        base::MutexLock lock(&mu_);
        bodies_.push_back(req.body);
        content_types_.push_back(req.Header("Content-Type"));
      }
      // Read before the gate, so a held request answers with the status in force when it arrived,
      // even if the test changes `status_` before opening the gate.
      const int status = status_.load();
      if (hold_.load()) gate_.Pass();
      w.SetStatus(status);
    });
  }
  ~UsageMetricsTest() override {
    // The gate opens first, so that no handler is still held there while the run is stopped and
    // the fixture is torn down.
    gate_.Open();
    StopRun();
  }

  void StartRun(std::chrono::nanoseconds period) {
    // Only the nanos field is set, so the period must stay below one second: 10ms becomes
    // 10,000,000.
    deps_.configuration.mutable_observability()->mutable_usage_reporting_period()->set_nanos(
        static_cast<int32_t>(period.count()));
    Factory factory;
    factory.UsageTracker = &deps_.usage;
    auto m = factory.New(deps_.ConfigFor(kModuleName, pillar::log::NewTestLogger(sink_)));
    ASSERT_TRUE(m);
    module_ = std::move(*m);
    EXPECT_EQ(module_->Name(), "usage_metrics");
    runner_ = std::jthread([this] { run_result_ = module_->Run(run_.first); });
  }
  // Runs again from the destructor after a test has already stopped the run; the `joinable` check
  // keeps the second call from joining a finished thread twice.
  void StopRun() {
    run_.second();
    if (runner_.joinable()) runner_.join();
  }

  std::vector<nlohmann::json> Reports() {
    base::MutexLock lock(&mu_);
    std::vector<nlohmann::json> out;
    for (const auto& b : bodies_) out.push_back(nlohmann::json::parse(b));
    return out;
  }
  void WaitForReports(size_t n) { ASSERT_TRUE(varnel_.Server().WaitForRequests(n, kTimeout)); }
  // Waits until an accepted report took every count away (the module subtracts once the answer is read).
  void WaitForCountsTaken() {
    // The deadline turns counts that are never taken away into a test failure instead of an
    // endless loop.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!deps_.usage.CloneUsageData().Counters.empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(5ms);
    }
  }

  testsupport::FakeVarnel varnel_{kVarnelSecret};
  // Needs the URL of `varnel_`, so it has to be declared after it; the counters below in turn need
  // `deps_`.
  testsupport::ModuleDeps deps_{varnel_.Url()};
  std::shared_ptr<pillar::log::TestSink> sink_ = std::make_shared<pillar::log::TestSink>();
  // Both counters are registered for every test, so a report without one of the names shows that a
  // zero count is left out.
  Counter& gitops_ = deps_.usage.RegisterCounter("gitops_sync_count");
  Counter& k8s_ = deps_.usage.RegisterCounter("k8s_api_proxy_request_count");
  std::atomic<int> status_{204};
  std::atomic<bool> hold_{false};
  testsupport::Gate gate_;
  base::Mutex mu_;
  std::vector<std::string> bodies_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> content_types_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<modserver::Module> module_;
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context::Background());
  // Starts as a failure, so a test expecting success passes only if `Run` really returned and
  // stored its result.
  base::Result<void> run_result_ = base::Fail("not run");
  std::jthread runner_;
};

TEST_F(UsageMetricsTest, ReportsNonZeroCountsOnlyAndTakesAwayWhatWasAccepted) {
  StartRun(10ms);
  // Periods with nothing counted send nothing: the first request carries the first count.
  std::this_thread::sleep_for(100ms);
  // The 100 ms sleep spans about ten periods, enough for an empty report to show up if the module
  // sent one.
  EXPECT_EQ(varnel_.Requests(kUsageMetricsApiPath), 0);
  for (int i = 0; i < 3; ++i) gitops_.Inc();
  WaitForReports(1);
  WaitForCountsTaken();
  auto reports = Reports();
  ASSERT_GE(reports.size(), 1u);
  EXPECT_EQ(reports[0], nlohmann::json({{"gitops_sync_count", 3}}));
  {
    base::MutexLock lock(&mu_);
    EXPECT_EQ(content_types_[0], "application/json");
  }
  StopRun();
  EXPECT_TRUE(run_result_);
  EXPECT_EQ(varnel_.JwtFailures(), 0);
  EXPECT_TRUE(deps_.tracker.captured().empty());
}

// The first report carries 1 and 2 and is refused with 500, so nothing is subtracted. One more
// `gitops_` increment while it is in flight makes the second report 2 and 2, which is accepted and
// empties the tracker.
TEST_F(UsageMetricsTest, AFailedReportKeepsTheCountsForTheNext) {
  status_ = 500;
  hold_ = true;
  gitops_.Inc();
  k8s_.Inc();
  k8s_.Inc();
  StartRun(10ms);
  // Once a handler is at the gate it has already picked up status 500, so switching to 204 below
  // affects only later requests.
  gate_.WaitRunning(1);
  // Counted while the failing report is in flight.
  gitops_.Inc();
  status_ = 204;
  // Cleared before the gate opens, so later reports skip the gate.
  hold_ = false;
  gate_.Open();
  WaitForReports(2);
  WaitForCountsTaken();
  StopRun();
  auto reports = Reports();
  // A lower bound, because the loop keeps running until the stop; the checks look only at the
  // first two reports.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0], nlohmann::json({{"gitops_sync_count", 1}, {"k8s_api_proxy_request_count", 2}}));
  EXPECT_EQ(reports[1], nlohmann::json({{"gitops_sync_count", 2}, {"k8s_api_proxy_request_count", 2}}));
  auto captured = deps_.tracker.captured();
  ASSERT_GE(captured.size(), 1u);
  EXPECT_THAT(captured[0].text, HasSubstr("Failed to send usage data"));
}

// The first report holds `gitops_` at 1. Its counter reaches 2 while the answer is held, and
// taking away the reported 1 leaves 1 for the second report, next to the new `k8s_` count.
TEST_F(UsageMetricsTest, AnIncrementDuringASuccessfulReportIsReportedNext) {
  hold_ = true;
  gitops_.Inc();
  StartRun(10ms);
  gate_.WaitRunning(1);
  k8s_.Inc();
  gitops_.Inc();
  hold_ = false;
  gate_.Open();
  WaitForReports(2);
  WaitForCountsTaken();
  StopRun();
  auto reports = Reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0], nlohmann::json({{"gitops_sync_count", 1}}));
  // Exactly what was counted meanwhile: the accepted report took away only its own counts.
  EXPECT_EQ(reports[1], nlohmann::json({{"gitops_sync_count", 1}, {"k8s_api_proxy_request_count", 1}}));
}

TEST_F(UsageMetricsTest, AReportCutShortByTheStopIsNoFailure) {
  hold_ = true;
  gitops_.Inc();
  StartRun(10ms);
  gate_.WaitRunning(1);
  // Cancels while the gate is still closed, so the join can finish only if the cancelled context
  // ends the pending request. Opening the gate first would let the report be accepted and its
  // count be taken away.
  run_.second();
  runner_.join();
  EXPECT_TRUE(run_result_);
  EXPECT_TRUE(deps_.tracker.captured().empty());
  // The cut-off report was not subtracted, so its count is still there.
  EXPECT_EQ(deps_.usage.CloneUsageData().Counters["gitops_sync_count"], 1);
  gate_.Open();
}

TEST_F(UsageMetricsTest, AZeroPeriodReportsNothing) {
  gitops_.Inc();
  StartRun(0s);
  // Joins without cancelling, which shows that `Run` returns by itself when the period is zero.
  runner_.join();
  EXPECT_TRUE(run_result_);
  EXPECT_EQ(varnel_.Requests(kUsageMetricsApiPath), 0);
}

TEST(UsageMetricsDefaultsTest, SixtySecondsUnlessSet) {
  ::varnel::agent::ostrelcfg::ConfigurationFile unset;
  ApplyDefaults(unset);
  EXPECT_EQ(unset.observability().usage_reporting_period().seconds(), 60);
  ::varnel::agent::ostrelcfg::ConfigurationFile zero;
  // Calling the mutable accessor marks the field as present with zero values, which differs from
  // the unset case above and must keep the default from being applied.
  zero.mutable_observability()->mutable_usage_reporting_period();
  ApplyDefaults(zero);
  EXPECT_EQ(zero.observability().usage_reporting_period().seconds(), 0);
  EXPECT_EQ(zero.observability().usage_reporting_period().nanos(), 0);
}

}  // namespace
}  // namespace agent_server::module::usage_metrics::server
