// The program's operators new and delete, failing large allocations on request. They are kept out of the
// tests' own file: where the compiler sees both a standard container's delete and this free(), it takes the
// pair for a mismatch.
#include "agent-server/internal/tool/yamlmsg/failing_allocator.h"

#include <cstdlib>
#include <new>

thread_local size_t fail_allocations_from = 0;

void* operator new(size_t size) {
  if (fail_allocations_from != 0 && size >= fail_allocations_from) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (fail_allocations_from != 0 && size >= fail_allocations_from) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& nt) noexcept { return ::operator new(size, nt); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
