/*
 * Builds the lock from a flag under an internal mutex, so that a wait can end by release or by
 * context.
 */
#include "agent-server/internal/tool/cache/cache.h"

#include <cstdio>
#include <cstdlib>

namespace agent_server::tool::cache {

bool BetterMutex::Lock(const base::Context& ctx) {
  auto wake = ctx.OnDone([this] {
    // Signalling under mu_ keeps the context's end from slipping between a waiter's check and its
    // sleep.
    base::MutexLock lock(&mu_);
    released_.SignalAll();
  });
  base::MutexLock lock(&mu_);
  released_.Wait(lock, [&] { return !locked_ || ctx.Done(); });
  if (locked_) return false;
  locked_ = true;
  return true;
}

bool BetterMutex::TryLock() {
  base::MutexLock lock(&mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void BetterMutex::Unlock() {
  base::MutexLock lock(&mu_);
  if (!locked_) {
    std::fprintf(stderr, "unlock of unlocked mutex\n");
    std::abort();
  }
  locked_ = false;
  released_.SignalAll();
}

}  // namespace agent_server::tool::cache
