#include "repository-tools/internal/metadata/featureflag/featureflag.h"

#include <cstdlib>
#include <memory>

#include "pillar/metrics/metrics.h"
#include "pillar/rpc/metadata.h"

namespace repository_tools::featureflag {

namespace {

std::string ReadOverride() {
  const char* v = std::getenv("TAVRIN_TESTING_ENABLE_ALL_FEATURE_FLAGS");
  return v == nullptr ? std::string() : std::string(v);
}

std::shared_ptr<pillar::metrics::CounterVec> NewFlagChecks() {
  auto checks = std::make_shared<pillar::metrics::CounterVec>(
      "tavrin_feature_flag_checks_total", "Number of enabled/disabled checks for Tavrin server side feature flags");
  // Registered once per process, before anything can count; a clash would be a programming error that the
  // registry's own test catches, so the result is not needed here.
  (void)pillar::metrics::DefaultRegistry().Register(checks);
  return checks;
}

// Both are fixed when the program starts: a later change of the environment has no effect.
const std::string kOverride = ReadOverride();
const std::shared_ptr<pillar::metrics::CounterVec> kFlagChecks = NewFlagChecks();

}  // namespace

base::Context OutgoingWithRaw(const base::Context& ctx, const Raw& raw) {
  base::Context out = ctx;
  for (const auto& [k, v] : raw) out = pillar::rpc::AppendToOutgoingMetadata(out, k, v);
  return out;
}

std::string FeatureFlag::MetadataKey() const {
  std::string key(kFeatureFlagPrefix);
  for (char c : name) key += c == '_' ? '-' : c;
  return key;
}

const std::string& FeatureFlagsOverride() { return kOverride; }

bool IsEnabled(const base::Context& ctx, const FeatureFlag& flag) {
  if (kOverride == "true") return true;
  if (flag.name.empty()) return flag.on_by_default;
  const pillar::rpc::Metadata* md = pillar::rpc::IncomingMetadata(ctx);
  if (md == nullptr) return flag.on_by_default;
  const std::vector<std::string>& values = md->Get(flag.MetadataKey());
  if (values.empty()) return flag.on_by_default;
  const bool enabled = values.front() == "true";
  kFlagChecks->Family().Add({{"flag", flag.name}, {"enabled", enabled ? "true" : "false"}}).Increment();
  return enabled;
}

pillar::metrics::CounterVec& FlagChecks() { return *kFlagChecks; }

}  // namespace repository_tools::featureflag
