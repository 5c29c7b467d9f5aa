#include "pillar/monitoring/address_space.h"

#include <cstddef>

#include "base/memory_headroom.h"

#ifndef VARNEL_NO_TCMALLOC
#include <gperftools/malloc_extension.h>
#include <gperftools/tcmalloc.h>
#endif

namespace pillar::monitoring {
namespace {

#ifndef VARNEL_NO_TCMALLOC
// tcmalloc keeps the address space it took for good (it only tells the kernel it no longer needs the pages):
// what it holds free is handed out again before it maps more.
size_t TcmallocFreeBytes() {
  size_t total = 0;
  for (const char* property : {"tcmalloc.pageheap_free_bytes", "tcmalloc.pageheap_unmapped_bytes",
                               "tcmalloc.central_cache_free_bytes", "tcmalloc.transfer_cache_free_bytes",
                               "tcmalloc.thread_cache_free_bytes"}) {
    size_t value = 0;
    if (MallocExtension::instance()->GetNumericProperty(property, &value)) total += value;
  }
  return total;
}
#endif

}  // namespace

void WatchAddressSpace() {
  base::InstallMemoryReserve();
  if (base::MemoryHeadroom::Process().limit() == 0) return;
#ifndef VARNEL_NO_TCMALLOC
  base::SetAllocatorFreeBytes(TcmallocFreeBytes);
  // A failed malloc goes through the handler that releases the reserve, like a failed new: the libraries that
  // end the process when malloc fails (the RPC runtime does) then get their memory.
  tc_set_new_mode(1);
#endif
}

}  // namespace pillar::monitoring
