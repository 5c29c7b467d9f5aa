#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace agent_server::tool::cache {

// A lock that can be waited for under a context. Thread-safe.
class BetterMutex {
 public:
  BetterMutex() = default;
  BetterMutex(const BetterMutex&) = delete;
  BetterMutex& operator=(const BetterMutex&) = delete;

  // Blocks until the lock is taken (true) or `ctx` ends (false). A free lock is taken even when `ctx` has
  // already ended.
  bool Lock(const base::Context& ctx);
  // Takes the lock when it is free; never waits.
  bool TryLock();
  // Releasing a lock that is not held is a programming error: the program stops.
  void Unlock();

 private:
  base::Mutex mu_;
  base::CondVar released_;
  bool locked_ ABSL_GUARDED_BY(mu_) = false;
};

// One cached value with its expiry, behind its own lock. `Expires` and `Item` may only be used while the
// entry is locked; whoever locked it owns them until `Unlock`. Shared by the cache and the callers that
// hold it between locking and unlocking.
template <class ItemT>
class Entry {
 public:
  explicit Entry(base::Clock& clock) : clock_(clock) {}

  bool Lock(const base::Context& ctx) { return mu_.Lock(ctx); }
  bool TryLock() { return mu_.TryLock(); }
  void Unlock() { mu_.Unlock(); }

  bool IsEmptyLocked() const { return !Item.has_value(); }
  bool IsExpiredLocked(base::SteadyTime t) const { return Expires < t; }
  bool IsNeedRefreshLocked() const { return IsEmptyLocked() || IsExpiredLocked(clock_.Now()); }

  // The zero time while empty: expired at any time.
  base::SteadyTime Expires{};
  std::optional<ItemT> Item;

 private:
  BetterMutex mu_;
  base::Clock& clock_;
};

// A keyed cache of lockable entries that lets concurrent requests share one lookup per key: the first
// request that finds its entry empty or expired locks it and refreshes it, the others wait on the lock
// and then read what it stored. A lookup goes: `EvictExpiredEntries`, `GetOrCreateCacheEntry`, `Lock`,
// refresh when `IsNeedRefreshLocked` or read `Item`, `Unlock`.
//
// Thread-safe. The map lock is held only for map access and eviction, never while an entry is fetched;
// lookups of different keys never wait for each other. `clock` must outlive the cache.
template <class Key, class ItemT>
class Cache {
 public:
  using EntryType = Entry<ItemT>;

  explicit Cache(std::chrono::nanoseconds expiration_check_period, base::Clock& clock = base::Clock::Real())
      : expiration_check_period_(expiration_check_period), clock_(clock) {}

  // The entry stored under `key`, or a new empty unlocked one that is stored and returned.
  std::shared_ptr<EntryType> GetOrCreateCacheEntry(const Key& key) {
    base::MutexLock lock(&lock_);
    auto [it, inserted] = data_.try_emplace(key, nullptr);
    if (inserted) it->second = std::make_shared<EntryType>(clock_);
    return it->second;
  }

  // At most once per check period: removes every expired (or never filled) entry that nobody holds
  // locked. Never waits for an entry.
  void EvictExpiredEntries() {
    base::MutexLock lock(&lock_);
    const base::SteadyTime now = clock_.Now();
    if (now < next_expiration_check_) return;
    next_expiration_check_ = now + std::chrono::duration_cast<base::SteadyTime::duration>(expiration_check_period_);
    for (auto it = data_.begin(); it != data_.end();) {
      EntryType& entry = *it->second;
      if (!entry.TryLock()) {
        ++it;
        continue;
      }
      const bool expired = entry.IsExpiredLocked(now);
      entry.Unlock();
      it = expired ? data_.erase(it) : std::next(it);
    }
  }

  base::Clock& clock() const { return clock_; }
  size_t SizeForTest() {
    base::MutexLock lock(&lock_);
    return data_.size();
  }

 private:
  base::Mutex lock_;
  std::map<Key, std::shared_ptr<EntryType>> data_ ABSL_GUARDED_BY(lock_);
  const std::chrono::nanoseconds expiration_check_period_;
  base::SteadyTime next_expiration_check_ ABSL_GUARDED_BY(lock_){};
  base::Clock& clock_;
};

// Caches the result of a lookup per key, successes for `ttl` and failures for `error_ttl`, with at most
// one lookup per key in flight. Thread-safe. `clock` must outlive the cache.
template <class Key, class Value>
class CacheWithErr {
 public:
  using Fetch = std::function<base::Result<Value>(const base::Context& ctx)>;

  CacheWithErr(std::chrono::nanoseconds ttl, std::chrono::nanoseconds error_ttl,
               base::Clock& clock = base::Clock::Real())
      : ttl_(ttl), error_ttl_(error_ttl), cache_(std::min(ttl, error_ttl), clock) {}

  // The cached result for `key`, or what `fetch` returns when there is none or it expired. Blocks while
  // another caller fetches the same key; fails with the context's error when `ctx` ends first (that other
  // fetch goes on). A failure that comes after the caller's own context ended is returned but not
  // cached: it says nothing about the key, and serving it to every other caller for the error lifetime
  // would refuse them for no reason of their own.
  base::Result<Value> GetItem(const base::Context& ctx, const Key& key, const Fetch& fetch) {
    cache_.EvictExpiredEntries();
    auto entry = cache_.GetOrCreateCacheEntry(key);
    if (!entry->Lock(ctx)) return base::Fail(*ctx.Err());
    if (!entry->IsNeedRefreshLocked()) {
      base::Result<Value> cached = *entry->Item;
      entry->Unlock();
      return cached;
    }
    base::Result<Value> fetched = fetch(ctx);
    if (fetched || !ctx.Done()) {
      entry->Expires = cache_.clock().Now() +
                       std::chrono::duration_cast<base::SteadyTime::duration>(fetched ? ttl_ : error_ttl_);
      entry->Item = fetched;
    }
    entry->Unlock();
    return fetched;
  }

  Cache<Key, base::Result<Value>>& cache() { return cache_; }

 private:
  const std::chrono::nanoseconds ttl_;
  const std::chrono::nanoseconds error_ttl_;
  Cache<Key, base::Result<Value>> cache_;
};

}  // namespace agent_server::tool::cache
