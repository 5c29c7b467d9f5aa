#pragma once

#include <string_view>

namespace base {

// Names the calling thread as `top -H`, perf and debuggers show it, after what it does ("rpc-poller",
// "timer"). The kernel keeps 15 bytes: a longer name is cut there.
void SetThreadName(std::string_view name);

}  // namespace base
