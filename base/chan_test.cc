/*
 * Exercises channels and `Select` with real threads: handing over values, blocking on a full
 * buffer, closing, ending contexts and fairness between cases. Blocking calls mostly run in helper
 * tasks whose futures are awaited with a time limit, so a missed wake-up shows as a failed
 * assertion. Few tests can tell when a helper has really blocked, so their expectations hold
 * whichever side gets there first. The stress tests send distinct numbers and compare the sorted
 * result, which reveals both losses and duplicates.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks.h"
#include "base/threads_for_test.h"
#include "base/timer.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, UnbufferedSendWaitsForAReceiver) {
  Chan<int> ch;
  // Nobody receives: the send cannot complete, and nothing is left behind in the channel.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // With no receiver the send queues a pointer to its own stack entry in `senders_` and waits
  // there until the deadline.
  auto sent = ch.Send(ctx, 1);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(Is(sent.error(), kDeadlineExceeded));
  // The failed send must have removed its entry; otherwise `TryRecv` would take the value through
  // a pointer into a call that has returned.
  EXPECT_FALSE(ch.TryRecv().has_value());
  EXPECT_EQ(ch.Len(), 0u);
  cancel();

  // With a receiver, the sender returns once the value was taken.
  auto sender = AsyncForTest([&] { return ch.Send(Context::Background(), 42); });
  // Works in either order: `Recv` finds the sender already queued, or waits and is woken when the
  // sender queues itself.
  auto got = ch.Recv(Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 42);
  ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sender.get().has_value());
}

TEST(ChanTest, BufferedSendBlocksOnlyWhenFull) {
  Chan<std::string> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  ASSERT_TRUE(ch.Send(Context::Background(), "a").has_value());
  ASSERT_TRUE(ch.Send(Context::Background(), "b").has_value());
  EXPECT_EQ(ch.Len(), 2u);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // Both slots are taken, so this send waits among the blocked senders. "x" must not turn up in
  // the values received below.
  auto full = ch.Send(ctx, "x");
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(Is(full.error(), kDeadlineExceeded));
  cancel();

  // A sender blocked on the full buffer moves in behind the queued values once one is taken.
  auto sender = AsyncForTest([&] { return ch.Send(Context::Background(), "c"); });
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    // If the sender is already blocked, the first receive moves "c" into the freed slot; if it
    // starts later, it finds room itself. The third receive waits for it if need be, so the order
    // is the same.
    auto v = ch.Recv(Context::Background());
    ASSERT_TRUE(v.has_value());
    got.push_back(*v);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sender.get().has_value());
}

TEST(ChanTest, CloseDrainsThenReportsClosed) {
  Chan<int> ch(3);
  ASSERT_TRUE(ch.Send(Context::Background(), 1).has_value());
  ASSERT_TRUE(ch.Send(Context::Background(), 2).has_value());
  ch.Close();
  // The second call returns early, as closing is idempotent.
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  auto late = ch.Send(Context::Background(), 3);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), kChanClosed));
  // `Recv` looks for a value before it looks at the closed flag, which is why the two queued
  // values still come out.
  EXPECT_EQ(ch.Recv(Context::Background()).value(), 1);
  EXPECT_EQ(ch.Recv(Context::Background()).value(), 2);
  // Asked twice because the closed state is lasting: one receiver seeing it does not use it up.
  for (int i = 0; i < 2; ++i) {
    auto end = ch.Recv(Context::Background());
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(Is(end.error(), kChanClosed));
    EXPECT_EQ(end.error().Text(), "channel closed");
  }
}

TEST(ChanTest, CloseWakesBlockedReceiversAndSenders) {
  for (size_t capacity : {0u, 1u}) {
    SCOPED_TRACE(capacity);
    Chan<int> ch(capacity);
    // Fills the only slot, so that the senders below find no room, just as they find no receiver
    // with capacity 0.
    if (capacity > 0) {
      ASSERT_TRUE(ch.Send(Context::Background(), 0).has_value());
    }
    std::vector<std::future<Result<void>>> senders;
    for (int i = 0; i < 3; ++i) senders.push_back(AsyncForTest([&ch, i] { return ch.Send(Context::Background(), i); }));
    // The receivers get a channel of their own; on `ch` they would take the senders' values and
    // let those sends succeed.
    Chan<int> empty;
    std::vector<std::future<Result<int>>> receivers;
    for (int i = 0; i < 3; ++i) receivers.push_back(AsyncForTest([&empty] { return empty.Recv(Context::Background()); }));

    // Each close must release all three waiters, not just one, so a single signal would not be
    // enough here.
    ch.Close();
    empty.Close();
    for (auto& s : senders) {
      ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
      auto r = s.get();
      // A sender that had not yet blocked when the channel closed fails the same way.
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), kChanClosed));
    }
    for (auto& r : receivers) {
      ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
      auto got = r.get();
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), kChanClosed));
    }
    // Blocked senders delivered nothing; only what was queued before the close is left.
    if (capacity > 0) {
      EXPECT_EQ(ch.Recv(Context::Background()).value(), 0);
    }
    // With capacity 1 the queued 0 came out first; now both variants are empty and closed.
    EXPECT_TRUE(Is(ch.Recv(Context::Background()).error(), kChanClosed));
  }
}

TEST(ChanTest, BlockedCallsWakeWhenTheContextEnds) {
  struct Case {
    std::string_view name;
    size_t capacity;
    bool send;
  };
  const Case kCases[] = {
      {"recv unbuffered", 0, false},
      {"recv buffered", 4, false},
      {"send unbuffered", 0, true},
      {"send to full buffer", 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(c.capacity);
    // Only the send cases are filled up, so that the send has no room. The receive cases stay
    // empty, so that the receive has nothing to take.
    for (size_t i = 0; c.send && i < c.capacity; ++i) {
      ASSERT_TRUE(ch.Send(Context::Background(), 9).has_value());
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    // The init-capture gives the task its own copy of the context instead of a reference to the
    // structured binding.
    auto blocked = AsyncForTest([&, ctx = ctx]() -> Result<void> {
      if (c.send) return ch.Send(ctx, 1);
      auto got = ch.Recv(ctx);
      if (!got) return Fail(got.error());
      return Ok();
    });
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    auto result = blocked.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(Is(result.error(), kDeadlineExceeded));
    // A timed-out send leaves the length as it was, 0 or 1 here, and a timed-out receive finds
    // nothing queued.
    EXPECT_EQ(ch.Len(), c.send ? c.capacity : 0);
    cancel();
  }
}

TEST(ChanTest, EndedContextFailsEvenWhenReady) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // There is room in the buffer, yet the send fails: the context is checked before the capacity.
  EXPECT_TRUE(Is(ch.Send(ctx, 1).error(), kCanceled));
  ASSERT_TRUE(ch.Send(Context::Background(), 1).has_value());
  // The receive also checks the context before it takes anything, so the value sent one line
  // earlier stays queued.
  EXPECT_TRUE(Is(ch.Recv(ctx).error(), kCanceled));
  EXPECT_EQ(ch.Len(), 1u);
}

TEST(ChanTest, CancelFromAnotherTaskWakesAReceiver) {
  Chan<int> never;
  TaskGroup group(Context::Background());
  // Nothing is sent on this channel and nobody closes it, so this task can end only through the
  // context the group hands it.
  group.Go([&](const Context& ctx) -> Result<void> {
    auto got = never.Recv(ctx);
    if (!got) return Fail(got.error());
    return Ok();
  });
  group.Go([]() -> Result<void> { return Fail("stop"); });
  auto waited = AsyncForTest([&] { return group.Wait(); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  // The group is expected to report the error that caused the stop, not the cancellation error the
  // receiver returns because of it.
  EXPECT_EQ(waited.get().error().Text(), "stop");
}

TEST(ChanTest, EveryValueArrivesOnce) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 500;
  constexpr int kReceivers = 3;
  // Covers the direct hand-over, a single slot under constant contention, and a buffer with some
  // slack.
  for (size_t capacity : {0u, 1u, 16u}) {
    SCOPED_TRACE(capacity);
    Chan<int> ch(capacity);
    // Each receiver appends only to its own vector, so no lock is needed; the vectors are read
    // after the group has been waited for.
    std::vector<std::vector<int>> received(kReceivers);
    {
      // The receivers' group encloses the senders' group because the channel may be closed only
      // after the senders are done, and the receivers end only on that close.
      TaskGroup receivers(Context::Background());
      for (int r = 0; r < kReceivers; ++r) {
        receivers.Go([&, r](const Context& ctx) -> Result<void> {
          for (;;) {
            auto v = ch.Recv(ctx);
            // A closed and drained channel is the normal end of this loop; any other error makes
            // the group fail.
            if (!v) return Is(v.error(), kChanClosed) ? Ok() : Fail(v.error());
            received[r].push_back(*v);
          }
        });
      }
      {
        TaskGroup senders(Context::Background());
        for (int s = 0; s < kSenders; ++s) {
          senders.Go([&, s](const Context& ctx) -> Result<void> {
            for (int i = 0; i < kPerSender; ++i) {
              // The value encodes its sender: sender 2 at step 7 sends 2 * 500 + 7 = 1007, and
              // 1007 / 500 gives back 2.
              if (auto sent = ch.Send(ctx, s * kPerSender + i); !sent) return sent;
            }
            return Ok();
          });
        }
        ASSERT_TRUE(senders.Wait().has_value());
      }
      ch.Close();
      ASSERT_TRUE(receivers.Wait().has_value());
    }
    std::vector<int> all;
    for (const auto& r : received) {
      // Each receiver sees each sender's values in the order they were sent.
      std::vector<int> last(kSenders, -1);
      for (int v : r) {
        // Starting from -1, a value that is repeated or overtaken by a later one of the same
        // sender breaks the strict increase.
        EXPECT_GT(v, last[v / kPerSender]);
        last[v / kPerSender] = v;
      }
      all.insert(all.end(), r.begin(), r.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kSenders * kPerSender));
    // With the size already checked, matching 0 to 1999 in order means that nothing was lost and
    // nothing came twice.
    for (int i = 0; i < kSenders * kPerSender; ++i) ASSERT_EQ(all[i], i);
  }
}

TEST(ChanTest, TrySend) {
  Chan<std::unique_ptr<int>> buffered(1);
  auto v = std::make_unique<int>(1);
  // A `unique_ptr` makes the move visible: it is null after a successful send and untouched after
  // a refused one.
  EXPECT_EQ(buffered.TrySend(v).value(), true);
  EXPECT_EQ(v, nullptr);
  auto w = std::make_unique<int>(2);
  EXPECT_EQ(buffered.TrySend(w).value(), false);
  ASSERT_NE(w, nullptr);  // left alone when full
  EXPECT_EQ(*buffered.TryRecv().value(), 1);
  buffered.Close();
  // The closed check comes before the value is moved, so `w` keeps its pointer here too.
  EXPECT_TRUE(Is(buffered.TrySend(w).error(), kChanClosed));
  EXPECT_NE(w, nullptr);

  Chan<int> unbuffered;
  int x = 7;
  EXPECT_EQ(unbuffered.TrySend(x).value(), false);  // nobody waits
  auto receiver = AsyncForTest([&] { return unbuffered.Recv(Context::Background()); });
  // Nothing reports that the receiver has blocked; offer until it has.
  bool sent = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!sent && std::chrono::steady_clock::now() < deadline) {
    // On an unbuffered channel the room equals the number of waiting receivers. It is 0, and the
    // offer refused, until `Recv` has counted itself in.
    sent = unbuffered.TrySend(x).value();
    if (!sent) std::this_thread::yield();
  }
  ASSERT_TRUE(sent);
  ASSERT_EQ(receiver.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(receiver.get().value(), 7);
}

TEST(SelectTest, FiresTheReadyCase) {
  Chan<int> ints(1);
  Chan<std::string> texts(1);
  ASSERT_TRUE(texts.Send(Context::Background(), "hello").has_value());
  std::string got_text;
  bool int_fired = false;
  auto fired = Select(
      Context::Background(), OnRecv(ints, [&](std::optional<int>) { int_fired = true; }),
      OnRecv(texts, [&](std::optional<std::string> t) { got_text = t.value_or("<closed>"); }));
  ASSERT_TRUE(fired.has_value());
  // The result is the position among the arguments, counted from 0, so the second case gives 1.
  EXPECT_EQ(*fired, 1u);
  EXPECT_EQ(got_text, "hello");
  EXPECT_FALSE(int_fired);
  // Firing took the value out of the channel; `Select` does not merely report that one is ready.
  EXPECT_EQ(texts.Len(), 0u);
}

TEST(SelectTest, ClosedChannelFiresWithNothingAndNullIsSkipped) {
  Chan<int> closed;
  closed.Close();
  Chan<int>* off = nullptr;
  // The outer optional tells whether the function ran at all, the inner one whether it was given a
  // value.
  std::optional<std::optional<int>> seen;
  auto fired = Select(Context::Background(), OnRecv(off, [](std::optional<int>) { FAIL(); }),
                      OnRecv(closed, [&](std::optional<int> v) { seen = v; }));
  ASSERT_TRUE(fired.has_value());
  // A null channel is skipped but keeps its place in the numbering, so the closed channel is still
  // case 1.
  EXPECT_EQ(*fired, 1u);
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->has_value());
}

TEST(SelectTest, WakesOnSendAndHandsOverUnbufferedValues) {
  Chan<int> a;
  Chan<int> b;
  auto selector = AsyncForTest([&] {
    int got = 0;
    auto fired = Select(Context::Background(), OnRecv(a, [&](std::optional<int> v) { got = v.value_or(-1); }),
                        OnRecv(b, [&](std::optional<int> v) { got = 100 + v.value_or(-1); }));
    // Packs the index and the value into one number: case 1 with 100 + 5 gives 1105, so a wrong
    // case or a wrong value would show.
    return fired ? static_cast<int>(*fired) * 1000 + got : -1;
  });
  // The unbuffered send returns only once the select took the value.
  ASSERT_TRUE(b.Send(Context::Background(), 5).has_value());
  ASSERT_EQ(selector.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(selector.get(), 1105);
}

TEST(SelectTest, WakesOnClose) {
  Chan<int> ch;
  auto selector = AsyncForTest([&] {
    bool closed = false;
    // The flag starts false and turns true only if the function runs with nothing, which tells a
    // close from a value.
    auto fired = Select(Context::Background(), OnRecv(ch, [&](std::optional<int> v) { closed = !v; }));
    return fired.has_value() && closed;
  });
  // The close may come before `Select` looks or while it waits. The first try sees the closed
  // state in one case, and the waker is notified in the other.
  ch.Close();
  ASSERT_EQ(selector.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(selector.get());
}

TEST(SelectTest, ContextEndFails) {
  Chan<int> a;
  Chan<int> b(2);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // Neither channel has a value or is closed, so only the deadline can end this wait.
  auto fired = Select(ctx, OnRecv(a, [](std::optional<int>) {}), OnRecv(b, [](std::optional<int>) {}));
  ASSERT_FALSE(fired.has_value());
  EXPECT_TRUE(Is(fired.error(), kDeadlineExceeded));
  // Nothing stays registered: a later send and receive work as before.
  ASSERT_TRUE(b.Send(Context::Background(), 3).has_value());
  // A send notifies each registered waker, and the waker lived on the stack of the `Select` that
  // returned. A registration left behind would therefore make the send above touch a dead object.
  EXPECT_EQ(b.Recv(Context::Background()).value(), 3);
  cancel();
  // The context ended by its deadline before `cancel` ran, and the later cancellation does not
  // replace that first error.
  auto again = Select(ctx, OnRecv(b, [](std::optional<int>) {}));
  EXPECT_TRUE(Is(again.error(), kDeadlineExceeded));
}

TEST(SelectTest, NoCaseStarves) {
  Chan<int> a(200);
  Chan<int> b(200);
  // With 200 values in each and 200 selects in total, neither channel can run dry before the last
  // pick, so both cases are ready throughout.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(a.Send(Context::Background(), i).has_value());
    ASSERT_TRUE(b.Send(Context::Background(), i).has_value());
  }
  int from_a = 0, from_b = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(Select(Context::Background(), OnRecv(a, [&](std::optional<int>) { ++from_a; }),
                       OnRecv(b, [&](std::optional<int>) { ++from_b; }))
                    .has_value());
  }
  EXPECT_EQ(from_a + from_b, 200);
  // The start index advances by one per call on this thread, so two ready cases take turns. The
  // test asks only that both get some share.
  EXPECT_GT(from_a, 0);
  EXPECT_GT(from_b, 0);
}

TEST(SelectTest, OwnerLoopOverSeveralChannels) {
  // An owner task serving two request channels until its context ends.
  Chan<int> adds;
  Chan<int> subs;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto owner = AsyncForTest([&, ctx = ctx] {
    // The total needs no lock: it belongs to the owner task, and the functions given to `Select`
    // run on the thread that calls it.
    int total = 0;
    for (;;) {
      auto fired = Select(ctx, OnRecv(adds, [&](std::optional<int> v) { total += v.value_or(0); }),
                          OnRecv(subs, [&](std::optional<int> v) { total -= v.value_or(0); }));
      if (!fired) return total;
    }
  });
  TaskGroup clients(Context::Background());
  for (int i = 0; i < 4; ++i) {
    clients.Go([&](const Context& c) -> Result<void> {
      for (int j = 0; j < 100; ++j) {
        // Each round adds 3 and takes away 1, so 4 clients with 100 rounds leave 4 * 100 * 2 =
        // 800.
        if (auto s = adds.Send(c, 3); !s) return s;
        if (auto s = subs.Send(c, 1); !s) return s;
      }
      return Ok();
    });
  }
  // Unbuffered: once every send returned, the owner has taken every value.
  ASSERT_TRUE(clients.Wait().has_value());
  // Even if the last value was only just taken, it is counted: `Select` runs its function before
  // the loop gets to look at the context again.
  cancel();
  ASSERT_EQ(owner.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(owner.get(), 4 * 100 * 2);
}

TEST(ChanTest, BlockingHoldsNoThread) {
  // The timers' threads, made once per process, are not the wait's: a timer that has run makes them before
  // the count. (A context's time-out that is already over when it is made, as it may be on a loaded machine,
  // never reaches a timer.)
  std::promise<void> ran;
  TimerHandle warm = ScheduleAt(std::chrono::steady_clock::now() + 1ms, [&ran] { ran.set_value(); });
  ran.get_future().wait();
  const int before = CountThreadsForTest();
  Chan<int> ch;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // This is the call that really blocks, until the 20 ms are over; the `Recv` below finds the
  // context already ended and returns at once.
  auto got = Select(ctx, OnRecv(ch, [](std::optional<int>) {}));
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(ch.Recv(ctx).has_value());
  // A thread that ends the timeout's callback may still be listed for a moment after it is done (or a
  // sanitizer's helper may come and go), so wait for the count to settle before comparing.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int after = CountThreadsForTest();
  while (after > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    after = CountThreadsForTest();
  }
  // Fewer threads than before is fine, since helpers from earlier work may have ended in the
  // meantime; only an increase counts.
  EXPECT_LE(after, before);
  cancel();
}

TEST(SelectTest, ManySelectorsTakeEveryValueOnce) {
  constexpr int kPerChannel = 400;
  constexpr int kSelectors = 4;
  Chan<int> a;
  // One unbuffered and one buffered channel, so that the selectors compete both for blocked
  // senders and for queued values.
  Chan<int> b(8);
  std::vector<std::vector<int>> got(kSelectors);
  TaskGroup selectors(Context::Background());
  for (int s = 0; s < kSelectors; ++s) {
    selectors.Go([&, s](const Context& ctx) -> Result<void> {
      // A closed channel's case is switched off by nulling its pointer, until none is left.
      Chan<int>* pa = &a;
      Chan<int>* pb = &b;
      // Two null cases would never fire and leave `Select` waiting for its context, so the loop
      // has to stop once both are off.
      while (pa != nullptr || pb != nullptr) {
        // The returned function refers to the caller's own pointer, so nulling it on close
        // switches the case off for the next `Select`. The call in progress keeps the pointer
        // value it was given.
        auto take = [&](Chan<int>*& from) {
          return [&](std::optional<int> v) {
            if (v) {
              got[s].push_back(*v);
            } else {
              from = nullptr;
            }
          };
        };
        auto fired = Select(ctx, OnRecv(pa, take(pa)), OnRecv(pb, take(pb)));
        if (!fired) return Fail(fired.error());
      }
      return Ok();
    });
  }
  {
    TaskGroup senders(Context::Background());
    senders.Go([&](const Context& ctx) -> Result<void> {
      for (int i = 0; i < kPerChannel; ++i) {
        if (auto sent = a.Send(ctx, i); !sent) return sent;
      }
      return Ok();
    });
    senders.Go([&](const Context& ctx) -> Result<void> {
      for (int i = 0; i < kPerChannel; ++i) {
        // The second channel carries 400 to 799 and the first 0 to 399, so the merged values have
        // no overlap.
        if (auto sent = b.Send(ctx, kPerChannel + i); !sent) return sent;
      }
      return Ok();
    });
    ASSERT_TRUE(senders.Wait().has_value());
  }
  // Closing waits for the senders, whose sends would otherwise fail. The closed state lasts, so
  // each of the four selectors gets to see it for itself.
  a.Close();
  b.Close();
  auto waited = AsyncForTest([&] { return selectors.Wait(); });
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(waited.get().has_value());
  std::vector<int> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(2 * kPerChannel));
  for (int i = 0; i < 2 * kPerChannel; ++i) ASSERT_EQ(all[i], i);
}

TEST(SelectTest, TrySendReachesAWaitingSelect) {
  Chan<int> ch;
  Chan<int> other;
  auto selector = AsyncForTest([&] {
    int got = -1;
    auto fired = Select(Context::Background(), OnRecv(other, [](std::optional<int>) {}),
                        OnRecv(ch, [&](std::optional<int> v) { got = v.value_or(-2); }));
    // The negative results tell the failures apart: -1 if the other case fired, -2 for a closed
    // channel and -3 for a failed `Select`.
    return fired.has_value() ? got : -3;
  });
  // Nothing reports that the select has started waiting; offer until it has.
  int value = 11;
  bool sent = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!sent && std::chrono::steady_clock::now() < deadline) {
    // A waiting `Select` counts as a receiver on each of its channels, so the offer succeeds once
    // it has registered. The value goes into the buffer and the waker makes the select look again.
    sent = ch.TrySend(value).value();
    if (!sent) std::this_thread::yield();
  }
  ASSERT_TRUE(sent);
  ASSERT_EQ(selector.wait_for(10s), std::future_status::ready);
  // `Select` takes itself off the count of waiting receivers before it returns, so the next offer
  // finds no room.
  EXPECT_EQ(selector.get(), 11);
  // The select is gone: nobody waits any more.
  EXPECT_EQ(ch.TrySend(value).value(), false);
}

}  // namespace
}  // namespace base
