/*
 * Defines the closed-channel error and the per-thread counter that rotates where `Select` starts.
 */
#include "base/chan.h"

namespace base {

const Error kChanClosed("channel closed");

namespace chan_internal {

size_t NextSelectStart() {
  thread_local size_t next = 0;
  return next++;
}

}  // namespace chan_internal
}  // namespace base
