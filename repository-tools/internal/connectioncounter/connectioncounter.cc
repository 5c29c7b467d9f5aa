/*
 * Creates the connection counter during static initialization and registers it with the default
 * metrics registry. ConnTotal hands out a reference to that single shared instance, which the
 * file-level pointer keeps alive alongside the registration.
 */
#include "repository-tools/internal/connectioncounter/connectioncounter.h"

#include <memory>

#include "pillar/metrics/metrics.h"

namespace repository_tools::connectioncounter {

namespace {

std::shared_ptr<pillar::metrics::CounterVec> NewConnTotal() {
  auto c = std::make_shared<pillar::metrics::CounterVec>(
      "tavrin_connections_total", "Total number of connections accepted by this Tavrin process");
  (void)pillar::metrics::DefaultRegistry().Register(c);
  return c;
}

const std::shared_ptr<pillar::metrics::CounterVec> kConnTotal = NewConnTotal();

}  // namespace

pillar::metrics::CounterVec& ConnTotal() { return *kConnTotal; }

}  // namespace repository_tools::connectioncounter
