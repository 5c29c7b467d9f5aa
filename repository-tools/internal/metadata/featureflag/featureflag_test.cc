#include "repository-tools/internal/metadata/featureflag/featureflag.h"

#include <gtest/gtest.h>

#include "pillar/metrics/metrics.h"
#include "pillar/rpc/metadata.h"

namespace repository_tools::featureflag {
namespace {

TEST(OutgoingWithRawTest, AddsEachEntryUnchanged) {
  base::Context base = pillar::rpc::AppendToOutgoingMetadata(base::Context::Background(), "x-kept", "1");
  base::Context ctx = OutgoingWithRaw(base, {{"tavrin-feature-go-find-license", "true"},
                                             {"tavrin-feature-exact-pagination", "false"}});
  const pillar::rpc::Metadata* md = pillar::rpc::OutgoingMetadata(ctx);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->Get("tavrin-feature-go-find-license"), std::vector<std::string>{"true"});
  EXPECT_EQ(md->Get("tavrin-feature-exact-pagination"), std::vector<std::string>{"false"});
  EXPECT_EQ(md->Get("x-kept"), std::vector<std::string>{"1"});
  EXPECT_EQ(md->size(), 3u);

  base::Context same = OutgoingWithRaw(base, {});
  EXPECT_EQ(pillar::rpc::OutgoingMetadata(same)->size(), 1u);
}

TEST(FeatureFlagTest, MetadataKeyAndStartValues) {
  EXPECT_EQ((FeatureFlag{.name = "go_find_license"}).MetadataKey(), "tavrin-feature-go-find-license");
  // ctest runs this without the variable.
  EXPECT_EQ(FeatureFlagsOverride(), "");
  FlagChecks().Family().Add({{"flag", "x"}, {"enabled", "true"}}).Increment();
  bool found = false;
  for (const auto& family : pillar::metrics::DefaultRegistry().Collect()) {
    if (family.name == "tavrin_feature_flag_checks_total") found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace repository_tools::featureflag
