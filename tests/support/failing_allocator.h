#pragma once

#include <cstddef>

// The program's operators new and delete, replaced for tests that run out of memory without exhausting the
// machine's. Link `testsupport_failing_allocator` into a test binary of its own: every allocation of that
// binary goes through them.

// Allocations of at least this many bytes fail on this thread while it is non-zero.
extern thread_local size_t fail_allocations_from;

namespace testsupport {

// While `n` is non-zero, every `n`th allocation made by the program's own code, on any thread, fails (the
// plain form throws `std::bad_alloc`, the nothrow form returns null). Allocations that the shared libraries
// make themselves (gRPC's core, protobuf, the C++ library's out-of-line code) never fail: gRPC's core ends
// the process on a failed allocation of its own, which is out of the program's hands. 0 stops the failures.
void FailEveryNthOwnAllocation(size_t n);
// The allocations failed since the last `FailEveryNthOwnAllocation`.
size_t FailedOwnAllocations();

}  // namespace testsupport
