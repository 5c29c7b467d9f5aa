// How much address space the process has left under its limit (RLIMIT_AS), so that a server refuses new work
// while it still has the memory to say so, instead of failing an allocation somewhere it cannot recover from
// (a library that aborts, a thread that cannot start, an exception on a thread that has nobody to catch it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

namespace base {

class MemoryHeadroom {
 public:
  // Address space in use, in bytes.
  using UsedFn = std::function<size_t()>;

  // A process with `limit` bytes of address space, of which `used` tells the part in use. `limit` 0: no limit,
  // never short.
  MemoryHeadroom(size_t limit, UsedFn used);

  // The process's own: its RLIMIT_AS as it was at the first call, its address space from /proc/self/statm
  // less what the allocator holds free.
  static MemoryHeadroom& Process();

  // True when what is left under the limit is below the margin kept for work already taken: new work (a call,
  // a thread) is to be refused. Costs an atomic load without a limit, and reads the usage at most once per
  // millisecond with one.
  bool Short();

  // Marks the process short for the next 100 ms whatever the readings say; called when an allocation, or the
  // making of a thread, failed.
  void MarkShort();

  size_t limit() const { return limit_; }

  // The margin kept below `limit`: an eighth, within 48 MiB and 256 MiB. Besides the calls in flight, it leaves
  // room for the threads the RPC runtime makes on its own, which it cannot do without.
  static size_t MarginFor(size_t limit);

 private:
  const size_t limit_;
  const size_t margin_;
  UsedFn used_;
  std::atomic<bool> short_{false};
  std::atomic<int64_t> next_read_ns_{0};
  std::atomic<int64_t> short_until_ns_{0};
};

// Bytes the process's allocator holds free and would hand out again before asking the system for more; the
// program sets it once at start when its allocator can tell (null: none).
void SetAllocatorFreeBytes(size_t (*fn)());

// Installs a handler for failed allocations (`std::set_new_handler`) that releases a reserve of address space
// taken now, so that the failing allocation and the work in flight can still finish, and marks the process
// short so that new work is refused. The reserve is taken again once the process has its margin back. Threads
// made afterwards take 2 MiB stacks, as a limit counts each stack whole. Does nothing without an address-space
// limit.
void InstallMemoryReserve();

}  // namespace base
