/*
 * Checks how lookups are shared, timed and evicted, and how the underlying lock behaves under a
 * context. The threaded cache tests hold a fetch open with latches and promises, so that other
 * callers meet a locked entry; the lifetime and eviction tests step a FakeClock instead of
 * sleeping. Tests on Cache itself lock, fill and unlock entries by hand, the steps that GetItem
 * otherwise performs.
 */
#include "agent-server/internal/tool/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "agent-server/internal/tool/errz/errz.h"

namespace agent_server::tool::cache {
namespace {

using namespace std::chrono_literals;

TEST(CacheWithErrTest, ConcurrentCallersShareOneLookup) {
  constexpr int kCallers = 16;
  CacheWithErr<std::string, std::string> c(1min, 10s);
  std::atomic<int> lookups{0};
  std::latch started(kCallers);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::future<base::Result<std::string>>> results;
  for (int i = 0; i < kCallers; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      started.count_down();
      return c.GetItem(base::Context::Background(), "agent-token", [&](const base::Context&) -> base::Result<std::string> {
        ++lookups;
        // The fetch runs with the entry locked, so blocking here makes callers that arrive
        // meanwhile queue on that lock.
        released.wait();
        return std::string("agent 42");
      });
    }));
  }
  // The latch shows only that the threads have started, not that they wait on the entry. A caller
  // that comes after the fetch has ended reads the stored value, so the count is 1 either way.
  started.wait();
  release.set_value();
  for (auto& r : results) {
    auto v = r.get();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "agent 42");
  }
  EXPECT_EQ(lookups.load(), 1);
}

TEST(CacheWithErrTest, DifferentKeysDoNotWaitForEachOther) {
  CacheWithErr<int, int> c(1min, 1min);
  std::latch a_fetching(1);
  std::promise<void> release_a;
  auto a = std::async(std::launch::async, [&] {
    return c.GetItem(base::Context::Background(), 1, [&](const base::Context&) -> base::Result<int> {
      a_fetching.count_down();
      release_a.get_future().wait();
      return 1;
    });
  });
  a_fetching.wait();
  // Key 1 is still being fetched and is released only after this call returns. If the two keys
  // shared a lock, the test would hang here rather than fail an expectation.
  auto b = c.GetItem(base::Context::Background(), 2, [](const base::Context&) -> base::Result<int> { return 2; });
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, 2);
  release_a.set_value();
  EXPECT_EQ(*a.get(), 1);
}

TEST(CacheWithErrTest, SeparateLifetimesForResultsAndFailures) {
  // Declared before the cache, which keeps a reference to it and so must be destroyed first.
  base::FakeClock clock;
  CacheWithErr<std::string, int> c(60s, 10s, clock);
  int lookups = 0;
  std::vector<base::Result<int>> answers = {base::Fail("web application unavailable"), 7, 8};
  // The index is clamped to the last answer, so a surplus lookup shows up in the count instead of
  // reading past the vector.
  auto fetch = [&](const base::Context&) { return answers[std::min<size_t>(lookups++, answers.size() - 1)]; };
  struct Step {
    std::chrono::seconds advance;
    int want_lookups;
    std::optional<int> want_value;  // none: the failure
  };
  // Counted from the start, the steps fall at 0, 9, 11, 70 and 72 seconds. The failure expires at
  // 10, so 11 fetches 7, which expires at 71; 70 still serves it and 72 fetches 8.
  const Step kSteps[] = {
      {0s, 1, std::nullopt},   // the failure is fetched
      {9s, 1, std::nullopt},   // and served within its lifetime
      {2s, 2, 7},              // then fetched again
      {59s, 2, 7},             // the result is served within its lifetime
      {2s, 3, 8},              // and refreshed after it
  };
  for (const Step& s : kSteps) {
    clock.Advance(s.advance);
    auto r = c.GetItem(base::Context::Background(), "k", fetch);
    EXPECT_EQ(lookups, s.want_lookups);
    if (s.want_value) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *s.want_value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "web application unavailable");
    }
  }
}

TEST(CacheWithErrTest, WaiterWhoseContextEndsGivesUpWhileTheRefreshGoesOn) {
  CacheWithErr<std::string, int> c(1min, 1min);
  std::latch fetching(1);
  std::promise<void> release;
  auto first = std::async(std::launch::async, [&] {
    return c.GetItem(base::Context::Background(), "k", [&](const base::Context&) -> base::Result<int> {
      fetching.count_down();
      release.get_future().wait();
      return 5;
    });
  });
  // The first caller must own the entry before the waiter starts; otherwise the waiter could take
  // the free lock and store its own -1.
  fetching.wait();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] {
    return c.GetItem(ctx, "k", [](const base::Context&) -> base::Result<int> { return -1; });
  });
  // The order of this call and the waiter's Lock does not matter: the entry stays locked until
  // release is set, so the waiter gives up whether its context ends before or during the wait.
  cancel();
  auto w = waiter.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(base::Is(w.error(), base::kCanceled));
  release.set_value();
  EXPECT_EQ(*first.get(), 5);
  auto later = c.GetItem(base::Context::Background(), "k", [](const base::Context&) -> base::Result<int> { return -1; });
  EXPECT_EQ(*later, 5) << "the refresh completed and was stored";
}

TEST(CacheWithErrTest, CallersOwnCancellationIsNotCached) {
  struct Case {
    std::string_view name;
    bool cancel_caller;
    base::Error fetch_error;
    bool want_cached;
  };
  // What decides is the state of the caller's context, not the kind of error: the second and third
  // rows fail with the same deadline error, but only the one whose context is still live is
  // cached.
  const Case kCases[] = {
      {"caller_cancelled", true, base::Wrap(base::kCanceled, "agent info"), false},
      {"caller_deadline", true, base::Wrap(base::kDeadlineExceeded, "agent info"), false},
      {"own_timeout_of_the_lookup", false, base::Wrap(base::kDeadlineExceeded, "agent info"), true},
      {"plain_failure", false, base::Error("503"), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    CacheWithErr<std::string, int> cache(1min, 1min, clock);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    int lookups = 0;
    auto failed = cache.GetItem(ctx, "k", [&](const base::Context&) -> base::Result<int> {
      ++lookups;
      // Cancelling inside the fetch ends the context after the entry was locked and before GetItem
      // checks it to decide on storing.
      if (c.cancel_caller) cancel();
      return base::Fail(c.fetch_error);
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().SameAs(c.fetch_error));
    // This holds for three of the four rows, one of them cached, so the error alone could not tell
    // GetItem what to store.
    EXPECT_EQ(errz::ContextDone(failed.error()), c.name != "plain_failure");

    auto next = cache.GetItem(base::Context::Background(), "k", [&](const base::Context&) -> base::Result<int> {
      ++lookups;
      return 9;
    });
    if (c.want_cached) {
      EXPECT_EQ(lookups, 1);
      ASSERT_FALSE(next.has_value());
      EXPECT_TRUE(next.error().SameAs(c.fetch_error));
    } else {
      EXPECT_EQ(lookups, 2) << "the next caller looks up afresh";
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(*next, 9);
    }
  }
}

TEST(CacheTest, AbandonedRefreshLeavesAnEmptyEntryThatEvictionRemoves) {
  base::FakeClock clock;
  Cache<std::string, int> c(10s, clock);
  auto e = c.GetOrCreateCacheEntry("k");
  ASSERT_TRUE(e->Lock(base::Context::Background()));
  EXPECT_TRUE(e->IsEmptyLocked());
  EXPECT_TRUE(e->IsNeedRefreshLocked());
  e->Unlock();
  EXPECT_EQ(c.SizeForTest(), 1u);
  // The entry was never filled, so its expiry is still the zero time, which the clock has passed.
  // The first pass is due at once because the next check time also starts at zero.
  c.EvictExpiredEntries();
  EXPECT_EQ(c.SizeForTest(), 0u);
}

TEST(CacheTest, EvictionRunsOncePerPeriodAndSkipsLockedEntries) {
  base::FakeClock clock;
  Cache<std::string, int> c(10s, clock);
  auto fill = [&](const std::string& key, std::chrono::seconds lifetime) {
    auto e = c.GetOrCreateCacheEntry(key);
    EXPECT_TRUE(e->Lock(base::Context::Background()));
    e->Item = 1;
    e->Expires = clock.Now() + lifetime;
    e->Unlock();
  };
  fill("short", 5s);
  fill("long", 100s);
  fill("held", 1s);
  c.EvictExpiredEntries();  // the first call runs a pass: nothing has expired yet
  EXPECT_EQ(c.SizeForTest(), 3u);

  clock.Advance(6s);
  c.EvictExpiredEntries();  // within the period: nothing happens
  EXPECT_EQ(c.SizeForTest(), 3u);

  // The clock is now 11 seconds on, past the check due at 10. "short" expired at 5 and "held" at
  // 1, so the lock alone keeps "held" in the map; the next pass is due at 21.
  clock.Advance(5s);
  auto held = c.GetOrCreateCacheEntry("held");
  ASSERT_TRUE(held->TryLock());
  c.EvictExpiredEntries();
  EXPECT_EQ(c.SizeForTest(), 2u) << "\"short\" is gone, \"held\" is skipped while locked";
  held->Unlock();
  c.EvictExpiredEntries();  // same period again: still skipped
  EXPECT_EQ(c.SizeForTest(), 2u);
  // At 21 seconds the pass is due again, since only a time before the check is turned away. "held"
  // is now unlocked and goes; "long" lasts until 100.
  clock.Advance(10s);
  c.EvictExpiredEntries();
  EXPECT_EQ(c.SizeForTest(), 1u);
}

TEST(CacheTest, EvictedEntryStillServesItsHolder) {
  base::FakeClock clock;
  Cache<std::string, int> c(1s, clock);
  // This shared pointer keeps the entry alive after the map drops it, so locking and filling it
  // below stays valid.
  auto held = c.GetOrCreateCacheEntry("k");
  c.EvictExpiredEntries();  // removes the empty, unlocked entry
  ASSERT_TRUE(held->Lock(base::Context::Background()));
  held->Item = 3;
  held->Expires = clock.Now() + 1h;
  held->Unlock();
  auto fresh = c.GetOrCreateCacheEntry("k");
  // Both entries are alive here, so differing addresses prove that the map made a new one.
  EXPECT_NE(fresh.get(), held.get());
  ASSERT_TRUE(fresh->Lock(base::Context::Background()));
  EXPECT_TRUE(fresh->IsEmptyLocked()) << "what the holder stored is not found by later lookups";
  fresh->Unlock();
}

TEST(BetterMutexTest, LockUnderContext) {
  BetterMutex m;
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Lock looks at the flag before the context's state, so an ended context matters only when the
  // lock is held, as in the third call.
  EXPECT_TRUE(m.Lock(ended)) << "a free lock is taken";
  EXPECT_FALSE(m.TryLock());
  EXPECT_FALSE(m.Lock(ended));

  auto [ctx, cancel2] = base::WithCancel(base::Context::Background());
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] { return m.Lock(ctx); });
  // A timeout means the waiter has not obtained the lock; a thread that is slow to start gives the
  // same result, so delay cannot fail this check.
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  m.Unlock();
  EXPECT_TRUE(waiter.get());
  // The waiter's thread took the lock and this one releases it: the mutex records only that it is
  // held, not by whom.
  m.Unlock();
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
  cancel2();
}

TEST(BetterMutexTest, UnlockingAnUnlockedMutexStopsTheProgram) {
  // The statement runs in a child process, so the abort does not end the test run, and the text is
  // matched against what the child wrote to stderr.
  EXPECT_DEATH(
      {
        BetterMutex m;
        m.Unlock();
      },
      "unlock of unlocked mutex");
}

}  // namespace
}  // namespace agent_server::tool::cache
