#include "base/timer.h"

#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"

namespace base {
namespace {

// One thread for every timer of the process. Never destroyed: contexts with deadlines can outlive `main`'s
// locals, and a process-wide service must not race static destruction.
class TimerService {
 public:
  TimerService() : thread_([this] { Loop(); }) {}

  uint64_t Add(std::chrono::steady_clock::time_point when, std::move_only_function<void()> fn) {
    uint64_t id;
    bool earliest;
    {
      MutexLock lock(&mu_);
      id = ++next_id_;
      auto it = queue_.emplace(Key{when, id}, std::move(fn)).first;
      index_.emplace(id, when);
      earliest = it == queue_.begin();
    }
    if (earliest) changed_.Signal();
    return id;
  }

  bool Remove(uint64_t id) {
    MutexLock lock(&mu_);
    if (auto it = index_.find(id); it != index_.end()) {
      queue_.erase(Key{it->second, id});
      index_.erase(it);
      return true;
    }
    if (running_ == id && std::this_thread::get_id() != thread_.get_id()) {
      changed_.Wait(lock, [&] { return running_ != id; });
    }
    return false;
  }

 private:
  struct Key {
    std::chrono::steady_clock::time_point when;
    uint64_t id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  void Loop() {
    MutexLock lock(&mu_);
    for (;;) {
      if (queue_.empty()) {
        changed_.Wait(lock, [&] { return !queue_.empty(); });
        continue;
      }
      auto when = queue_.begin()->first.when;
      if (std::chrono::steady_clock::now() < when) {
        changed_.WaitUntil(lock, when, [&] { return queue_.empty() || queue_.begin()->first.when < when; });
        continue;
      }
      auto node = queue_.extract(queue_.begin());
      index_.erase(node.key().id);
      running_ = node.key().id;
      lock.Native().unlock();
      node.mapped()();
      lock.Native().lock();
      running_ = 0;
      changed_.SignalAll();
    }
  }

  Mutex mu_;
  CondVar changed_;
  std::map<Key, std::move_only_function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> index_ ABSL_GUARDED_BY(mu_);
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t running_ ABSL_GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

TimerService& Service() {
  static auto& service = *new TimerService();
  return service;
}

}  // namespace

TimerHandle::~TimerHandle() { Cancel(); }

TimerHandle::TimerHandle(TimerHandle&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
  if (this != &other) {
    Cancel();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool TimerHandle::Cancel() {
  if (id_ == 0) return false;
  return Service().Remove(std::exchange(id_, 0));
}

TimerHandle ScheduleAt(std::chrono::steady_clock::time_point when, std::move_only_function<void()> fn) {
  return TimerHandle(Service().Add(when, std::move(fn)));
}

}  // namespace base
