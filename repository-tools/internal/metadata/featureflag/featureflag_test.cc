/*
 * Checks how flags are written to outgoing metadata, how IsEnabled reads them from incoming
 * metadata, and when a check is counted. Incoming builds a request context and Checks reads the
 * process-wide counter, whose totals carry over between tests. The override is fixed at program
 * start, so the tests read it to know which results to expect.
 */
#include "repository-tools/internal/metadata/featureflag/featureflag.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "pillar/metrics/metrics.h"
#include "pillar/rpc/metadata.h"

namespace repository_tools::featureflag {
namespace {

TEST(OutgoingWithRawTest, AddsEachEntryUnchanged) {
  // This entry is there before the call, so the total of three below means one kept and two added.
  base::Context base = pillar::rpc::AppendToOutgoingMetadata(base::Context::Background(), "x-kept", "1");
  base::Context ctx = OutgoingWithRaw(base, {{"tavrin-feature-go-find-license", "true"},
                                             {"tavrin-feature-exact-pagination", "false"}});
  const pillar::rpc::Metadata* md = pillar::rpc::OutgoingMetadata(ctx);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->Get("tavrin-feature-go-find-license"), std::vector<std::string>{"true"});
  EXPECT_EQ(md->Get("tavrin-feature-exact-pagination"), std::vector<std::string>{"false"});
  EXPECT_EQ(md->Get("x-kept"), std::vector<std::string>{"1"});
  EXPECT_EQ(md->size(), 3u);

  // An empty map must leave the context's metadata as it was, with x-kept as its single entry.
  base::Context same = OutgoingWithRaw(base, {});
  EXPECT_EQ(pillar::rpc::OutgoingMetadata(same)->size(), 1u);
}

TEST(FeatureFlagTest, MetadataKeyAndStartValues) {
  EXPECT_EQ((FeatureFlag{.name = "go_find_license"}).MetadataKey(), "tavrin-feature-go-find-license");
  // ctest runs this without the variable.
  EXPECT_EQ(FeatureFlagsOverride(), "");
  // Counting once gives the family a metric to report when the registry is collected. The flag
  // name "x" keeps it apart from the totals other tests read.
  FlagChecks().Family().Add({{"flag", "x"}, {"enabled", "true"}}).Increment();
  bool found = false;
  for (const auto& family : pillar::metrics::DefaultRegistry().Collect()) {
    if (family.name == "tavrin_feature_flag_checks_total") found = true;
  }
  EXPECT_TRUE(found);
}

// The checks of `flag` counted with "enabled" = `enabled`.
double Checks(const std::string& flag, const std::string& enabled) {
  double n = 0;
  for (const auto& family : FlagChecks().Collect()) {
    for (const auto& m : family.metric) {
      std::string f, e;
      // The label's name decides where its value goes, so the order of the labels does not matter.
      for (const auto& l : m.label) (l.name == "flag" ? f : e) = l.value;
      if (f == flag && e == enabled) n += m.counter.value;
    }
  }
  return n;
}

base::Context Incoming(const std::vector<std::pair<std::string, std::string>>& entries) {
  pillar::rpc::Metadata md;
  // Append keeps repeated keys, which the row with two values for one flag depends on.
  for (const auto& [k, v] : entries) md.Append(k, v);
  return pillar::rpc::WithIncomingMetadata(base::Context::Background(), std::move(md));
}

TEST(IsEnabledTest, FollowsTheRequestAndCountsWhatItFinds) {
  // With the override at "true", IsEnabled would return before it reads metadata or counts, and
  // most rows would fail for that reason alone.
  ASSERT_EQ(FeatureFlagsOverride(), "") << "ctest runs this without the override";
  const FeatureFlag off{.name = "exact_pagination"};
  const FeatureFlag on{.name = "go_find_license", .on_by_default = true};
  struct Case {
    std::string name;
    base::Context ctx;
    FeatureFlag flag;
    bool want;
    // The "enabled" label counted once, or empty when the check is not counted.
    std::string counted;
  };
  // A check counts only when the flag's key is found. In the last row MetadataKey looks for
  // "tavrin-feature-exact-pagination", misses the key with the underscore, and returns the default
  // without counting.
  const Case cases[] = {
      {"no metadata", base::Context::Background(), off, false, ""},
      {"no metadata, on by default", base::Context::Background(), on, true, ""},
      {"other keys only", Incoming({{"tavrin-feature-other", "true"}}), on, true, ""},
      {"true", Incoming({{"tavrin-feature-exact-pagination", "true"}}), off, true, "true"},
      {"false against the default", Incoming({{"tavrin-feature-go-find-license", "false"}}), on, false, "false"},
      {"compared exactly", Incoming({{"tavrin-feature-exact-pagination", "TRUE"}}), off, false, "false"},
      {"one is not true", Incoming({{"tavrin-feature-exact-pagination", "1"}}), off, false, "false"},
      {"the first value decides",
       Incoming({{"tavrin-feature-exact-pagination", "false"}, {"tavrin-feature-exact-pagination", "true"}}), off,
       false, "false"},
      // The key must already be in the wire form.
      {"underscores are not the wire form", Incoming({{"tavrin-feature-exact_pagination", "true"}}), off, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows share a flag and the counter is never reset, so each row compares differences.
    // Reading both labels also shows that the other one did not move.
    const double true_before = Checks(c.flag.name, "true");
    const double false_before = Checks(c.flag.name, "false");
    EXPECT_EQ(IsEnabled(c.ctx, c.flag), c.want);
    EXPECT_EQ(Checks(c.flag.name, "true") - true_before, c.counted == "true" ? 1 : 0);
    EXPECT_EQ(Checks(c.flag.name, "false") - false_before, c.counted == "false" ? 1 : 0);
  }
}

// The override is read once, when the program starts: ctest runs this test without the variable and again
// with it set to "true".
TEST(FeatureFlagOverrideTest, TurnsEveryFlagOnWhenSetAtStart) {
  const bool at_start = FeatureFlagsOverride() == "true";
  // A change after the start has no effect.
  ASSERT_EQ(::setenv("TAVRIN_TESTING_ENABLE_ALL_FEATURE_FLAGS", at_start ? "false" : "true", 1), 0);
  // Off by default, so only the override can turn it on here. No other test uses this name, so its
  // total can be compared with 0 or 1 directly.
  const FeatureFlag flag{.name = "override_probe"};
  // The request says "false". Without the override that is the answer and it counts once; with it
  // the answer is true and the request is not consulted.
  EXPECT_EQ(IsEnabled(Incoming({{"tavrin-feature-override-probe", "false"}}), flag), at_start);
  // Without the override this takes the default and adds no count, as there is no metadata, so the
  // total below stays at one.
  EXPECT_EQ(IsEnabled(base::Context::Background(), flag), at_start);
  // The override answers without counting.
  EXPECT_EQ(Checks("override_probe", "false"), at_start ? 0 : 1);
}

}  // namespace
}  // namespace repository_tools::featureflag
