#pragma once

#include <map>
#include <string>

#include "base/context.h"

namespace pillar::metrics {
template <class Metric>
class FamilyCollector;
}  // namespace pillar::metrics
namespace prometheus {
class Counter;
}  // namespace prometheus

// Feature flags of the storage service's requests, as they travel in the hooks payload and in call metadata.
namespace repository_tools::featureflag {

// Metadata keys to values, as carried by the hooks payload's "feature_flags". Keys are already in the wire
// form ("tavrin-feature-" and the flag's name with "_" turned into "-"); a flag is on when its value is "true".
using Raw = std::map<std::string, std::string>;

// A context whose outgoing call metadata also carries every entry of `raw`, keys and values unchanged.
base::Context OutgoingWithRaw(const base::Context& ctx, const Raw& raw);

// One server-side feature flag.
struct FeatureFlag {
  // Words joined by "_".
  std::string name;
  // The value when the request does not carry the flag.
  bool on_by_default = false;

  // "tavrin-feature-" followed by the name with every "_" turned into "-".
  std::string MetadataKey() const;
};

// Whether `flag` is on for the request: always when the override is "true"; otherwise the first value of the
// flag's key in the request's incoming metadata compared exactly with "true" (the check is counted in
// `FlagChecks`), or the flag's default when the request does not carry it.
bool IsEnabled(const base::Context& ctx, const FeatureFlag& flag);

// The prefix of every feature flag's metadata key.
inline constexpr std::string_view kFeatureFlagPrefix = "tavrin-feature-";

// TAVRIN_TESTING_ENABLE_ALL_FEATURE_FLAGS as it was when the program started ("" when unset); "true" turns
// every flag on.
const std::string& FeatureFlagsOverride();

// "tavrin_feature_flag_checks_total" (labels "flag", "enabled"), registered in the process-wide registry
// when the program starts.
pillar::metrics::FamilyCollector<prometheus::Counter>& FlagChecks();

}  // namespace repository_tools::featureflag
