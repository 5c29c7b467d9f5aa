#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/mutex.h"

namespace pillar::correlation {

// A new correlation ID: a ULID made from the current time and the process's entropy source (26 characters
// of Crockford base 32, sortable by time), or "E:" and `EncodeReverseBase62` of the current Unix time in
// nanoseconds when that fails. Never fails. Thread-safe.
std::string SafeRandomID();

// A universally unique lexicographically sortable identifier: a 48-bit big-endian Unix time in
// milliseconds followed by 80 random bits.
struct Ulid {
  std::array<uint8_t, 16> bytes{};

  // The canonical text: 26 characters of Crockford base 32 ("0123456789ABCDEFGHJKMNPQRSTVWXYZ").
  std::string String() const;
};

// The entropy of ULIDs: monotonic within one millisecond (each new random part is the previous one plus a
// random increment between 1 and 2^32 - 1), drawn afresh in a new millisecond. Reads random bytes through a
// 4,096-byte buffer. Thread-safe: a lock serialises the reads, which keeps IDs made in one millisecond
// strictly increasing across threads.
class UlidEntropy {
 public:
  // Fills the span with random bytes or fails.
  using RandomReader = std::function<base::Result<void>(std::span<uint8_t>)>;

  // Reads the system's cryptographic random source.
  UlidEntropy();
  explicit UlidEntropy(RandomReader reader);
  UlidEntropy(const UlidEntropy&) = delete;
  UlidEntropy& operator=(const UlidEntropy&) = delete;

  // Fails when the random source fails, when the random part would overflow within the millisecond, or when
  // `unix_ms` does not fit in 48 bits.
  base::Result<Ulid> Make(uint64_t unix_ms);

  // The process's entropy source.
  static UlidEntropy& Process();

 private:
  base::Result<void> ReadLocked(std::span<uint8_t> out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  base::Mutex mu_;
  RandomReader reader_ ABSL_GUARDED_BY(mu_);
  std::array<uint8_t, 4096> buffer_ ABSL_GUARDED_BY(mu_){};
  size_t buffered_ ABSL_GUARDED_BY(mu_) = 0;  // unread bytes at the end of `buffer_`
  uint64_t last_ms_ ABSL_GUARDED_BY(mu_) = 0;
  bool has_last_ ABSL_GUARDED_BY(mu_) = false;
  // The previous random part: 16 high bits and 64 low bits.
  uint16_t last_hi_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t last_lo_ ABSL_GUARDED_BY(mu_) = 0;
};

// A ULID's text from `entropy` at `now`, or the pseudo-random fallback when that fails.
std::string GenerateRandomCorrelationIDWithFallback(UlidEntropy& entropy, std::chrono::system_clock::time_point now);
// "E:" followed by `EncodeReverseBase62` of the Unix time of `now` in nanoseconds.
std::string GeneratePseudorandomCorrelationID(std::chrono::system_clock::time_point now);
// Base 62 over "0-9a-zA-Z", least significant digit first; 0 gives "0", a negative number "".
std::string EncodeReverseBase62(int64_t n);

}  // namespace pillar::correlation
