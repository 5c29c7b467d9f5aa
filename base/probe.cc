#include "base/probe.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace base::probe {
namespace internal {

std::atomic<bool> recording{false};

namespace {

// One mark as it is written: its point is published last, so that a reader that sees it sees the rest.
struct Slot {
  int64_t ns = 0;
  int32_t thread = 0;
  std::atomic<const char*> point{nullptr};
};

// The recording's marks; written only below `next`, each slot by the thread that took it.
struct Buffer {
  std::unique_ptr<Slot[]> slots;
  size_t capacity = 0;
  std::atomic<size_t> next{0};
};

Buffer& Marks() {
  // Never destroyed: a thread may pass a point while the process ends.
  static auto* buffer = new Buffer;
  return *buffer;
}

int32_t ThreadId() {
  thread_local const int32_t id = static_cast<int32_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace

void Record(const char* point) noexcept {
  Buffer& b = Marks();
  const size_t at = b.next.fetch_add(1, std::memory_order_relaxed);
  if (at >= b.capacity) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  Slot& slot = b.slots[at];
  slot.ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  slot.thread = ThreadId();
  slot.point.store(point, std::memory_order_release);
}

}  // namespace internal

void Start(size_t capacity) {
  internal::Buffer& b = internal::Marks();
  internal::recording.store(false);
  b.slots = std::make_unique<internal::Slot[]>(capacity);
  b.capacity = capacity;
  b.next.store(0);
  internal::recording.store(true);
}

std::vector<Mark> Stop() {
  internal::Buffer& b = internal::Marks();
  internal::recording.store(false);
  // A thread that saw the recording on just before may still be writing its mark: give it time to land. One
  // that has not landed by then is left out.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const size_t n = std::min(b.next.load(), b.capacity);
  std::vector<Mark> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const internal::Slot& slot = b.slots[i];
    if (const char* point = slot.point.load(std::memory_order_acquire)) out.push_back(Mark{point, slot.ns, slot.thread});
  }
  std::stable_sort(out.begin(), out.end(), [](const Mark& a, const Mark& b) { return a.ns < b.ns; });
  return out;
}

}  // namespace base::probe
