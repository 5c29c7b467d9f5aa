#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace agent_server::tool::errz {

// Whether the error is, or wraps at any depth, the context-cancelled or the deadline-exceeded error.
bool ContextDone(const base::Error& err);
bool ContextDone(const std::optional<base::Error>& err);

// Keeps the first error of a sequence of steps: `err` takes `result`'s error only when it holds none yet.
inline void KeepFirst(std::optional<base::Error>& err, const base::Result<void>& result) {
  if (!err && !result) err = result.error();
}
inline void KeepFirst(base::Result<void>& err, const base::Result<void>& result) {
  if (err && !result) err = result;
}

// Closes `closer` (anything with `Result<void> Close()`) when there is one, and keeps the close error in
// `err` only when `err` holds no error yet: a clean-up step never hides an earlier failure.
template <class Closer, class Slot>
void SafeClose(Closer* closer, Slot& err) {
  if (closer == nullptr) return;
  KeepFirst(err, closer->Close());
}

// Calls `fn` (returning `Result<void>`) and keeps its error the same way.
template <class Fn, class Slot>
void SafeCall(Fn&& fn, Slot& err) {
  KeepFirst(err, std::forward<Fn>(fn)());
}

// The details of an error whose text may be shown to a user, found on such an error with
// `err.As<errz::UserError>()`. Errors made by `NewUserErrorWithCause` also carry the user mark of
// `base::Error`, so `err.IsUser()` holds for them and for whatever wraps them.
struct UserError : base::ErrorPayload {
  std::string Message;
  std::optional<base::Error> Cause;

  // The message when there is no cause; the cause's text when the message is empty; else
  // "message: cause".
  std::string Error() const;
  const base::Error* Unwrap() const { return Cause ? &*Cause : nullptr; }
};

// An error with the user mark and a `UserError` payload. Its text follows `UserError::Error`, and it wraps
// `cause`, so `base::Is` finds the cause through it.
base::Error NewUserErrorWithCause(std::string message, std::optional<base::Error> cause);

// Whether the error is, or wraps, an error a user can fix.
inline bool IsUserError(const base::Error& err) { return err.IsUser(); }

}  // namespace agent_server::tool::errz
