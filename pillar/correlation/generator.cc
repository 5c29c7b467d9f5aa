/*
 * Makes correlation IDs from a millisecond time and 80 bits of entropy, falling back to the
 * nanosecond time in base 62 when no ULID can be made. SafeRandomID feeds the clock and the shared
 * entropy source into this path. Make holds the lock from the comparison with the last millisecond
 * until the new random part is stored, so concurrent callers build on each other's values.
 */
#include "pillar/correlation/generator.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pillar::correlation {

namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr char kBase62[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr uint64_t kMaxUlidTime = (uint64_t{1} << 48) - 1;

base::Result<void> ReadSystemRandom(std::span<uint8_t> out) {
  while (!out.empty()) {
    ssize_t n = getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(std::string("read random bytes: ") + std::strerror(errno));
    }
    out = out.subspan(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace

std::string Ulid::String() const {
  unsigned __int128 v = 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  std::string out(26, '0');
  // Filled from the right, 5 bits at a time; 26 characters cover 130 bits, so the first one gets
  // only the top 3.
  for (int i = 25; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kCrockford[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return out;
}

UlidEntropy::UlidEntropy() : UlidEntropy(ReadSystemRandom) {}

UlidEntropy::UlidEntropy(RandomReader reader) : reader_(std::move(reader)) {}

UlidEntropy& UlidEntropy::Process() {
  // Never destroyed, so it stays usable while other static objects are torn down at exit.
  static auto& entropy = *new UlidEntropy();
  return entropy;
}

base::Result<void> UlidEntropy::ReadLocked(std::span<uint8_t> out) {
  while (!out.empty()) {
    if (buffered_ == 0) {
      if (auto r = reader_(buffer_); !r) return r;
      buffered_ = buffer_.size();
    }
    size_t n = std::min(out.size(), buffered_);
    // Unread bytes sit at the end: after a first read of 10 bytes 4,086 remain, and the next copy
    // starts at offset 10.
    std::memcpy(out.data(), buffer_.data() + (buffer_.size() - buffered_), n);
    buffered_ -= n;
    out = out.subspan(n);
  }
  return base::Ok();
}

base::Result<Ulid> UlidEntropy::Make(uint64_t unix_ms) {
  if (unix_ms > kMaxUlidTime) return base::Fail("ulid: bad timestamp");
  base::MutexLock lock(&mu_);
  uint16_t hi = 0;
  uint64_t lo = 0;
  if (has_last_ && last_ms_ == unix_ms) {
    uint8_t raw[4];
    if (auto r = ReadLocked(raw); !r) return std::unexpected(std::move(r).error());
    uint32_t u = uint32_t{raw[0]} << 24 | uint32_t{raw[1]} << 16 | uint32_t{raw[2]} << 8 | raw[3];
    // Adding 1 after the remainder rules out an increment of 0, which would repeat the ID; u =
    // 0xFFFFFFFF gives 0 + 1 = 1.
    uint64_t inc = 1 + u % 0xFFFFFFFFu;  // 1 .. 2^32 - 1
    lo = last_lo_ + inc;
    hi = last_hi_;
    // A sum below the old value means the low 64 bits wrapped, so one is carried into the high 16.
    if (lo < last_lo_) {
      if (hi == UINT16_MAX) return base::Fail("ulid: monotonic entropy overflow");
      ++hi;
    }
  } else {
    uint8_t raw[10];
    if (auto r = ReadLocked(raw); !r) return std::unexpected(std::move(r).error());
    hi = static_cast<uint16_t>(raw[0] << 8 | raw[1]);
    for (int i = 2; i < 10; ++i) lo = lo << 8 | raw[i];
  }
  // Recorded only on success: a failed call leaves the previous random part in place.
  has_last_ = true;
  last_ms_ = unix_ms;
  last_hi_ = hi;
  last_lo_ = lo;

  Ulid u;
  for (int i = 0; i < 6; ++i) u.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(unix_ms >> (8 * (5 - i)));
  u.bytes[6] = static_cast<uint8_t>(hi >> 8);
  u.bytes[7] = static_cast<uint8_t>(hi);
  for (int i = 0; i < 8; ++i) u.bytes[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(lo >> (8 * (7 - i)));
  return u;
}

std::string EncodeReverseBase62(int64_t n) {
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out += kBase62[n % 62];
    n /= 62;
  }
  return out;
}

std::string GeneratePseudorandomCorrelationID(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return "E:" + EncodeReverseBase62(ns);
}

std::string GenerateRandomCorrelationIDWithFallback(UlidEntropy& entropy, std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A negative count skips the ULID, and its fallback is just "E:" since negative numbers produce
  // no digits.
  if (ms >= 0) {
    if (auto u = entropy.Make(static_cast<uint64_t>(ms))) return u->String();
  }
  return GeneratePseudorandomCorrelationID(now);
}

std::string SafeRandomID() {
  return GenerateRandomCorrelationIDWithFallback(UlidEntropy::Process(), std::chrono::system_clock::now());
}

}  // namespace pillar::correlation
