#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;

// The error of a context ended by its cancel function: "context canceled".
extern const Error kCanceled;
// The error of a context ended by its deadline: "context deadline exceeded".
extern const Error kDeadlineExceeded;

namespace context_internal {
struct CancelState;
struct Access;

// One link of a context chain. Defined here so that a value can live in the node that holds it: a context
// value is made for every call a server takes, and a node of its own per value would double its allocations.
struct Node {
  ~Node();

  // Mutable only for the teardown in the destructor.
  mutable std::shared_ptr<const Node> parent;
  // Null for a context that can never end.
  std::shared_ptr<CancelState> state;
  std::optional<SteadyTime> deadline;
  const void* key = nullptr;
  // Points into the node itself (`ValueNode`), which keeps the value alive.
  const void* value = nullptr;
};

template <class T>
struct ValueNode final : Node {
  explicit ValueNode(T v) : held(std::move(v)) { value = &held; }
  ValueNode(const ValueNode&) = delete;
  ValueNode& operator=(const ValueNode&) = delete;
  const T held;
};
}  // namespace context_internal

// A key of a typed context value. Keys are compared by address: declare each once, at namespace scope.
template <class T>
class ContextKey {
 public:
  constexpr explicit ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

// Unregisters an `OnDone` callback when destroyed. If the callback is running on another thread at that
// moment, the destructor waits for it to return, so the callback may use whatever the registration's owner
// owns. Move-only.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  ~DoneRegistration();
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;

  // Unregisters now; whether the callback had not run yet (and now never will).
  bool Stop();

 private:
  friend class Context;
  friend struct context_internal::CancelState;
  // Unregisters now and hands over the hold on the context's state instead of dropping it.
  // `stopped` tells whether the callback had not run yet.
  std::shared_ptr<context_internal::CancelState> StopAndTake(bool* stopped = nullptr);
  DoneRegistration(std::shared_ptr<context_internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<context_internal::CancelState> state_;
  uint64_t id_ = 0;
};

// Cancellation, a deadline and request-scoped values, handed down a call tree.
//
// A cheap handle to an immutable node: copy it freely. Thread-safe. A context ends when its cancel
// function is called, its deadline passes, or its parent ends; it never ends otherwise. Ending is
// observed by polling `Done()` or by registering an `OnDone` callback (which is how blocking operations,
// sockets and RPC calls are woken). No thread is held per context: deadlines share one timer thread.
class Context {
 public:
  // The root: never ends, no values, no deadline.
  static Context Background();

  // Whether the context has ended.
  bool Done() const;
  // Why it ended (`kCanceled` or `kDeadlineExceeded`); empty while it has not.
  std::optional<Error> Err() const;
  // The error given to the cancel function that ended it, or `Err()` when none was given.
  std::optional<Error> Cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyTime> Deadline() const;

  // The value stored under `key` here or in an ancestor, or null.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(LookUp(&key));
  }

  // Runs `fn` once when the context ends, on the thread that ends it (or at once, on this thread, when it
  // already has). `fn` must not block. Never runs for a context that cannot end.
  [[nodiscard]] DoneRegistration OnDone(std::move_only_function<void()> fn) const;

  // Blocks until the context ends. Meant for tests and run loops; handlers wait on something else too.
  void Wait() const;
  // Blocks until the context ends or `until` passes; whether it ended.
  bool WaitUntil(SteadyTime until) const;

 private:
  friend class CancelFunc;
  friend struct context_internal::Access;
  template <class T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> WithCancelJoined(const Context& parent, const Context& also);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  friend Context WithoutCancel(const Context& parent);

  explicit Context(std::shared_ptr<const context_internal::Node> node) : node_(std::move(node)) {}
  const void* LookUp(const void* key) const;
  // Links `node`, which holds the value, under `parent` as the value of `key`.
  static Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<context_internal::Node> node);

  std::shared_ptr<const context_internal::Node> node_;
};

// Ends the context it was made with. Copyable; calling it again does nothing. Dropping it does not end the
// context (unlike some runtimes), so call it on every path when the work is done.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Ends the context with a cause that `Context::Cause()` reports; `Err()` is still `kCanceled`.
  void operator()(Error cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithCancelJoined(const Context& parent, const Context& also);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  explicit CancelFunc(std::shared_ptr<context_internal::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<context_internal::CancelState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A cancellable child of `parent` (its values and deadline) that also ends when `also` ends, with `also`'s
// error and cause. Its tie to `also` goes when it ends, so a long-lived `also` keeps nothing of the children
// that ended before it.
std::pair<Context, CancelFunc> WithCancelJoined(const Context& parent, const Context& also);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// Now plus `d`, saturated at the ends of the steady clock: a duration near the maximum means "never", not a
// time in the past.
SteadyTime TimeAfter(std::chrono::nanoseconds d);
// The parent's values without its cancellation and deadline.
Context WithoutCancel(const Context& parent);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::WithValueErased(parent, &key, std::make_shared<context_internal::ValueNode<T>>(std::move(value)));
}

}  // namespace base
