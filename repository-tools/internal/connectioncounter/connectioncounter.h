#pragma once

namespace agent_server::tool::metric {
template <class Metric>
class FamilyCollector;
}  // namespace agent_server::tool::metric
namespace prometheus {
class Counter;
}  // namespace prometheus

namespace repository_tools::connectioncounter {

// "tavrin_connections_total" (label "type"), registered in the process-wide registry when the program starts.
agent_server::tool::metric::FamilyCollector<prometheus::Counter>& ConnTotal();

}  // namespace repository_tools::connectioncounter
