#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

#include "base/mutex.h"

namespace agent_server::tool::mathz {

// A pseudo-random source behind a lock. Thread-safe; never blocks beyond the lock.
class Rand {
 public:
  explicit Rand(uint64_t seed) : r_(seed) {}
  Rand(const Rand&) = delete;
  Rand& operator=(const Rand&) = delete;

  // A non-negative 63-bit integer.
  int64_t Int63();
  // An integer in [0, n); 0 when `n` is not positive (there is no such integer).
  int64_t Int63n(int64_t n);
  // A number in [0, 1).
  double Float64();
  // `d` moved by up to `percent` per cent either way: j = d * percent / 100 (truncated), the result is
  // uniform in [d - j, d + j). `d` is returned unchanged when that range is empty (j <= 0), so tiny or
  // negative durations and percentages are safe; the result saturates instead of overflowing.
  std::chrono::nanoseconds DurationWithJitter(std::chrono::nanoseconds d, int64_t percent);
  // Puts `n` items in a uniformly random order by calling `swap(i, j)` with positions below `n`. `swap`
  // runs under the lock and must not use this source.
  void Shuffle(int64_t n, const std::function<void(int64_t, int64_t)>& swap);

 private:
  int64_t Int63nLocked(int64_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  base::Mutex mu_;
  std::mt19937_64 r_ ABSL_GUARDED_BY(mu_);
};

// The process-wide source, seeded with the time the program started, in nanoseconds.
Rand& Default();

inline int64_t Int63() { return Default().Int63(); }
inline int64_t Int63n(int64_t n) { return Default().Int63n(n); }
inline double Float64() { return Default().Float64(); }
inline std::chrono::nanoseconds DurationWithJitter(std::chrono::nanoseconds d, int64_t percent) {
  return Default().DurationWithJitter(d, percent);
}
inline void Shuffle(int64_t n, const std::function<void(int64_t, int64_t)>& swap) { Default().Shuffle(n, swap); }

}  // namespace agent_server::tool::mathz
