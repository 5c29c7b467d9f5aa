/*
 * Exercises the cycle of counting, taking a snapshot and subtracting it, first step by step on one
 * thread and then with eight threads counting while another reports. The last test covers a name
 * registered twice, which ends the process.
 */
#include "agent-server/internal/module/usage_metrics/usage_tracker.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace agent_server::module::usage_metrics {
namespace {

using Counts = std::map<std::string, int64_t, std::less<>>;

TEST(UsageTrackerTest, SnapshotLeavesOutZeroCounters) {
  UsageTracker tracker;
  Counter& syncs = tracker.RegisterCounter("gitops_sync_count");
  tracker.RegisterCounter("k8s_api_proxy_request_count");
  EXPECT_TRUE(tracker.CloneUsageData().Counters.empty());

  syncs.Inc();
  syncs.Inc();
  EXPECT_EQ(tracker.CloneUsageData().Counters, (Counts{{"gitops_sync_count", 2}}));
}

TEST(UsageTrackerTest, IncrementsAfterTheSnapshotSurviveTheSubtraction) {
  UsageTracker tracker;
  Counter& requests = tracker.RegisterCounter("k8s_api_proxy_request_count");
  for (int i = 0; i < 3; ++i) requests.Inc();
  UsageData reported = tracker.CloneUsageData();
  // Falls between the snapshot of 3 and its subtraction: 4 - 3 leaves the 1 expected below.
  requests.Inc();
  tracker.Subtract(reported);
  EXPECT_EQ(tracker.CloneUsageData().Counters, (Counts{{"k8s_api_proxy_request_count", 1}}));
  tracker.Subtract(tracker.CloneUsageData());
  EXPECT_TRUE(tracker.CloneUsageData().Counters.empty());
}

TEST(UsageTrackerTest, ConcurrentIncrementsAndReportsLoseNothing) {
  UsageTracker tracker;
  Counter& counter = tracker.RegisterCounter("gitops_sync_count");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  // One place more than the counting threads, for the reporting one: all nine are released
  // together, so counting and reporting can overlap.
  std::latch start(kThreads + 1);
  // Needs no atomic: the reporting thread alone changes it, and the test reads it after that
  // thread has been joined.
  int64_t reported = 0;
  {
    // The threads join when this vector is destroyed at the end of the block; what they capture is
    // declared outside it and so outlives them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) counter.Inc();
      });
    }
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        UsageData snapshot = tracker.CloneUsageData();
        for (const auto& [name, n] : snapshot.Counters) reported += n;
        tracker.Subtract(snapshot);
      }
    });
  }
  UsageData rest = tracker.CloneUsageData();
  // A counter back at zero is absent from the snapshot, where `at` would throw.
  int64_t remaining = rest.Counters.empty() ? 0 : rest.Counters.at("gitops_sync_count");
  // 8 * 5000 = 40,000: each increment was either reported or is still in the counter.
  EXPECT_EQ(reported + remaining, int64_t{kThreads} * kPerThread);
}

TEST(UsageTrackerDeathTest, RegisteringANameTwiceStopsTheProgram) {
  EXPECT_DEATH(
      {
        UsageTracker tracker;
        tracker.RegisterCounter("gitops_sync_count");
        tracker.RegisterCounter("gitops_sync_count");
      },
      "counter with name gitops_sync_count already exists");
}

}  // namespace
}  // namespace agent_server::module::usage_metrics
