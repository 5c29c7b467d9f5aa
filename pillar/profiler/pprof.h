#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

// Profiles in pprof's protobuf format, built from raw program addresses and named in-process.
namespace pillar::profiler {

struct ValueType {
  std::string type;
  std::string unit;
};

// Collects samples over program addresses and writes them as one pprof profile, with every address named
// by the symbol tables of the objects loaded in this process. Not thread-safe.
class ProfileBuilder {
 public:
  // `sample_types` describe each sample's values, in order; `period_type` and `period` say how often a
  // sample was taken.
  ProfileBuilder(std::vector<ValueType> sample_types, ValueType period_type, int64_t period);

  // Adds one sample: `stack` from the innermost frame outwards. Frames after the first are return addresses
  // (named by the call before them); `leaf_is_return_address` says the first is one too. Samples with the
  // same stack are added up.
  void Add(std::span<const uintptr_t> stack, std::span<const int64_t> values, bool leaf_is_return_address);

  void SetTime(int64_t time_nanos, int64_t duration_nanos);

  size_t SampleCount() const { return samples_.size(); }

  // The profile, uncompressed.
  std::string Encode() const;

 private:
  struct Sample {
    std::vector<uint64_t> location_ids;
    std::vector<int64_t> values;
  };

  std::vector<ValueType> sample_types_;
  ValueType period_type_;
  int64_t period_;
  int64_t time_nanos_ = 0;
  int64_t duration_nanos_ = 0;
  std::vector<Sample> samples_;
  // Stack (as location IDs joined) -> index in `samples_`.
  std::unordered_map<std::string, size_t> sample_index_;
  // Lookup address -> location ID; the addresses in order of their IDs.
  std::unordered_map<uintptr_t, uint64_t> location_ids_;
  std::vector<uintptr_t> locations_;
};

// gzip of `data`, as the profiling service takes profiles.
base::Result<std::string> Gzip(std::string_view data);

}  // namespace pillar::profiler
