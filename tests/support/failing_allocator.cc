// Kept out of the tests' own files: where the compiler sees both a standard container's delete and this
// free(), it takes the pair for a mismatch.
#include "tests/support/failing_allocator.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// The bounds of the program's own code, from the linker.
extern "C" char __executable_start;
extern "C" char etext;

thread_local size_t fail_allocations_from = 0;

namespace {

std::atomic<size_t> every_nth{0};
std::atomic<size_t> own_allocations{0};
std::atomic<size_t> failed{0};

enum class Code { kOwn, kLibrary, kNeutral };

// The program's functions by address, from its symbol table: the code of gRPC's headers and of the C++
// library's templates is compiled into the program too, and only the names tell it from the program's own.
struct Function {
  uintptr_t start;
  uintptr_t end;
  const char* name;
};
const std::vector<Function>* functions = nullptr;

// Reads the program's symbol table once; its names stay mapped for the life of the process.
void LoadFunctions() {
  if (functions != nullptr) return;
  auto* out = new std::vector<Function>();
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      const auto* base = static_cast<const char*>(map);
      const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
      const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
      const auto* ph = reinterpret_cast<const Elf64_Phdr*>(base + eh->e_phoff);
      uintptr_t first_load = 0;
      for (int i = 0; i < eh->e_phnum; ++i) {
        if (ph[i].p_type == PT_LOAD) {
          first_load = ph[i].p_vaddr;
          break;
        }
      }
      const uintptr_t bias = reinterpret_cast<uintptr_t>(&__executable_start) - first_load;
      for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_SYMTAB) continue;
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
        const char* names = base + sh[sh[i].sh_link].sh_offset;
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
          if (ELF64_ST_TYPE(syms[k].st_info) != STT_FUNC || syms[k].st_value == 0) continue;
          out->push_back({bias + syms[k].st_value, bias + syms[k].st_value + syms[k].st_size, names + syms[k].st_name});
        }
      }
    }
  }
  if (fd >= 0) ::close(fd);
  std::sort(out->begin(), out->end(), [](const Function& a, const Function& b) { return a.start < b.start; });
  functions = out;
}

// Whose code `pc` is: the program's own; gRPC's (its shared libraries and the code of its headers) or another
// shared library's; the C++ library's and the C runtime's, which allocate on behalf of whoever called them.
Code Classify(uintptr_t pc) {
  if (pc >= reinterpret_cast<uintptr_t>(&__executable_start) && pc < reinterpret_cast<uintptr_t>(&etext)) {
    auto it = std::upper_bound(functions->begin(), functions->end(), pc,
                               [](uintptr_t at, const Function& f) { return at < f.start; });
    if (it == functions->begin() || pc >= std::prev(it)->end) return Code::kOwn;
    const char* name = std::prev(it)->name;
    for (const char* grpc : {"_ZN4grpc", "_ZNK4grpc", "_ZZN4grpc", "_ZZNK4grpc"}) {
      if (std::strncmp(name, grpc, std::strlen(grpc)) == 0) return Code::kLibrary;
    }
    for (const char* runtime : {"_ZNSt", "_ZNKSt", "_ZSt", "_ZN9__gnu_cxx", "_ZNK9__gnu_cxx", "_Znwm", "_Znam", "_ZnwmRK"}) {
      if (std::strncmp(name, runtime, std::strlen(runtime)) == 0) return Code::kNeutral;
    }
    return Code::kOwn;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fname == nullptr) return Code::kLibrary;
  const char* base = std::strrchr(info.dli_fname, '/');
  base = base != nullptr ? base + 1 : info.dli_fname;
  for (const char* runtime : {"libstdc++", "libc.", "libgcc_s", "libasan", "libubsan", "ld-linux"}) {
    if (std::strncmp(base, runtime, std::strlen(runtime)) == 0) return Code::kNeutral;
  }
  return Code::kLibrary;
}

// Walks from the allocation's caller outwards to the first frame that is someone's: the allocation is theirs.
struct Walk {
  uintptr_t caller;
  bool started = false;
  Code owner = Code::kLibrary;
};

_Unwind_Reason_Code Step(_Unwind_Context* ctx, void* arg) {
  auto* walk = static_cast<Walk*>(arg);
  const uintptr_t pc = _Unwind_GetIP(ctx);
  if (!walk->started) {
    // The allocator's own frames come first.
    if (pc != walk->caller) return _URC_NO_REASON;
    walk->started = true;
  }
  Code code = Classify(pc - 1);
  if (code == Code::kNeutral) return _URC_NO_REASON;
  walk->owner = code;
  return _URC_END_OF_STACK;
}

bool MadeByOwnCode(const void* caller) {
  Walk walk{.caller = reinterpret_cast<uintptr_t>(caller)};
  _Unwind_Backtrace(Step, &walk);
  return walk.owner == Code::kOwn;
}

// Whether this allocation, made from `caller`, is one to fail.
bool ShouldFail(size_t size, const void* caller) {
  if (fail_allocations_from != 0 && size >= fail_allocations_from) return true;
  const size_t n = every_nth.load(std::memory_order_relaxed);
  if (n == 0) return false;
  if (!MadeByOwnCode(caller)) return false;
  if (own_allocations.fetch_add(1, std::memory_order_relaxed) % n != n - 1) return false;
  failed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* Allocate(size_t size, const void* caller) noexcept {
  if (ShouldFail(size, caller)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace testsupport {

void FailEveryNthOwnAllocation(size_t n) {
  LoadFunctions();
  own_allocations.store(0, std::memory_order_relaxed);
  failed.store(0, std::memory_order_relaxed);
  every_nth.store(n, std::memory_order_relaxed);
}

size_t FailedOwnAllocations() { return failed.load(std::memory_order_relaxed); }

}  // namespace testsupport

void* operator new(size_t size) {
  if (void* p = Allocate(size, __builtin_return_address(0))) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (void* p = Allocate(size, __builtin_return_address(0))) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size, __builtin_return_address(0)); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, __builtin_return_address(0));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
