#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace pillar::metrics {

// Something that describes and yields metrics to a registry: the names it owns, and their values on demand.
// Implementations are thread-safe.
class Collector : public prometheus::Collectable {
 public:
  // The fully-qualified names of the metric families the collector yields; two collectors of one
  // registry never share one.
  virtual std::vector<std::string> Describe() const = 0;
};

// A collector of one prometheus-cpp family: `Family().Add(labels)` gives the series.
template <class Metric>
class FamilyCollector : public Collector {
 public:
  FamilyCollector(std::string name, std::string help, prometheus::Labels constant_labels = {})
      : family_(name, help, constant_labels), name_(std::move(name)) {}
  std::vector<std::string> Describe() const override { return {name_}; }
  std::vector<prometheus::MetricFamily> Collect() const override { return family_.Collect(); }
  prometheus::Family<Metric>& Family() { return family_; }

 private:
  prometheus::Family<Metric> family_;
  const std::string name_;
};

using GaugeVec = FamilyCollector<prometheus::Gauge>;
using CounterVec = FamilyCollector<prometheus::Counter>;
using HistogramVec = FamilyCollector<prometheus::Histogram>;

// The collectors whose metrics are exposed together. Thread-safe; holds its collectors until they are
// unregistered.
class Registry : public prometheus::Collectable {
 public:
  // Fails with "duplicate metrics collector registration attempted" for a collector already registered,
  // and with "a collector of metric \"x\" is already registered" when another collector yields a name
  // this one yields too.
  base::Result<void> Register(std::shared_ptr<Collector> collector);
  // Whether the collector was registered.
  bool Unregister(const Collector& collector);
  // The metrics of every registered collector.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, const Collector*, std::less<>> names_ ABSL_GUARDED_BY(mu_);
};

// The process's registry, which the observability endpoint exposes.
Registry& DefaultRegistry();

// Undoes a successful `Register`.
using UnregisterFunc = std::function<void()>;

// Registers `collectors` in order, all or nothing: when one fails, those registered before it are
// unregistered again and the call fails with "registering <type>: <registry's error>". On success the
// returned function unregisters all of them, in the same order.
base::Result<UnregisterFunc> Register(Registry& registry, std::vector<std::shared_ptr<Collector>> collectors);

}  // namespace pillar::metrics
