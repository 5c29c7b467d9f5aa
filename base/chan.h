#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/scope_guard.h"

namespace base {

// The error of a send on a closed channel, and of a receive on a closed channel that has nothing left:
// "channel closed". Compare with `Is`.
extern const Error kChanClosed;

namespace chan_internal {

// Wakes a waiting `Select`. A notification that comes before the wait is not lost.
class Waker {
 public:
  void Notify() {
    MutexLock lock(&mu_);
    notified_ = true;
    cv_.Signal();
  }
  void Wait() {
    MutexLock lock(&mu_);
    cv_.Wait(lock, [this] { return notified_; });
    notified_ = false;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool notified_ ABSL_GUARDED_BY(mu_) = false;
};

struct Access;

// Where `Select` starts trying its cases, so that one busy channel cannot starve the others.
size_t NextSelectStart();

}  // namespace chan_internal

// A channel between tasks: `Send` hands a value over, `Recv` takes values in the order they were sent.
//
// With capacity 0 (unbuffered) `Send` returns only once a receiver has taken the value, which is what lets
// a task wait for its owner to accept a request. With capacity n, `Send` returns once the value is queued
// and blocks only while n values wait. `Close` ends the channel: later and blocked sends fail with
// `kChanClosed` (their values are not delivered), receivers still take what was queued and then get
// `kChanClosed`.
//
// Thread-safe; any number of senders and receivers. `Send` and `Recv` block until done or until their
// context ends (then they fail with the context's error; a send that failed delivered nothing). No thread is
// held per channel. Destroy a channel only when no call on it is blocked.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until a receiver took `value` (unbuffered) or it is queued. Fails with `kChanClosed` when the
  // channel is or gets closed first, and with the context's error when `ctx` ends first or had ended; a
  // failed send delivered nothing.
  Result<void> Send(const Context& ctx, T value) {
    // Registered before the lock is taken (its callback takes the lock) and dropped after it is released.
    DoneRegistration wake;
    bool registered = false;
    Pending pending{&value};
    bool queued = false;
    for (;;) {
      MutexLock lock(&mu_);
      if (!queued) {
        if (closed_) return Fail(kChanClosed);
        if (ctx.Done()) return Fail(*ctx.Err());
        if (buffer_.size() < capacity_) {
          buffer_.push_back(std::move(value));
          NotifyReceivers();
          return Ok();
        }
        if (!registered) {
          lock.Native().unlock();
          wake = RegisterWake(ctx);
          registered = true;
          continue;
        }
        senders_.push_back(&pending);
        queued = true;
        NotifyReceivers();
      }
      send_changed_.Wait(lock, [&] { return pending.taken || closed_ || ctx.Done(); });
      if (pending.taken) return Ok();
      std::erase(senders_, &pending);
      if (closed_) return Fail(kChanClosed);
      return Fail(*ctx.Err());
    }
  }

  // Sends without blocking: true when the value went into the buffer, or, unbuffered, to a receiver waiting
  // at this moment (should that receiver give up, the next one gets it); false when the channel is full, in
  // which case `value` is left alone. Fails with `kChanClosed`. Meant for callbacks that must not block.
  Result<bool> TrySend(T& value) {
    MutexLock lock(&mu_);
    if (closed_) return Fail(kChanClosed);
    size_t room = capacity_ > 0 ? capacity_ : waiting_receivers_;
    if (buffer_.size() >= room) return false;
    buffer_.push_back(std::move(value));
    NotifyReceivers();
    return true;
  }

  // Blocks until a value can be taken. Fails with `kChanClosed` once the channel is closed and nothing is
  // queued, and with the context's error when `ctx` ends first or had ended (even with a value ready).
  Result<T> Recv(const Context& ctx) {
    // Registered before the lock is taken (its callback takes the lock) and dropped after it is released.
    DoneRegistration wake;
    bool registered = false;
    for (;;) {
      MutexLock lock(&mu_);
      if (ctx.Done()) return Fail(*ctx.Err());
      if (auto v = TakeLocked()) return std::move(*v);
      if (closed_) return Fail(kChanClosed);
      if (!registered) {
        lock.Native().unlock();
        wake = RegisterWake(ctx);
        registered = true;
        continue;
      }
      ++waiting_receivers_;
      recv_changed_.Wait(lock, [&] { return Ready() || ctx.Done(); });
      --waiting_receivers_;
    }
  }

  // A value if one can be taken at once.
  std::optional<T> TryRecv() {
    MutexLock lock(&mu_);
    return TakeLocked();
  }

  // Closes the channel; closing again does nothing.
  void Close() {
    MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    // Blocked senders fail; they take themselves out of `senders_` when they wake.
    senders_.clear();
    send_changed_.SignalAll();
    NotifyReceivers();
  }

  bool Closed() const {
    MutexLock lock(&mu_);
    return closed_;
  }
  // The number of queued values.
  size_t Len() const {
    MutexLock lock(&mu_);
    return buffer_.size();
  }
  size_t Cap() const { return capacity_; }

 private:
  friend struct chan_internal::Access;

  struct Pending {
    T* value;
    bool taken = false;
  };

  // What a non-blocking receive found.
  enum class Probe { kValue, kClosed, kEmpty };

  DoneRegistration RegisterWake(const Context& ctx) {
    return ctx.OnDone([this] {
      MutexLock lock(&mu_);
      recv_changed_.SignalAll();
      send_changed_.SignalAll();
    });
  }

  bool Ready() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return !buffer_.empty() || !senders_.empty() || closed_;
  }

  std::optional<T> TakeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!buffer_.empty()) {
      std::optional<T> v(std::move(buffer_.front()));
      buffer_.pop_front();
      // A sender blocked on a full buffer moves in behind the others.
      if (capacity_ > 0 && !senders_.empty()) {
        Pending* p = senders_.front();
        senders_.pop_front();
        buffer_.push_back(std::move(*p->value));
        p->taken = true;
        send_changed_.SignalAll();
      }
      return v;
    }
    if (!senders_.empty()) {
      Pending* p = senders_.front();
      senders_.pop_front();
      std::optional<T> v(std::move(*p->value));
      p->taken = true;
      send_changed_.SignalAll();
      return v;
    }
    return std::nullopt;
  }

  Probe ProbeLocked(std::optional<T>& out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    out = TakeLocked();
    if (out) return Probe::kValue;
    return closed_ ? Probe::kClosed : Probe::kEmpty;
  }

  void NotifyReceivers() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    recv_changed_.SignalAll();
    for (chan_internal::Waker* w : wakers_) w->Notify();
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar recv_changed_;
  CondVar send_changed_;
  std::deque<T> buffer_ ABSL_GUARDED_BY(mu_);
  // Senders waiting for a receiver (unbuffered) or for room (buffered), oldest first. Each entry lives on
  // its sender's stack until the sender returns.
  std::deque<Pending*> senders_ ABSL_GUARDED_BY(mu_);
  // Receivers blocked in `Recv` or `Select`, for `TrySend` on an unbuffered channel.
  size_t waiting_receivers_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<chan_internal::Waker*> wakers_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

// One receive case of `Select`: `fn(std::optional<T>)` is called with the value taken, or with nothing when
// the channel is closed and empty. A null channel never fires, which switches a case off.
template <class T, class F>
struct RecvCase {
  Chan<T>* chan;
  F fn;
};

template <class T, class F>
RecvCase<T, std::decay_t<F>> OnRecv(Chan<T>& chan, F&& fn) {
  return {&chan, std::forward<F>(fn)};
}
template <class T, class F>
RecvCase<T, std::decay_t<F>> OnRecv(Chan<T>* chan, F&& fn) {
  return {chan, std::forward<F>(fn)};
}

namespace chan_internal {

struct Access {
  template <class T, class F>
  static bool TryFire(RecvCase<T, F>& c) {
    if (c.chan == nullptr) return false;
    std::optional<T> v;
    typename Chan<T>::Probe probe;
    {
      MutexLock lock(&c.chan->mu_);
      probe = c.chan->ProbeLocked(v);
    }
    if (probe == Chan<T>::Probe::kEmpty) return false;
    c.fn(std::move(v));
    return true;
  }

  template <class T, class F>
  static void AddWaker(RecvCase<T, F>& c, Waker* w) {
    if (c.chan == nullptr) return;
    MutexLock lock(&c.chan->mu_);
    c.chan->wakers_.push_back(w);
    ++c.chan->waiting_receivers_;
  }

  template <class T, class F>
  static void RemoveWaker(RecvCase<T, F>& c, Waker* w) {
    if (c.chan == nullptr) return;
    MutexLock lock(&c.chan->mu_);
    std::erase(c.chan->wakers_, w);
    --c.chan->waiting_receivers_;
  }
};

}  // namespace chan_internal

// Waits until one of the cases can receive, takes one value from that channel and runs that case's
// function (outside every lock); returns the case's index. When several are ready, which one fires
// rotates. Fails with the context's error when `ctx` ends first (also when it had ended before the call).
// Wakes on sends, closes and the end of `ctx`; no polling:
//   auto fired = base::Select(ctx, base::OnRecv(requests_, [&](std::optional<Request> r) { ... }),
//                                  base::OnRecv(done_, [&](std::optional<Id> id) { ... }));
//   if (!fired) return fired.error();
template <class... Cases>
Result<size_t> Select(const Context& ctx, Cases&&... cases) {
  constexpr size_t kCount = sizeof...(Cases);
  static_assert(kCount > 0, "Select needs a case");
  chan_internal::Waker waker;
  // Declared after `waker` and before the channel registrations: each is dropped before what it points at.
  DoneRegistration wake = ctx.OnDone([&waker] { waker.Notify(); });
  bool registered = false;
  auto unregister = ScopeGuard([&] {
    if (registered) (chan_internal::Access::RemoveWaker(cases, &waker), ...);
  });
  auto try_fire = [&](size_t index) {
    bool fired = false;
    size_t i = 0;
    ((fired = fired || (i++ == index && chan_internal::Access::TryFire(cases))), ...);
    return fired;
  };
  for (;;) {
    if (ctx.Done()) return Fail(*ctx.Err());
    size_t start = chan_internal::NextSelectStart();
    for (size_t k = 0; k < kCount; ++k) {
      size_t index = (start + k) % kCount;
      if (try_fire(index)) return index;
    }
    if (!registered) {
      // Registered, then every case tried again, so that a send between the first try and now is seen.
      (chan_internal::Access::AddWaker(cases, &waker), ...);
      registered = true;
      continue;
    }
    waker.Wait();
  }
}

}  // namespace base
