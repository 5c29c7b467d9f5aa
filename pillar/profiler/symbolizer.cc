/*
 * Turns addresses in the running process into function names by reading the ELF files behind its
 * loaded objects. The constructor records the executable segments and their load biases; Lookup
 * finds the segment, loads its file's symbols on first need, and searches them by the address as
 * linked. The object, bias and table vectors run in parallel, so an index into one is valid in the
 * others. Symbol names stay in the mapped file and are copied out when a lookup returns.
 */
#include "pillar/profiler/symbolizer.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace pillar::profiler {

// One object file's function symbols, sorted by address, with names pointing into the mapped file.
struct Symbolizer::Table {
  // The address is the one in the file, before the load bias. The name is borrowed from the
  // mapping and is valid only while the Table lives.
  struct Symbol {
    uint64_t value;
    uint64_t size;
    const char* name;
  };

  // The mapping is absent when loading failed before it was made.
  ~Table() {
    if (data != nullptr) ::munmap(data, size);
  }

  void* data = nullptr;
  size_t size = 0;
  std::vector<Symbol> symbols;
};

namespace {

// The demangler allocates its result with malloc, hence the free deleter. Names it rejects, such
// as plain C ones, are returned as they are.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                         &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

std::string SelfPath() {
  std::array<char, 4096> buf{};
  // readlink does not terminate the buffer, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string("/proc/self/exe");
}

// Reads the function symbols of the ELF file at `path`; an empty table when it cannot be read.
void Load(const std::string& path, auto& table) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // A file shorter than an ELF header is refused here, because the header is copied below without
  // another size check.
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    ::close(fd);
    return;
  }
  void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (data == MAP_FAILED) return;
  // Handed to the table before any validation, so that the early returns below leave the unmapping
  // to its destructor.
  table.data = data;
  table.size = static_cast<size_t>(st.st_size);
  const char* base = static_cast<const char*>(data);
  const size_t size = table.size;

  Elf64_Ehdr eh;
  std::memcpy(&eh, base, sizeof eh);
  // The section count is compared by division, which cannot overflow as multiplying it by the
  // header size could.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff == 0 || eh.e_shoff > size ||
      eh.e_shnum > (size - eh.e_shoff) / sizeof(Elf64_Shdr)) {
    return;
  }
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    // Copied out because the offset in the file need not be aligned for the struct.
    std::memcpy(&sh, base + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
    return sh;
  };
  // The full table names static functions too; stripped files keep only the dynamic one.
  for (Elf64_Word wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (size_t i = 0; i < eh.e_shnum; ++i) {
      Elf64_Shdr sh = section(i);
      // For a symbol table, sh_link is the index of the section that holds its names.
      if (sh.sh_type != wanted || sh.sh_link >= eh.e_shnum || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
      Elf64_Shdr strtab = section(sh.sh_link);
      // Both sections must lie within the file; subtracting from the size avoids wrap-around. The
      // final zero byte guarantees that a name starting inside the string table also ends there.
      if (sh.sh_offset > size || sh.sh_size > size - sh.sh_offset || strtab.sh_offset > size ||
          strtab.sh_size > size - strtab.sh_offset || strtab.sh_size == 0 ||
          base[strtab.sh_offset + strtab.sh_size - 1] != '\0') {
        continue;
      }
      for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        std::memcpy(&sym, base + sh.sh_offset + off, sizeof sym);
        unsigned type = ELF64_ST_TYPE(sym.st_info);
        // Undefined symbols are functions imported from other objects and have no code here.
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0 ||
            sym.st_name >= strtab.sh_size) {
          continue;
        }
        table.symbols.push_back({sym.st_value, sym.st_size, base + strtab.sh_offset + sym.st_name});
      }
      if (!table.symbols.empty()) break;
    }
    if (!table.symbols.empty()) break;
  }
  // Lookup's binary search needs this order.
  std::sort(table.symbols.begin(), table.symbols.end(),
            [](const auto& a, const auto& b) { return a.value < b.value; });
}

}  // namespace

Symbolizer::Symbolizer() {
  struct Found {
    std::vector<LoadedObject>* objects;
    std::vector<uintptr_t>* biases;
  } found{&objects_, &biases_};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* arg) {
        auto* f = static_cast<Found*>(arg);
        std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        // The loader reports the main program with an empty name.
        if (path.empty()) path = SelfPath();
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
          uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          // One entry per executable segment, with its bias pushed in step to keep the vectors
          // parallel.
          f->objects->push_back({start, start + ph.p_memsz, ph.p_offset, path});
          f->biases->push_back(info->dlpi_addr);
        }
        // A non-zero result would end the iteration.
        return 0;
      },
      &found);
  tables_.resize(objects_.size());
}

Symbolizer::~Symbolizer() = default;

int Symbolizer::ObjectOf(uintptr_t addr) const {
  for (size_t i = 0; i < objects_.size(); ++i) {
    if (addr >= objects_[i].start && addr < objects_[i].limit) return static_cast<int>(i);
  }
  return -1;
}

// With a bias of 0x7f0000000000, address 0x7f0000001234 becomes 0x1234 and matches a symbol at
// 0x1200 of size 0x40, which reaches up to 0x1240.
Symbolizer::Names Symbolizer::Lookup(uintptr_t addr) {
  int index = ObjectOf(addr);
  if (index < 0) return {};
  if (tables_[index] == nullptr) {
    // Segments of one file share its table.
    for (size_t i = 0; i < objects_.size(); ++i) {
      if (tables_[i] != nullptr && objects_[i].path == objects_[index].path) {
        index = static_cast<int>(i);
        break;
      }
    }
  }
  // The table is stored even if loading fails, so an unreadable file is tried once and then gives
  // empty names.
  if (tables_[index] == nullptr) {
    tables_[index] = std::make_unique<Table>();
    Load(objects_[index].path, *tables_[index]);
  }
  const Table& table = *tables_[index];
  const uint64_t file_addr = addr - biases_[index];
  // Finds the first symbol that starts after the address; the one before it is the only candidate.
  auto it = std::upper_bound(table.symbols.begin(), table.symbols.end(), file_addr,
                             [](uint64_t a, const Table::Symbol& s) { return a < s.value; });
  if (it == table.symbols.begin()) return {};
  --it;
  // An address in a gap after a sized function gets no name. A symbol of size zero is taken to
  // reach up to the next one.
  if (it->size != 0 && file_addr >= it->value + it->size) return {};
  return {Demangle(it->name), it->name};
}

}  // namespace pillar::profiler
