#include "repository-tools/internal/connectioncounter/connectioncounter.h"

#include <memory>

#include "agent-server/internal/tool/metric/metric.h"

namespace repository_tools::connectioncounter {

namespace {

std::shared_ptr<agent_server::tool::metric::CounterVec> NewConnTotal() {
  auto c = std::make_shared<agent_server::tool::metric::CounterVec>(
      "tavrin_connections_total", "Total number of connections accepted by this Tavrin process");
  (void)agent_server::tool::metric::DefaultRegistry().Register(c);
  return c;
}

const std::shared_ptr<agent_server::tool::metric::CounterVec> kConnTotal = NewConnTotal();

}  // namespace

agent_server::tool::metric::CounterVec& ConnTotal() { return *kConnTotal; }

}  // namespace repository_tools::connectioncounter
