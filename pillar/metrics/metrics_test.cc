/*
 * Exercises the all-or-nothing registration: a repeated collector, a name clash partway through a
 * list, and undoing a success. What is registered is judged by the names the registry yields, so
 * the collectors are given a series first.
 */
#include "pillar/metrics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace pillar::metrics {
namespace {

// Sorting frees the expectations from registration order.
std::vector<std::string> CollectedNames(const Registry& r) {
  std::vector<std::string> names;
  for (const auto& f : r.Collect()) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RegisterTest, SameCollectorTwiceLeavesNothing) {
  Registry registry;
  auto a = std::make_shared<GaugeVec>("a_gauge", "help");
  // Without a series the gauge would yield nothing, and the check for an empty registry would pass
  // even if it had stayed registered.
  a->Family().Add({}).Set(1);
  // The first entry registers, the second fails as the same object, and the first is then taken
  // out again.
  auto got = Register(registry, {a, a});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "registering pillar::metrics::FamilyCollector<prometheus::Gauge>: "
            "duplicate metrics collector registration attempted");
  EXPECT_TRUE(CollectedNames(registry).empty());
  // Nothing stayed registered: the collector can be registered again.
  EXPECT_TRUE(Register(registry, {a}).has_value());
  EXPECT_EQ(CollectedNames(registry), std::vector<std::string>{"a_gauge"});
}

TEST(RegisterTest, FailingHalfWayUnregistersTheEarlierOnes) {
  Registry registry;
  auto existing = std::make_shared<CounterVec>("c_total", "help");
  ASSERT_TRUE(registry.Register(existing).has_value());
  auto a = std::make_shared<GaugeVec>("a_gauge", "help");
  auto b = std::make_shared<HistogramVec>("b_seconds", "help");
  // This is a different object with the name of the existing counter, so it fails on the name and
  // not as a duplicate.
  auto clash = std::make_shared<GaugeVec>("c_total", "other");
  auto never = std::make_shared<GaugeVec>("d_gauge", "help");
  // Families without series are not collected: give each one.
  existing->Family().Add({}).Increment();
  a->Family().Add({}).Set(1);
  b->Family().Add({}, prometheus::Histogram::BucketBoundaries{1}).Observe(0.5);
  never->Family().Add({}).Set(1);
  // The lists stops at the third entry: "a_gauge" and "b_seconds" are rolled back and "d_gauge" is
  // never reached.
  auto got = Register(registry, {a, b, clash, never});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "registering pillar::metrics::FamilyCollector<prometheus::Gauge>: "
            "a collector of metric \"c_total\" is already registered");
  // The rollback covers only what this call added, so the counter registered beforehand stays.
  EXPECT_EQ(CollectedNames(registry), std::vector<std::string>{"c_total"});
}

TEST(RegisterTest, UnregisterFunctionRemovesAllAndAllowsRegisteringAgain) {
  Registry registry;
  auto a = std::make_shared<GaugeVec>("a_gauge", "help");
  auto b = std::make_shared<CounterVec>("b_total", "help");
  a->Family().Add({{"x", "1"}}).Set(3);
  b->Family().Add({}).Increment();
  auto unregister = Register(registry, {a, b});
  ASSERT_TRUE(unregister.has_value()) << unregister.error().Text();
  EXPECT_EQ(CollectedNames(registry), (std::vector<std::string>{"a_gauge", "b_total"}));
  (*unregister)();
  EXPECT_TRUE(CollectedNames(registry).empty());
  // This succeeds only if the names were released along with the collectors; a leftover name would
  // be reported as a clash.
  auto again = Register(registry, {a, b});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(CollectedNames(registry), (std::vector<std::string>{"a_gauge", "b_total"}));
}

TEST(RegistryTest, DefaultRegistryIsOneObject) { EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry()); }

}  // namespace
}  // namespace pillar::metrics
