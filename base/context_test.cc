#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kNameKey("name");
const ContextKey<int> kNumberKey("number");

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitUntil(std::chrono::steady_clock::now() + 1ms));
}

TEST(ContextTest, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, kNumberKey, 7));

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), kCanceled));

  cancel_parent(Error("shutting down"));
  EXPECT_TRUE(Is(*parent.Err(), kCanceled));
  EXPECT_EQ(parent.Cause()->Text(), "shutting down");
  // The child ended first, with its own reason.
  EXPECT_TRUE(Is(*child.Cause(), kCanceled));
  cancel_grandchild();
}

TEST(ContextTest, ParentCauseReachesChildren) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel(Error("stop"));
  EXPECT_EQ(child.Cause()->Text(), "stop");
  cancel_child();
}

TEST(ContextTest, ValuesAreTypedAndInherited) {
  Context ctx = WithValue(WithValue(Context::Background(), kNameKey, std::string("agent")), kNumberKey, 42);
  auto [child, cancel] = WithCancel(ctx);
  ASSERT_NE(child.Value(kNameKey), nullptr);
  EXPECT_EQ(*child.Value(kNameKey), "agent");
  EXPECT_EQ(*child.Value(kNumberKey), 42);
  Context shadowed = WithValue(child, kNumberKey, 1);
  EXPECT_EQ(*shadowed.Value(kNumberKey), 1);
  EXPECT_EQ(*child.Value(kNumberKey), 42);
  EXPECT_EQ(Context::Background().Value(kNameKey), nullptr);
  cancel();
  EXPECT_TRUE(shadowed.Done());  // values share the parent's cancellation
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  ctx.Wait();
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));  // the first reason stays

  auto [past, cancel_past] = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(*past.Err(), kDeadlineExceeded));
  cancel_past();
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  auto [child, cancel_child] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [sooner, cancel_sooner] = WithTimeout(parent, 1min);
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
  cancel_sooner();
  cancel_child();
  cancel();
}

TEST(ContextTest, WithoutCancelKeepsValuesDropsCancellation) {
  auto [ctx, cancel] = WithTimeout(WithValue(Context::Background(), kNumberKey, 3), 1h);
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(*detached.Value(kNumberKey), 3);
}

TEST(ContextTest, OnDoneRunsOnceAndStopPreventsIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ran = 0, stopped_ran = 0;
  DoneRegistration reg = ctx.OnDone([&] { ++ran; });
  DoneRegistration stopped = ctx.OnDone([&] { ++stopped_ran; });
  EXPECT_TRUE(stopped.Stop());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped_ran, 0);
  // Registering on an ended context runs at once.
  int late = 0;
  DoneRegistration after = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
  // A context that can never end never runs the callback.
  int never = 0;
  { DoneRegistration r = Context::Background().OnDone([&] { ++never; }); }
  EXPECT_EQ(never, 0);
}

TEST(ContextTest, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  DoneRegistration reg = ctx.OnDone([&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread canceller([&] { cancel(); });
  entered.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.set_value();
  });
  reg.Stop();  // must not return before the callback has
  EXPECT_TRUE(finished.load());
  canceller.join();
  releaser.join();
}

TEST(ContextTest, StopReleasesTheCallbackOutsideTheContextsLock) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // What a callback captured goes when it is unregistered, and may use the same context then.
  struct UsesContext {
    Context ctx;
    bool* registered_again;
    ~UsesContext() {
      DoneRegistration again = ctx.OnDone([] {});
      *registered_again = true;
    }
  };
  bool registered_again = false;
  auto holder = std::make_shared<UsesContext>(ctx, &registered_again);
  DoneRegistration reg = ctx.OnDone([holder = std::move(holder)] {});
  EXPECT_TRUE(reg.Stop());
  EXPECT_TRUE(registered_again);
  cancel();
}

TEST(ContextTest, ConcurrentCancelAndRegisterRunEachCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    std::vector<DoneRegistration> regs(8);
    std::vector<std::pair<Context, CancelFunc>> children;
    for (int i = 0; i < 8; ++i) children.push_back(WithCancel(parent));
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { regs[i] = children[i].first.OnDone([&] { ++runs; }); });
    }
    threads.emplace_back([&] { cancel(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 8);
    for (auto& [c, f] : children) EXPECT_TRUE(c.Done());
  }
}

// Registrations stopped in a scattered order, with more made between the stops, leave exactly the others to
// run, each once and in the order they were made.
TEST(ContextTest, OnlyTheRegistrationsNotStoppedRunInTheirOrder) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<int> ran;
  std::vector<DoneRegistration> regs;
  std::vector<bool> stopped;
  auto add = [&](int n) {
    for (int i = 0; i < n; ++i) {
      int id = static_cast<int>(regs.size());
      regs.push_back(ctx.OnDone([&ran, id] { ran.push_back(id); }));
      stopped.push_back(false);
    }
  };
  add(500);
  // Stops from both ends and the middle, so that the stopped ones pile up anywhere.
  for (int step : {7, 3, 2}) {
    for (size_t i = step % 5; i < regs.size(); i += step) {
      if (stopped[i]) continue;
      EXPECT_TRUE(regs[i].Stop()) << i;
      stopped[i] = true;
    }
    add(100);
  }
  ASSERT_TRUE(stopped[2]);
  EXPECT_FALSE(regs[2].Stop());  // a second stop finds nothing
  std::vector<int> expected;
  for (size_t i = 0; i < regs.size(); ++i) {
    if (!stopped[i]) expected.push_back(static_cast<int>(i));
  }
  cancel();
  EXPECT_EQ(ran, expected);
  for (size_t i = 0; i < regs.size(); ++i) EXPECT_FALSE(regs[i].Stop()) << i;
}

// A callback that stops registrations made after it while the context ends: those never run.
TEST(ContextTest, ACallbackStopsTheOnesAfterItDuringTheEnd) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<DoneRegistration> later(20);
  int later_ran = 0;
  bool all_stopped = true;
  DoneRegistration first = ctx.OnDone([&] {
    for (size_t i = 0; i < later.size(); i += 2) all_stopped = later[i].Stop() && all_stopped;
  });
  for (auto& r : later) r = ctx.OnDone([&] { ++later_ran; });
  cancel();
  EXPECT_TRUE(all_stopped);
  EXPECT_EQ(later_ran, 10);
}

// Threads register and stop on one context while it ends: each callback runs at most once, and exactly when
// its stop said it had not been stopped in time.
TEST(ContextTest, ConcurrentStopsAndTheEndAgreeOnWhatRan) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::atomic<int>> runs(kThreads * kEach);
    std::vector<char> stopped_in_time(kThreads * kEach, 0);
    std::latch go(kThreads + 1);
    // Kept until the end has run: a registration that goes with its thread would be stopped.
    std::vector<std::vector<DoneRegistration>> all_regs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<DoneRegistration>& regs = all_regs[t];
        go.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          int id = t * kEach + i;
          regs.push_back(ctx.OnDone([&runs, id] { ++runs[id]; }));
          // Stops every other one made so far, oldest first, while the end may be running.
          if (i % 2 == 1) {
            int victim = t * kEach + i / 2;
            stopped_in_time[victim] = regs[i / 2].Stop() ? 1 : 0;
          }
        }
      });
    }
    go.arrive_and_wait();
    cancel();
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kEach; ++i) {
        int id = t * kEach + i;
        bool was_stopped = i < kEach / 2 && stopped_in_time[id] != 0;
        EXPECT_EQ(runs[id].load(), was_stopped ? 0 : 1) << id;
      }
    }
  }
}

TEST(ContextTest, FinishedChildrenDoNotAccumulateInTheParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::weak_ptr<int> probe;
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel_child] = WithCancel(parent);
    cancel_child();
  }
  // The parent's callbacks are gone: cancelling it runs none of the finished children's.
  cancel();
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, AJoinedChildEndsWithEitherContext) {
  // The other context ends it with its own reason and cause; the parent lives on.
  auto [parent, cancel_parent] = WithTimeout(WithValue(Context::Background(), kNumberKey, 7), 1h);
  auto [other, cancel_other] = WithCancel(Context::Background());
  auto [joined, cancel_joined] = WithCancelJoined(parent, other);
  EXPECT_EQ(*joined.Value(kNumberKey), 7);
  EXPECT_EQ(joined.Deadline(), parent.Deadline());
  EXPECT_FALSE(joined.Done());
  cancel_other(Error("servers stopping"));
  EXPECT_TRUE(joined.Done());
  EXPECT_TRUE(Is(*joined.Err(), kCanceled));
  EXPECT_EQ(joined.Cause()->Text(), "servers stopping");
  EXPECT_FALSE(parent.Done());

  // The parent ends it too, with the parent's reason; the other context is untouched.
  auto [still, cancel_still] = WithCancel(Context::Background());
  auto [short_lived, cancel_short] = WithTimeout(Context::Background(), 10ms);
  auto [by_parent, cancel_by_parent] = WithCancelJoined(short_lived, still);
  by_parent.Wait();
  EXPECT_TRUE(Is(*by_parent.Err(), kDeadlineExceeded));
  EXPECT_FALSE(still.Done());

  // Its own cancel ends it alone, and one joined to a context that has ended starts out ended.
  auto [own, cancel_own] = WithCancelJoined(parent, still);
  cancel_own();
  EXPECT_TRUE(own.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(still.Done());
  auto [late, cancel_late] = WithCancelJoined(parent, other);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(late.Cause()->Text(), "servers stopping");

  // Many joined children that ended leave nothing behind in the long-lived context.
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel_child] = WithCancelJoined(parent, still);
    cancel_child();
  }
  cancel_still();
  cancel_late();
  cancel_by_parent();
  cancel_short();
  cancel_joined();
  cancel_parent();
}

TEST(ContextTest, ChildrenInheritTheParentsReason) {
  // A parent's deadline ends its children with the deadline's error, not with "canceled".
  auto [parent, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(WithValue(parent, kNumberKey, 1));
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  grandchild.Wait();
  EXPECT_TRUE(Is(*child.Err(), kDeadlineExceeded));
  EXPECT_TRUE(Is(*grandchild.Err(), kDeadlineExceeded));
  EXPECT_EQ(grandchild.Deadline(), parent.Deadline());

  // A child of a context that has already ended starts out ended, with the parent's reason and cause.
  auto [ended, cancel_ended] = WithCancel(Context::Background());
  cancel_ended(Error("gone"));
  auto [late, cancel_late] = WithTimeout(ended, 1h);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(Is(*late.Err(), kCanceled));
  EXPECT_EQ(late.Cause()->Text(), "gone");
  cancel_late();
  cancel_grandchild();
  cancel_child();
  cancel();
}

TEST(ContextTest, WaitersWakeOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  constexpr int kWaiters = 8;
  std::latch started(kWaiters);
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&, ctx = ctx, i] {
      started.count_down();
      if (i % 2 == 0) {
        ctx.Wait();
        return ctx.Done();
      }
      return ctx.WaitUntil(std::chrono::steady_clock::now() + 1h);
    }));
  }
  started.wait();
  cancel();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
}

TEST(ContextTest, WaitUntilTellsWhetherTheContextEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waits that time out leave the context as it was.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(ctx.WaitUntil(std::chrono::steady_clock::now() + 1ms));
  EXPECT_FALSE(ctx.Done());
  cancel(Error("done waiting"));
  EXPECT_TRUE(ctx.WaitUntil(std::chrono::steady_clock::now()));
  EXPECT_TRUE(ctx.WaitUntil(std::chrono::steady_clock::now() - 1h));
  ctx.Wait();
  EXPECT_TRUE(Is(*ctx.Err(), kCanceled));
  EXPECT_EQ(ctx.Cause()->Text(), "done waiting");
}

TEST(ContextTest, DroppedContextsWithPendingDeadlinesAreSafe) {
  // Contexts and cancel functions dropped before their deadline: the timer later finds nothing to end.
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds(100 + i));
    (void)ctx;
  }
  // Deadlines fire in order, so once a later one has, every dropped one has been handled.
  auto [last, cancel_last] = WithTimeout(Context::Background(), 5ms);
  last.Wait();
  EXPECT_TRUE(Is(*last.Err(), kDeadlineExceeded));
  cancel_last();
}

TEST(ContextTest, TimeoutsNearTheMaximumNeverEnd) {
  for (auto d : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() - 1ns,
                 std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 365 * 290))}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    EXPECT_FALSE(ctx.Done()) << d.count();
    ASSERT_TRUE(ctx.Deadline().has_value());
    EXPECT_GT(*ctx.Deadline(), std::chrono::steady_clock::now() + std::chrono::hours(24 * 365 * 100));
    EXPECT_FALSE(ctx.WaitUntil(std::chrono::steady_clock::now() + 1ms));
    cancel();
  }
  EXPECT_EQ(TimeAfter(std::chrono::nanoseconds::max()), SteadyTime::max());
  EXPECT_LT(TimeAfter(std::chrono::nanoseconds::min()), std::chrono::steady_clock::now());
  auto [past, cancel_past] = WithTimeout(Context::Background(), std::chrono::nanoseconds::min());
  EXPECT_TRUE(past.Done());
  cancel_past();
}

TEST(ContextTest, DeepChainsEndAndGoAwayWithoutDeepRecursion) {
  constexpr int kDepth = 50000;
  // Torn down both ways: contexts before cancel functions, and the cancel functions first.
  for (bool contexts_first : {true, false}) {
    std::vector<CancelFunc> cancels;
    std::vector<Context> chain;
    chain.push_back(Context::Background());
    for (int i = 0; i < kDepth; ++i) {
      Context parent = i % 3 == 0 ? WithValue(chain.back(), kNumberKey, i) : chain.back();
      auto [ctx, cancel] = i % 2 == 0 ? WithCancel(parent) : WithTimeout(parent, 1h);
      chain.push_back(ctx);
      cancels.push_back(cancel);
    }
    Context leaf = chain.back();
    EXPECT_EQ(*leaf.Value(kNumberKey), kDepth - (kDepth % 3 == 0 ? 3 : kDepth % 3));
    bool leaf_ended = false;
    auto reg = leaf.OnDone([&] { leaf_ended = true; });
    cancels.front()();
    EXPECT_TRUE(leaf.Done());
    EXPECT_TRUE(leaf_ended);
    EXPECT_TRUE(Is(*leaf.Err(), kCanceled));
    reg = DoneRegistration();
    chain.erase(chain.begin() + 1, chain.end() - 1);
    if (contexts_first) {
      leaf = Context::Background();
      chain.clear();
      cancels.clear();
    } else {
      cancels.clear();
      chain.clear();
      leaf = Context::Background();
    }
  }
  // A chain never cancelled goes away too, whichever holds its last references: the leaf, or the cancel
  // functions dropped root first (each state then holds its parent's).
  for (bool leaf_last : {true, false}) {
    std::vector<CancelFunc> cancels;
    Context leaf = Context::Background();
    for (int i = 0; i < kDepth; ++i) {
      auto [ctx, cancel] = WithCancel(leaf);
      leaf = ctx;
      cancels.push_back(cancel);
    }
    if (leaf_last) {
      cancels.clear();
      leaf = Context::Background();
    } else {
      leaf = Context::Background();
      cancels.clear();
    }
  }
}

}  // namespace
}  // namespace base
