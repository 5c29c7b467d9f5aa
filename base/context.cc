#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/timer.h"

namespace base {

const Error kCanceled("context canceled");
const Error kDeadlineExceeded("context deadline exceeded");

namespace context_internal {

struct CancelState {
  ~CancelState() {
    also_registration.Stop();
    // Iterative, like the teardown of nodes: a parent state that only this one's registration holds is
    // unhooked from its own parent before it goes.
    std::shared_ptr<CancelState> p = parent_registration.StopAndTake();
    while (p && p.use_count() == 1) {
      std::shared_ptr<CancelState> next;
      {
        MutexLock lock(&p->mu);
        next = p->parent_registration.StopAndTake();
      }
      p = std::move(next);
    }
  }

  std::atomic<bool> done{false};
  // Why it ended: its deadline, or a cancel (the two errors a context ends with).
  bool deadline_exceeded ABSL_GUARDED_BY(mu) = false;
  // The id of the callback running now, 0 when none: `DoneRegistration` waits on it (an atomic wait, so that
  // no state carries a condition variable of its own).
  std::atomic<uint64_t> running{0};
  Mutex mu;
  std::optional<Error> cause ABSL_GUARDED_BY(mu);
  // Registered callbacks in order of their ids, which only grow. A stopped one is left empty in place and the
  // empty ones are dropped once they are the majority: a node per registration would cost every call's
  // context more than the callback itself, and a context such as the servers' holds one per open call.
  struct Callback {
    uint64_t id;
    std::move_only_function<void()> fn;
  };
  std::vector<Callback> callbacks ABSL_GUARDED_BY(mu);
  size_t live_callbacks ABSL_GUARDED_BY(mu) = 0;
  uint64_t next_id ABSL_GUARDED_BY(mu) = 0;
  std::thread::id runner ABSL_GUARDED_BY(mu);
  // Ties to the parent, to the other context a joined child also ends with, and to the deadline; dropped
  // when this state ends, so that none keeps a finished child's callback around.
  DoneRegistration parent_registration ABSL_GUARDED_BY(mu);
  DoneRegistration also_registration ABSL_GUARDED_BY(mu);
  TimerHandle deadline_timer ABSL_GUARDED_BY(mu);

  const Error& ErrLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return deadline_exceeded ? kDeadlineExceeded : kCanceled;
  }

  // Takes out the callback registered as `id`; empty when it ran, runs or was stopped already.
  std::move_only_function<void()> TakeLocked(uint64_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = std::lower_bound(callbacks.begin(), callbacks.end(), id,
                               [](const Callback& c, uint64_t want) { return c.id < want; });
    if (it == callbacks.end() || it->id != id || !it->fn) return nullptr;
    std::move_only_function<void()> fn = std::move(it->fn);
    it->fn = nullptr;
    --live_callbacks;
    // Not while ending: `End` walks the callbacks by position.
    if (!done.load() && live_callbacks < callbacks.size() / 2) {
      std::erase_if(callbacks, [](const Callback& c) { return !c.fn; });
      if (callbacks.capacity() > 2 * callbacks.size() + 4) callbacks.shrink_to_fit();
    }
    return fn;
  }

  void End(const Error& why, std::optional<Error> given_cause) {
    DoneRegistration parent;
    DoneRegistration also;
    TimerHandle timer;
    {
      MutexLock lock(&mu);
      if (done.load()) return;
      deadline_exceeded = Is(why, kDeadlineExceeded);
      cause = given_cause ? std::move(given_cause) : why;
      done.store(true);
      parent = std::move(parent_registration);
      also = std::move(also_registration);
      timer = std::move(deadline_timer);
    }
    // Released outside the lock: each may wait for a callback that takes this state's lock.
    parent = DoneRegistration();
    also = DoneRegistration();
    timer = TimerHandle();
    // One callback at a time, taken out only when it runs, so that a registration stopped before its turn
    // never runs and one stopped during its run waits for it. Nothing is added or moved once `done` is set,
    // so a position stays valid between the turns.
    for (size_t next = 0;;) {
      std::move_only_function<void()> fn;
      {
        MutexLock lock(&mu);
        while (next < callbacks.size() && !callbacks[next].fn) ++next;
        if (next == callbacks.size()) {
          std::vector<Callback>().swap(callbacks);
          break;
        }
        Callback& c = callbacks[next++];
        fn = std::move(c.fn);
        c.fn = nullptr;
        --live_callbacks;
        running.store(c.id);
        runner = std::this_thread::get_id();
      }
      fn();
      {
        MutexLock lock(&mu);
        running.store(0);
      }
      running.notify_all();
    }
  }
};

Node::~Node() {
  // Iterative: a chain of contexts tens of thousands deep would otherwise be freed by as deep a recursion.
  // A parent only this node holds is detached from its own parent before it goes, one level at a time.
  std::shared_ptr<const Node> p = std::move(parent);
  while (p && p.use_count() == 1) {
    std::shared_ptr<const Node> next = std::move(p->parent);
    p = std::move(next);
  }
}

}  // namespace context_internal

using context_internal::CancelState;
using context_internal::Node;

DoneRegistration::~DoneRegistration() { Stop(); }

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool DoneRegistration::Stop() {
  bool stopped = false;
  StopAndTake(&stopped);
  return stopped;
}

std::shared_ptr<CancelState> DoneRegistration::StopAndTake(bool* stopped) {
  if (!state_) return nullptr;
  auto state = std::move(state_);
  uint64_t id = std::exchange(id_, 0);
  // Released after the lock: what the callback captured may end or unregister from other contexts, and
  // those may wait for a callback that needs this one's lock.
  std::move_only_function<void()> unused;
  bool wait = false;
  {
    MutexLock lock(&state->mu);
    if (auto fn = state->TakeLocked(id)) {
      unused = std::move(fn);
      if (stopped != nullptr) *stopped = true;
    } else {
      wait = state->running.load() == id && state->runner != std::this_thread::get_id();
    }
  }
  // The running callback is done once the id changes; ids are never reused.
  if (wait) {
    for (uint64_t now = id; now == id; now = state->running.load()) state->running.wait(id);
  }
  return state;
}

Context Context::Background() {
  static auto& background = *new std::shared_ptr<const Node>(std::make_shared<const Node>());
  return Context(background);
}

bool Context::Done() const { return node_->state && node_->state->done.load(); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  MutexLock lock(&node_->state->mu);
  return node_->state->ErrLocked();
}

std::optional<Error> Context::Cause() const {
  if (!Done()) return std::nullopt;
  MutexLock lock(&node_->state->mu);
  return node_->state->cause;
}

std::optional<SteadyTime> Context::Deadline() const { return node_->deadline; }

const void* Context::LookUp(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

Context Context::WithValueErased(const Context& parent, const void* key, std::shared_ptr<Node> node) {
  node->parent = parent.node_;
  node->state = parent.node_->state;
  node->deadline = parent.node_->deadline;
  node->key = key;
  return Context(std::move(node));
}

DoneRegistration Context::OnDone(std::move_only_function<void()> fn) const {
  const auto& state = node_->state;
  if (!state) return DoneRegistration();
  {
    MutexLock lock(&state->mu);
    if (!state->done.load()) {
      uint64_t id = ++state->next_id;
      state->callbacks.push_back({id, std::move(fn)});
      ++state->live_callbacks;
      return DoneRegistration(state, id);
    }
  }
  fn();
  return DoneRegistration();
}

namespace {

// Blocks until `ctx` ends or `until` passes; whether it ended. The wait is a callback of the context's, so
// that a context's state needs no condition variable for the few that wait on it.
bool WaitForEnd(const Context& ctx, std::optional<SteadyTime> until) {
  Mutex mu;
  CondVar ended_cv;
  bool ended = false;
  DoneRegistration registration = ctx.OnDone([&] {
    MutexLock lock(&mu);
    ended = true;
    ended_cv.SignalAll();
  });
  // Released before the registration goes, which waits for a running callback that takes the lock.
  MutexLock lock(&mu);
  if (!until) {
    ended_cv.Wait(lock, [&] { return ended; });
    return true;
  }
  return ended_cv.WaitUntil(lock, *until, [&] { return ended; });
}

}  // namespace

void Context::Wait() const {
  if (!node_->state) {
    // A context that cannot end: block for good, as the caller asked.
    Mutex mu;
    CondVar never;
    MutexLock lock(&mu);
    never.Wait(lock, [] { return false; });
  }
  WaitForEnd(*this, std::nullopt);
}

bool Context::WaitUntil(SteadyTime until) const {
  if (!node_->state) {
    std::this_thread::sleep_until(until);
    return false;
  }
  return WaitForEnd(*this, until);
}

void CancelFunc::operator()() const {
  if (state_) state_->End(kCanceled, std::nullopt);
}

void CancelFunc::operator()(Error cause) const {
  if (state_) state_->End(kCanceled, std::move(cause));
}

namespace context_internal {
struct Access {
  static Context Make(std::shared_ptr<const Node> node) { return Context(std::move(node)); }
};
}  // namespace context_internal

namespace {

// Ends a child because its parent ended. A chain of contexts tens of thousands deep would recurse once per
// level if each child ended inside its parent's callback: the first end on a thread runs the whole cascade
// from a queue instead, still on that thread and before the outermost end returns.
void EndFromParent(std::shared_ptr<CancelState> child, Error err, std::optional<Error> cause) {
  struct Pending {
    std::shared_ptr<CancelState> state;
    Error err;
    std::optional<Error> cause;
  };
  thread_local std::vector<Pending>* queue = nullptr;
  if (queue != nullptr) {
    queue->push_back(Pending{std::move(child), std::move(err), std::move(cause)});
    return;
  }
  std::vector<Pending> pending;
  queue = &pending;
  child->End(err, std::move(cause));
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    next.state->End(next.err, std::move(next.cause));
  }
  queue = nullptr;
}

// Ends `child` when `ender` ends, with its error and cause; empty when `ender` cannot end.
DoneRegistration EndWith(const std::shared_ptr<const Node>& ender, const std::shared_ptr<CancelState>& child) {
  const auto& ender_state = ender->state;
  if (!ender_state) return DoneRegistration();
  CancelState* ender_raw = ender_state.get();
  std::weak_ptr<CancelState> weak = child;
  // The callback runs only while the ender is ending, so the raw pointer is alive then.
  return context_internal::Access::Make(ender).OnDone([ender_raw, weak] {
    auto child = weak.lock();
    if (!child) return;
    std::optional<Error> err, cause;
    {
      MutexLock lock(&ender_raw->mu);
      err = ender_raw->ErrLocked();
      cause = ender_raw->cause;
    }
    EndFromParent(std::move(child), std::move(*err), std::move(cause));
  });
}

// A cancellable child of `parent` that ends when the parent does.
std::pair<std::shared_ptr<const Node>, std::shared_ptr<CancelState>> NewCancellable(
    const std::shared_ptr<const Node>& parent, std::optional<SteadyTime> deadline) {
  auto state = std::make_shared<CancelState>();
  auto node = std::make_shared<const Node>(Node{.parent = parent, .state = state, .deadline = deadline});
  auto registration = EndWith(parent, state);
  MutexLock lock(&state->mu);
  if (!state->done.load()) state->parent_registration = std::move(registration);
  return {std::move(node), std::move(state)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [node, state] = NewCancellable(parent.node_, parent.node_->deadline);
  return {Context(std::move(node)), CancelFunc(std::move(state))};
}

std::pair<Context, CancelFunc> WithCancelJoined(const Context& parent, const Context& also) {
  auto [node, state] = NewCancellable(parent.node_, parent.node_->deadline);
  auto registration = EndWith(also.node_, state);
  MutexLock lock(&state->mu);
  if (!state->done.load()) state->also_registration = std::move(registration);
  return {Context(std::move(node)), CancelFunc(std::move(state))};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto parent_deadline = parent.node_->deadline;
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto [node, state] = NewCancellable(parent.node_, deadline);
  if (std::chrono::steady_clock::now() >= deadline) {
    state->End(kDeadlineExceeded, std::nullopt);
  } else if (deadline != SteadyTime::max()) {
    std::weak_ptr<CancelState> weak = state;
    auto timer = ScheduleAt(deadline, [weak] {
      if (auto s = weak.lock()) s->End(kDeadlineExceeded, std::nullopt);
    });
    MutexLock lock(&state->mu);
    if (!state->done.load()) state->deadline_timer = std::move(timer);
  }
  return {Context(std::move(node)), CancelFunc(std::move(state))};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, TimeAfter(timeout));
}

SteadyTime TimeAfter(std::chrono::nanoseconds d) {
  SteadyTime now = std::chrono::steady_clock::now();
  if (d > std::chrono::nanoseconds::zero() && d > SteadyTime::max() - now) return SteadyTime::max();
  // The steady clock counts from boot: now plus any negative duration is representable.
  return now + std::chrono::duration_cast<SteadyTime::duration>(d);
}

Context WithoutCancel(const Context& parent) {
  // A value-less node whose parent link keeps the values reachable but which has no state and no deadline.
  return Context(std::make_shared<const Node>(Node{.parent = parent.node_}));
}

}  // namespace base
