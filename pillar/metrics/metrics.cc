/*
 * Keeps the collectors whose metrics are gathered together, and registers groups of them all or
 * nothing. A Registry holds the collectors in registration order plus an index from each metric
 * name to its owner, and both change together under one mutex. Describe and Collect of the
 * collectors are called outside that mutex. The free Register undoes its own work through
 * Unregister, both on failure and in the function it returns.
 */
#include "pillar/metrics/metrics.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "base/strings.h"

namespace pillar::metrics {

namespace {

std::string TypeName(const Collector& c) {
  // Collector is polymorphic, so typeid on the reference names the concrete class, not the base.
  const char* mangled = typeid(c).name();
  int status = 0;
  // With a null buffer the demangler allocates its result with malloc, hence the free below. If it
  // fails, the mangled name is used.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

}  // namespace

base::Result<void> Registry::Register(std::shared_ptr<Collector> collector) {
  const std::vector<std::string> names = collector->Describe();
  base::MutexLock lock(&mu_);
  for (const auto& c : collectors_) {
    if (c.get() == collector.get()) return base::Fail("duplicate metrics collector registration attempted");
  }
  // Every check comes before the first change, so a failed registration leaves the registry as it
  // was.
  for (const std::string& name : names) {
    if (names_.contains(name))
      return base::Fail("a collector of metric " + base::Quote(name) + " is already registered");
  }
  for (const std::string& name : names) names_[name] = collector.get();
  collectors_.push_back(std::move(collector));
  return base::Ok();
}

bool Registry::Unregister(const Collector& collector) {
  std::shared_ptr<Collector> removed;
  {
    base::MutexLock lock(&mu_);
    for (auto it = collectors_.begin(); it != collectors_.end(); ++it) {
      if (it->get() != &collector) continue;
      removed = std::move(*it);
      collectors_.erase(it);
      break;
    }
    if (removed == nullptr) return false;
    // Names are removed by owner rather than by asking Describe again, so nothing depends on it
    // giving the same answer twice.
    std::erase_if(names_, [&](const auto& entry) { return entry.second == &collector; });
  }
  return true;  // `removed` is released outside the lock: its destructor is not ours to run under it
}

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    base::MutexLock lock(&mu_);
    // The copied pointers keep each collector alive during the gathering, even if another thread
    // unregisters it meanwhile.
    collectors = collectors_;
  }
  std::vector<prometheus::MetricFamily> out;
  for (const auto& c : collectors) {
    auto families = c->Collect();
    out.insert(out.end(), std::make_move_iterator(families.begin()), std::make_move_iterator(families.end()));
  }
  return out;
}

Registry& DefaultRegistry() {
  static auto& registry = *new Registry();
  return registry;
}

base::Result<UnregisterFunc> Register(Registry& registry, std::vector<std::shared_ptr<Collector>> collectors) {
  std::vector<std::shared_ptr<Collector>> registered;
  for (const auto& c : collectors) {
    if (auto r = registry.Register(c); !r) {
      for (const auto& done : registered) registry.Unregister(*done);
      return base::Fail(base::Wrap(r.error(), "registering " + TypeName(*c)));
    }
    registered.push_back(c);
  }
  // The registry is captured by reference and must outlive this function; the collectors are kept
  // alive by it.
  return UnregisterFunc([&registry, registered = std::move(registered)] {
    for (const auto& c : registered) registry.Unregister(*c);
  });
}

}  // namespace pillar::metrics
