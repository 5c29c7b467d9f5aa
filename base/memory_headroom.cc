#include "base/memory_headroom.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace base {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr auto kReadEvery = std::chrono::milliseconds(1);
// Enough for the allocation that failed and what the calls in flight still need to end.
constexpr size_t kReserveBytes = 16 * kMiB;
constexpr size_t kThreadStackBytes = 2 * kMiB;
constexpr auto kHoldAfterFailure = std::chrono::milliseconds(100);

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<size_t (*)()> allocator_free{nullptr};

// The process's address space from /proc/self/statm (its first field, in pages); the file stays open, and each
// read regenerates it.
size_t MappedBytes() {
  static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return static_cast<size_t>(std::strtoull(buf, nullptr, 10)) * page;
}

// What the heap can still grow into is what counts: the stacks of idle threads are reusable only by threads,
// so they count as taken.
size_t ProcessUsed() {
  size_t mapped = MappedBytes();
  size_t (*free_fn)() = allocator_free.load(std::memory_order_acquire);
  size_t reusable = free_fn != nullptr ? free_fn() : 0;
  return mapped > reusable ? mapped - reusable : 0;
}

size_t AddressSpaceLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(lim.rlim_cur);
}

// The reserve released by the handler of failed allocations. Its address, or null once released.
std::atomic<void*> reserve{nullptr};

void* MapReserve() {
  void* p = ::mmap(nullptr, kReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void OnAllocationFailure() {
  MemoryHeadroom::Process().MarkShort();
  void* held = reserve.exchange(nullptr, std::memory_order_acq_rel);
  // Nothing left to give back: the allocation fails for good.
  if (held == nullptr) throw std::bad_alloc();
  ::munmap(held, kReserveBytes);
}

std::atomic<bool> reserve_installed{false};

}  // namespace

MemoryHeadroom::MemoryHeadroom(size_t limit, UsedFn used)
    : limit_(limit), margin_(limit == 0 ? 0 : MarginFor(limit)), used_(std::move(used)) {}

size_t MemoryHeadroom::MarginFor(size_t limit) { return std::clamp(limit / 8, 48 * kMiB, 256 * kMiB); }

MemoryHeadroom& MemoryHeadroom::Process() {
  // Made in place, never destroyed (threads may still ask at exit), and without allocating: it is first asked
  // for on paths that must not throw.
  alignas(MemoryHeadroom) static unsigned char storage[sizeof(MemoryHeadroom)];
  static MemoryHeadroom* process = new (storage) MemoryHeadroom(AddressSpaceLimit(), ProcessUsed);
  return *process;
}

bool MemoryHeadroom::Short() {
  if (limit_ == 0) return false;
  const int64_t now = NowNs();
  if (now < short_until_ns_.load(std::memory_order_relaxed)) return true;
  int64_t due = next_read_ns_.load(std::memory_order_relaxed);
  // One reader at a time; the others go by the last reading.
  if (now >= due && next_read_ns_.compare_exchange_strong(due, now + kReadEvery / std::chrono::nanoseconds(1),
                                                           std::memory_order_relaxed)) {
    const size_t used = used_();
    const bool is_short = used + margin_ > limit_;
    short_.store(is_short, std::memory_order_relaxed);
    if (!is_short && reserve_installed.load(std::memory_order_relaxed) &&
        reserve.load(std::memory_order_relaxed) == nullptr && used + margin_ + kReserveBytes <= limit_) {
      // The margin is back: so is the reserve, for the next shortage.
      void* p = MapReserve();
      void* expected = nullptr;
      if (p != nullptr && !reserve.compare_exchange_strong(expected, p)) ::munmap(p, kReserveBytes);
    }
    return is_short;
  }
  return short_.load(std::memory_order_relaxed);
}

void MemoryHeadroom::MarkShort() {
  // A failure is surer than the reading, which counts what can be reused by estimate: it holds for a while
  // whatever the readings say.
  short_until_ns_.store(NowNs() + kHoldAfterFailure / std::chrono::nanoseconds(1), std::memory_order_relaxed);
  short_.store(true, std::memory_order_relaxed);
}

void SetAllocatorFreeBytes(size_t (*fn)()) { allocator_free.store(fn, std::memory_order_release); }

void InstallMemoryReserve() {
  if (MemoryHeadroom::Process().limit() == 0 || reserve_installed.exchange(true)) return;
  // Under a limit, each thread's stack takes its whole size from it up front: the threads made from now on
  // (the program's and its libraries') take a quarter of the usual 8 MiB, which their work stays far below.
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    size_t size = 0;
    if (::pthread_attr_getstacksize(&attr, &size) == 0 && size > kThreadStackBytes &&
        ::pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0) {
      (void)::pthread_setattr_default_np(&attr);
    }
    ::pthread_attr_destroy(&attr);
  }
  reserve.store(MapReserve(), std::memory_order_release);
  std::set_new_handler(OnAllocationFailure);
}

}  // namespace base
