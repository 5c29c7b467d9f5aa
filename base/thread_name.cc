#include "base/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace base {

void SetThreadName(std::string_view name) {
  std::array<char, 16> buf{};
  const size_t n = std::min(name.size(), buf.size() - 1);
  std::copy_n(name.data(), n, buf.data());
  // Fails only for a name too long, which cannot happen here.
  (void)pthread_setname_np(pthread_self(), buf.data());
}

}  // namespace base
