#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pillar::profiler {

// A loaded object's executable segment, as pprof describes mappings.
struct LoadedObject {
  uintptr_t start = 0;
  uintptr_t limit = 0;
  uint64_t file_offset = 0;
  std::string path;
};

// Names program addresses of this process from the symbol tables of the objects loaded in it: the full
// table where the file keeps one, else the dynamic one. Reads each object's table on first use and keeps it
// for the symbolizer's life, which is meant to be one profile's. Not thread-safe.
class Symbolizer {
 public:
  Symbolizer();
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // The demangled name of the function that holds `addr` and its name as linked, or empty names when no
  // table names it.
  struct Names {
    std::string name;
    std::string system_name;
  };
  Names Lookup(uintptr_t addr);

  // The index in `Objects()` of the object that holds `addr`, or -1.
  int ObjectOf(uintptr_t addr) const;
  const std::vector<LoadedObject>& Objects() const { return objects_; }

 private:
  struct Table;

  std::vector<LoadedObject> objects_;
  // Load bias of each object, beside `objects_`.
  std::vector<uintptr_t> biases_;
  std::vector<std::unique_ptr<Table>> tables_;
};

}  // namespace pillar::profiler
