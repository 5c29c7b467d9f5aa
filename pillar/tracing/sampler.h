#pragma once

#include <algorithm>
#include <chrono>
#include <string_view>

namespace pillar::tracing {

// Decides whether a new trace is recorded, by the operation of its first span. Thread-safe.
class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual bool IsSampled(std::string_view operation) = 0;
};

// A bucket of credit that fills at `rate` traces a second, holding at most `max_balance`; each trace
// recorded spends one. Thread-compatible.
class RateLimiter {
 public:
  RateLimiter(double rate, double max_balance)
      : rate_(std::max(rate, 0.0)), max_balance_(max_balance), balance_(max_balance),
        last_(std::chrono::steady_clock::now()) {}

  bool Allow() {
    const auto now = std::chrono::steady_clock::now();
    balance_ = std::min(balance_ + std::chrono::duration<double>(now - last_).count() * rate_, max_balance_);
    last_ = now;
    if (balance_ < 1) return false;
    balance_ -= 1;
    return true;
  }

 private:
  double rate_;
  double max_balance_;
  double balance_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace pillar::tracing
