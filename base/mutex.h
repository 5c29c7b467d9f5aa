#pragma once

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace base {

// Called, by a thread that had to wait for a `Mutex`, with how long it waited, right after it took the
// mutex; it must not take that mutex again. Contention profiles set it; null (the default) turns the
// measurement off, which leaves locking as cheap as a plain `std::mutex`.
using MutexContentionHook = void (*)(std::chrono::nanoseconds wait);

namespace mutex_internal {
inline std::atomic<MutexContentionHook> contention_hook{nullptr};
}  // namespace mutex_internal

inline void SetMutexContentionHook(MutexContentionHook hook) { mutex_internal::contention_hook.store(hook); }

// A `std::mutex` with the thread-safety annotations readers and reviewers go by. `std::mutex` rather than
// `absl::Mutex`: the sanitizers only understand the former with the libraries of this platform.
class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    // Off, locking is what it was plus one relaxed load: trying first costs measurably even when free.
    MutexContentionHook hook = mutex_internal::contention_hook.load(std::memory_order_relaxed);
    if (hook == nullptr) return mu_.lock();
    if (mu_.try_lock()) return;
    auto start = std::chrono::steady_clock::now();
    mu_.lock();
    hook(std::chrono::steady_clock::now() - start);
  }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }

  std::mutex& Native() { return mu_; }

 private:
  std::mutex mu_;
};

// Scoped holder of a `Mutex`.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  // Through `Mutex::Lock`, so that waiting here is measured too.
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu)
      : lock_((mu->Lock(), mu->Native()), std::adopt_lock) {}
  ~MutexLock() ABSL_UNLOCK_FUNCTION() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A condition variable over `Mutex`. Every wait has a predicate; whoever changes what the predicate reads
// holds the mutex while changing it, or a wake-up can be lost.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  template <class Pred>
  void Wait(MutexLock& lock, Pred pred) {
    cv_.wait(lock.Native(), std::move(pred));
  }
  // Returns the predicate's last value.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline, Pred pred) {
    return cv_.wait_until(lock.Native(), deadline, std::move(pred));
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A reader-writer mutex with annotations.
class ABSL_LOCKABLE RwMutex {
 public:
  RwMutex() = default;
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  void ReaderLock() ABSL_SHARED_LOCK_FUNCTION() { mu_.lock_shared(); }
  void ReaderUnlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class ABSL_SCOPED_LOCKABLE WriterLock {
 public:
  explicit WriterLock(RwMutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  RwMutex* mu_;
};

class ABSL_SCOPED_LOCKABLE ReaderLock {
 public:
  explicit ReaderLock(RwMutex* mu) ABSL_SHARED_LOCK_FUNCTION(mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderLock() ABSL_UNLOCK_FUNCTION() { mu_->ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  RwMutex* mu_;
};

}  // namespace base
