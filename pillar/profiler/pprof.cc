/*
 * Builds pprof profiles in protobuf's wire format, and compresses data with gzip.
 * `ProfileBuilder::Add` merges equal stacks and gives each new address a location ID; `Encode`
 * then symbolizes the gathered addresses and writes samples, locations, mappings, functions and,
 * last, the strings they refer to. Location and function IDs are vector positions plus one, so
 * those vectors may only grow at the end. `Encode` leaves the builder unchanged.
 */
#include "pillar/profiler/pprof.h"

#include <zlib.h>

#include <map>
#include <utility>

#include "pillar/profiler/symbolizer.h"

namespace pillar::profiler {
namespace {

// Protobuf's wire format, as much of it as a profile needs.
class Writer {
 public:
  // Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
  // 0x02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // Field 2 with wire type 2 gives 2 << 3 | 2 = 0x12.
  void Tag(int field, int wire_type) { Varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire_type)); }
  // Zero is the default and is left out.
  void Uint(int field, uint64_t v) {
    if (v == 0) return;
    Tag(field, 0);
    Varint(v);
  }
  // A negative value is written as its 64-bit two's complement, which takes ten bytes.
  void Int(int field, int64_t v) { Uint(field, static_cast<uint64_t>(v)); }
  void Bytes(int field, std::string_view bytes) {
    Tag(field, 2);
    Varint(bytes.size());
    out_.append(bytes);
  }
  template <class T>
  void Packed(int field, const std::vector<T>& values) {
    if (values.empty()) return;
    Writer inner;
    // Zeros are written here, unlike in `Uint`: sample values are matched to the sample types by
    // position.
    for (T v : values) inner.Varint(static_cast<uint64_t>(v));
    Bytes(field, inner.out_);
  }
  std::string& Out() { return out_; }

 private:
  std::string out_;
};

// Profile fields.
constexpr int kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5, kStringTable = 6,
              kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11, kPeriod = 12;

class Strings {
 public:
  // The format requires the empty string at index 0, which is also what a left-out index means.
  Strings() { Index(""); }
  int64_t Index(const std::string& s) {
    auto [it, inserted] = index_.try_emplace(s, static_cast<int64_t>(table_.size()));
    if (inserted) table_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& Table() const { return table_; }

 private:
  std::map<std::string, int64_t> index_;
  std::vector<std::string> table_;
};

std::string EncodeValueType(const ValueType& v, Strings& strings) {
  Writer w;
  w.Int(1, strings.Index(v.type));
  w.Int(2, strings.Index(v.unit));
  return std::move(w.Out());
}

}  // namespace

ProfileBuilder::ProfileBuilder(std::vector<ValueType> sample_types, ValueType period_type, int64_t period)
    : sample_types_(std::move(sample_types)), period_type_(std::move(period_type)), period_(period) {}

void ProfileBuilder::Add(std::span<const uintptr_t> stack, std::span<const int64_t> values,
                         bool leaf_is_return_address) {
  // A sample with the wrong number of values is dropped without an error.
  if (values.size() != sample_types_.size()) return;
  std::vector<uint64_t> ids;
  ids.reserve(stack.size());
  for (size_t i = 0; i < stack.size(); ++i) {
    // A return address lies after its call; the call is what names the frame.
    uintptr_t addr = (i > 0 || leaf_is_return_address) && stack[i] > 0 ? stack[i] - 1 : stack[i];
    // IDs start at 1, as 0 means no location in the format; a repeated address gets its first ID
    // back.
    auto [it, inserted] = location_ids_.try_emplace(addr, locations_.size() + 1);
    if (inserted) locations_.push_back(addr);
    ids.push_back(it->second);
  }
  // The raw bytes of the IDs serve as the map key, so two samples merge just when they have the
  // same locations in the same order. Built before `ids` is moved from.
  std::string key(reinterpret_cast<const char*>(ids.data()), ids.size() * sizeof(uint64_t));
  auto [it, inserted] = sample_index_.try_emplace(std::move(key), samples_.size());
  if (inserted) {
    samples_.push_back({std::move(ids), std::vector<int64_t>(values.begin(), values.end())});
    return;
  }
  std::vector<int64_t>& sum = samples_[it->second].values;
  for (size_t i = 0; i < values.size(); ++i) sum[i] += values[i];
}

void ProfileBuilder::SetTime(int64_t time_nanos, int64_t duration_nanos) {
  time_nanos_ = time_nanos;
  duration_nanos_ = duration_nanos;
}

std::string ProfileBuilder::Encode() const {
  Strings strings;
  Writer out;
  for (const ValueType& v : sample_types_) out.Bytes(kSampleType, EncodeValueType(v, strings));
  for (const Sample& s : samples_) {
    Writer w;
    w.Packed(1, s.location_ids);
    w.Packed(2, s.values);
    out.Bytes(kSample, w.Out());
  }

  Symbolizer symbolizer;
  std::map<int, uint64_t> mapping_ids;  // object index -> mapping ID
  std::map<std::string, uint64_t> function_ids;
  std::vector<std::pair<std::string, std::string>> functions;
  for (size_t i = 0; i < locations_.size(); ++i) {
    const uintptr_t addr = locations_[i];
    Writer loc;
    loc.Uint(1, i + 1);
    // An address in no loaded object goes without a mapping, which leaves the field unset.
    if (int object = symbolizer.ObjectOf(addr); object >= 0) {
      auto [it, inserted] = mapping_ids.try_emplace(object, mapping_ids.size() + 1);
      loc.Uint(2, it->second);
    }
    loc.Uint(3, addr);
    Symbolizer::Names names = symbolizer.Lookup(addr);
    // Without a name the location keeps its bare address and gets no line.
    if (!names.name.empty()) {
      auto [it, inserted] = function_ids.try_emplace(names.system_name, functions.size() + 1);
      if (inserted) functions.emplace_back(std::move(names.name), names.system_name);
      Writer line;
      line.Uint(1, it->second);
      loc.Bytes(4, line.Out());
    }
    out.Bytes(kLocation, loc.Out());
  }
  // Comes after the locations, since only objects that a sampled address fell in have an ID.
  for (const auto& [object, id] : mapping_ids) {
    const LoadedObject& o = symbolizer.Objects()[object];
    Writer m;
    m.Uint(1, id);
    m.Uint(2, o.start);
    m.Uint(3, o.limit);
    m.Uint(4, o.file_offset);
    m.Int(5, strings.Index(o.path));
    m.Uint(7, 1);  // has_functions
    out.Bytes(kMapping, m.Out());
  }
  for (size_t i = 0; i < functions.size(); ++i) {
    Writer f;
    f.Uint(1, i + 1);
    f.Int(2, strings.Index(functions[i].first));
    f.Int(3, strings.Index(functions[i].second));
    out.Bytes(kFunction, f.Out());
  }
  out.Int(kTimeNanos, time_nanos_);
  out.Int(kDurationNanos, duration_nanos_);
  out.Bytes(kPeriodType, EncodeValueType(period_type_, strings));
  out.Int(kPeriod, period_);
  // Must stay after the last call of `Index`, or strings added later would be missing from the
  // table.
  for (const std::string& s : strings.Table()) out.Bytes(kStringTable, s);
  return std::move(out.Out());
}

base::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 16 + window bits: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: initialise");
  }
  // `deflateBound` gives room enough to finish in the single `deflate` call below.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Checked after `deflateEnd`, so zlib's state is freed on failure too.
  if (rc != Z_STREAM_END) return base::Fail("gzip: compress");
  return out;
}

}  // namespace pillar::profiler
