#pragma once

// Timestamps at named points of a request's way through the server, for a benchmark that splits a
// request's time into its hand-offs. Nothing is recorded unless a benchmark starts a recording: a mark then
// costs one relaxed atomic load and a branch.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace base::probe {

struct Mark {
  // The point's name, a string literal.
  const char* point = nullptr;
  // The steady clock's time since its epoch, which processes on one machine share.
  int64_t ns = 0;
  // The kernel's ID of the thread that passed the point.
  int32_t thread = 0;
};

namespace internal {
extern std::atomic<bool> recording;
void Record(const char* point) noexcept;
}  // namespace internal

// Records that the calling thread passed `point` (a string literal, which the recording keeps a pointer to).
inline void Here(const char* point) noexcept {
  if (internal::recording.load(std::memory_order_relaxed)) [[unlikely]] internal::Record(point);
}

// Starts a recording of at most `capacity` marks; marks beyond it are dropped. Not thread-safe with `Stop`.
void Start(size_t capacity);
// Ends the recording and returns its marks in the order of their times.
std::vector<Mark> Stop();

}  // namespace base::probe
