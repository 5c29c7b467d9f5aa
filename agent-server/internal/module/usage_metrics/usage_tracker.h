#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"

// Named usage counters: modules count how often features are used, and the reporting module sends the
// counts to the web application and takes away exactly what was accepted.
namespace agent_server::module::usage_metrics {

// One counter. `Inc` is a single atomic addition: thread-safe and never blocks.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Inc() = 0;
};

// A snapshot of the counters that were not zero.
struct UsageData {
  std::map<std::string, int64_t, std::less<>> Counters;
};

// Where modules register their counters while they are built.
class UsageTrackerRegisterer {
 public:
  virtual ~UsageTrackerRegisterer() = default;
  // A new counter at zero under `name`, owned by the tracker (which must outlive its users). A name
  // registered twice is a programming error: the program stops with "counter with name <name> already
  // exists".
  virtual Counter& RegisterCounter(std::string_view name) = 0;
};

// How the reporting module reads the counters and takes away what was reported.
class UsageTrackerCollector {
 public:
  virtual ~UsageTrackerCollector() = default;
  virtual UsageData CloneUsageData() const = 0;
  // Takes each count of `data` away from its counter; increments made since the snapshot remain.
  virtual void Subtract(const UsageData& data) = 0;
};

// The process's usage counters. Thread-safe: counters are registered while the modules are built and
// then counted, read and reduced from any task without waiting on each other.
class UsageTracker final : public UsageTrackerRegisterer, public UsageTrackerCollector {
 public:
  UsageTracker() = default;
  UsageTracker(const UsageTracker&) = delete;
  UsageTracker& operator=(const UsageTracker&) = delete;

  Counter& RegisterCounter(std::string_view name) override;
  UsageData CloneUsageData() const override;
  void Subtract(const UsageData& data) override;

 private:
  class AtomicCounter final : public Counter {
   public:
    void Inc() override { n_.fetch_add(1); }
    int64_t Get() const { return n_.load(); }
    void SubtractAmount(int64_t amount) { n_.fetch_sub(amount); }

   private:
    std::atomic<int64_t> n_{0};
  };

  // The map only grows, and only before the modules run; the lock keeps a late registration safe anyway.
  // Counters live in nodes of their own, so references handed out stay valid.
  mutable base::Mutex mu_;
  std::map<std::string, std::unique_ptr<AtomicCounter>, std::less<>> counters_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent_server::module::usage_metrics
