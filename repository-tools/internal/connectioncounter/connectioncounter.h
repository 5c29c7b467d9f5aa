#pragma once

namespace pillar::metrics {
template <class Metric>
class FamilyCollector;
}  // namespace pillar::metrics
namespace prometheus {
class Counter;
}  // namespace prometheus

namespace repository_tools::connectioncounter {

// "tavrin_connections_total" (label "type"), registered in the process-wide registry when the program starts.
pillar::metrics::FamilyCollector<prometheus::Counter>& ConnTotal();

}  // namespace repository_tools::connectioncounter
