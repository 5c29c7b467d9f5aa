#include "base/timer.h"

#include <deque>
#include <map>
#include <system_error>
#include <vector>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace base {
namespace {

// One thread keeps every timer of the process; callbacks that come due run on a few runner threads, so that
// a slow callback delays no other timer. Never destroyed: contexts with deadlines can outlive `main`'s
// locals, and a process-wide service must not race static destruction.
class TimerService {
 public:
  TimerService() : thread_([this] { Loop(); }) {}

  uint64_t Add(std::chrono::steady_clock::time_point when, std::move_only_function<void()> fn) {
    uint64_t id;
    bool sooner;
    {
      MutexLock lock(&mu_);
      id = ++next_id_;
      queue_.emplace(Key{when, id}, std::move(fn));
      index_.emplace(id, when);
      // A timer due after the time the thread sleeps until is seen when it wakes: waking it now for that
      // would cost a thread's wake-up on every timer set and cancelled again before it is due, as most are.
      sooner = when < sleeps_until_;
    }
    if (sooner) changed_.SignalAll();
    return id;
  }

  bool Remove(uint64_t id) {
    MutexLock lock(&mu_);
    if (auto it = index_.find(id); it != index_.end()) {
      queue_.erase(Key{it->second, id});
      index_.erase(it);
      return true;
    }
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->first == id) {
        // Destroyed outside the lock: what it captured may cancel other timers.
        auto fn = std::move(it->second);
        due_.erase(it);
        lock.Native().unlock();
        fn = nullptr;
        return true;
      }
    }
    auto running_elsewhere = [&] {
      for (const auto& [running, runner] : running_) {
        if (running == id && runner != std::this_thread::get_id()) return true;
      }
      return false;
    };
    changed_.Wait(lock, [&] { return !running_elsewhere(); });
    return false;
  }

 private:
  struct Key {
    std::chrono::steady_clock::time_point when;
    uint64_t id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  // At most this many callbacks run at once; more wait their turn. A callback must not block, so more are
  // needed only while some misbehave.
  static constexpr int kMaxRunners = 16;
  static constexpr auto kRunnerIdle = std::chrono::seconds(30);

  void Loop() {
    SetThreadName("timer");
    MutexLock lock(&mu_);
    for (;;) {
      if (queue_.empty()) {
        sleeps_until_ = std::chrono::steady_clock::time_point::max();
        changed_.Wait(lock, [&] { return !queue_.empty(); });
        sleeps_until_ = std::chrono::steady_clock::time_point::min();
        continue;
      }
      auto when = queue_.begin()->first.when;
      if (std::chrono::steady_clock::now() < when) {
        sleeps_until_ = when;
        changed_.WaitUntil(lock, when, [&] { return queue_.empty() || queue_.begin()->first.when < when; });
        sleeps_until_ = std::chrono::steady_clock::time_point::min();
        continue;
      }
      auto node = queue_.extract(queue_.begin());
      index_.erase(node.key().id);
      due_.emplace_back(node.key().id, std::move(node.mapped()));
      // Callbacks are short, so a runner that is free works off a burst of them; another is made only
      // while every runner is inside a callback (one that misbehaves). Making one per callback queued
      // instead keeps as many runners as the largest burst ever had.
      if (available_ == 0 && runners_ < kMaxRunners) StartRunnerLocked();
      if (runners_ == 0) {
        // No runner could be made: the callback runs here rather than never.
        RunOneLocked(lock);
        continue;
      }
      runnable_.Signal();
    }
  }

  void StartRunnerLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    try {
      std::thread([this] { Runner(); }).detach();
    } catch (const std::system_error&) {
      return;
    }
    ++runners_;
    // Counted as available from the start, so that callbacks due before it runs make no more runners.
    ++available_;
  }

  void Runner() {
    SetThreadName("timer-callback");
    MutexLock lock(&mu_);
    for (;;) {
      bool woke = runnable_.WaitUntil(lock, std::chrono::steady_clock::now() + kRunnerIdle,
                                      [&] { return !due_.empty(); });
      if (!woke && runners_ > 1) break;
      if (!woke) continue;
      --available_;
      RunOneLocked(lock);
      ++available_;
    }
    --runners_;
    --available_;
  }

  void RunOneLocked(MutexLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto [id, fn] = std::move(due_.front());
    due_.pop_front();
    running_.emplace_back(id, std::this_thread::get_id());
    lock.Native().unlock();
    fn();
    fn = nullptr;
    lock.Native().lock();
    std::erase(running_, std::pair(id, std::this_thread::get_id()));
    changed_.SignalAll();
  }

  Mutex mu_;
  CondVar changed_;
  CondVar runnable_;
  std::map<Key, std::move_only_function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> index_ ABSL_GUARDED_BY(mu_);
  // Callbacks that came due, oldest first, waiting for a runner.
  std::deque<std::pair<uint64_t, std::move_only_function<void()>>> due_ ABSL_GUARDED_BY(mu_);
  // The callbacks running now and the threads that run them.
  std::vector<std::pair<uint64_t, std::thread::id>> running_ ABSL_GUARDED_BY(mu_);
  int runners_ ABSL_GUARDED_BY(mu_) = 0;
  // Runners not running a callback.
  size_t available_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  // When the thread waits for the queue to change: the time it wakes on its own (the end of time while the
  // queue is empty). The least time while it is awake, as it looks at the queue before it waits again.
  std::chrono::steady_clock::time_point sleeps_until_ ABSL_GUARDED_BY(mu_) =
      std::chrono::steady_clock::time_point::min();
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
