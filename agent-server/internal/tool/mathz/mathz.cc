#include "agent-server/internal/tool/mathz/mathz.h"

#include <limits>

namespace agent_server::tool::mathz {

int64_t Rand::Int63() {
  base::MutexLock lock(&mu_);
  return static_cast<int64_t>(r_() >> 1);
}

int64_t Rand::Int63nLocked(int64_t n) {
  if (n <= 0) return 0;
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(r_);
}

int64_t Rand::Int63n(int64_t n) {
  base::MutexLock lock(&mu_);
  return Int63nLocked(n);
}

double Rand::Float64() {
  base::MutexLock lock(&mu_);
  constexpr int64_t kOne = int64_t{1} << 53;
  return static_cast<double>(Int63nLocked(kOne)) / static_cast<double>(kOne);
}

std::chrono::nanoseconds Rand::DurationWithJitter(std::chrono::nanoseconds d, int64_t percent) {
  using Wide = __int128;
  constexpr Wide kMax = std::numeric_limits<int64_t>::max();
  constexpr Wide kMin = std::numeric_limits<int64_t>::min();
  Wide j = static_cast<Wide>(d.count()) * percent / 100;
  if (j <= 0) return d;
  // The spread 2j must fit the random source's range.
  if (j > kMax / 2) j = kMax / 2;
  Wide result = static_cast<Wide>(d.count()) - j + Int63n(static_cast<int64_t>(2 * j));
  if (result > kMax) result = kMax;
  if (result < kMin) result = kMin;
  return std::chrono::nanoseconds(static_cast<int64_t>(result));
}

void Rand::Shuffle(int64_t n, const std::function<void(int64_t, int64_t)>& swap) {
  base::MutexLock lock(&mu_);
  for (int64_t i = n - 1; i > 0; --i) swap(i, Int63nLocked(i + 1));
}

Rand& Default() {
  static Rand& r = *new Rand(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  return r;
}

}  // namespace agent_server::tool::mathz
