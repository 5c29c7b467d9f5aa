#pragma once

namespace pillar::monitoring {

// Under an address-space limit, lets the process tell when it runs short (`base::MemoryHeadroom`), counting what
// the allocator holds free as available, and keeps a reserve that a failed allocation releases. Call once at
// start, before the servers; does nothing without a limit.
void WatchAddressSpace();

}  // namespace pillar::monitoring
