#pragma once

#include <cstddef>

// Allocations of at least this many bytes fail while it is non-zero: how the tests run out of memory without
// exhausting the machine's.
extern thread_local size_t fail_allocations_from;
