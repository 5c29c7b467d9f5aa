#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// The self-describing value tree that both forms of the helper's records travel through: the binary form
// (BINARY_FORM.md beside this file) and the JSON text inside the base64 form.
namespace repository_tools::gitbridge {

// An instant to the nanosecond with the zone offset it was written in. The default value is the zero time
// (January 1 of year 1, 00:00:00 UTC), which callers treat as "not set".
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;
  int64_t unix = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;         // 0 .. 999,999,999
  int32_t offset = 0;        // seconds east of UTC

  bool IsZero() const { return unix == kZeroUnix && nanos == 0; }
  // The current time in UTC.
  static Time Now();
  friend bool operator==(const Time&, const Time&) = default;
};

// "2006-01-02T15:04:05.999999999+07:00": the fraction without trailing zeros (none when zero), "Z" for UTC.
std::string FormatRFC3339(const Time& t);
base::Result<Time> ParseRFC3339(std::string_view text);

struct Value {
  enum class Kind : uint8_t {
    kNull = 0,
    kBytes = 1,
    kBool = 2,
    kUint = 3,
    kInt = 4,
    kTime = 5,
    kRecord = 6,
    kList = 7,
    kMap = 8,
    kTyped = 9,
  };
  Kind kind = Kind::kNull;
  std::string bytes;  // kBytes; kTyped: the registered type name
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  Time time;
  std::vector<std::pair<std::string, Value>> fields;  // kRecord, in order
  // kList: the items; kMap: keys and values alternating; kTyped: the one held value.
  std::vector<Value> items;

  static Value Bytes(std::string_view s) { Value v; v.kind = Kind::kBytes; v.bytes = std::string(s); return v; }
  static Value Bool(bool b) { Value v; v.kind = Kind::kBool; v.b = b; return v; }
  static Value Uint(uint64_t u) { Value v; v.kind = Kind::kUint; v.u = u; return v; }
  static Value Int(int64_t i) { Value v; v.kind = Kind::kInt; v.i = i; return v; }
  static Value TimeOf(const Time& t) { Value v; v.kind = Kind::kTime; v.time = t; return v; }
  static Value Record() { Value v; v.kind = Kind::kRecord; return v; }
  static Value List() { Value v; v.kind = Kind::kList; return v; }
  static Value Map() { Value v; v.kind = Kind::kMap; return v; }
  static Value Typed(std::string_view name, Value held);

  Value& Add(std::string name, Value v) { fields.emplace_back(std::move(name), std::move(v)); return *this; }
  // The first field of that name, or null.
  const Value* Field(std::string_view name) const;
  // The first field whose name equals `name` without regard to ASCII letter case, or null.
  const Value* FieldFold(std::string_view name) const;
};

// The largest record the decoder accepts; bigger ones are refused before anything is allocated for them.
inline constexpr uint64_t kMaxRecordBytes = uint64_t{1} << 30;

// Writes records, each a record value, to a byte stream.
class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(out) {}
  base::Result<void> Encode(const Value& record);

 private:
  std::ostream& out_;
};

// Reads the records an `Encoder` wrote. `Next` gives false at a clean end of the stream (between records)
// and an error for a record cut short or malformed.
class Decoder {
 public:
  explicit Decoder(std::istream& in) : in_(in) {}
  base::Result<bool> Next(Value& record);

 private:
  std::istream& in_;
};

// The bytes of one value, without the record frame; and back. Exposed for tests and the converter.
std::string EncodeValue(const Value& v);
base::Result<Value> DecodeValue(std::string_view bytes);

// The JSON text of a value: records as objects (fields in order), bytes as strings whose bytes are written
// as they are (only quotes, backslashes and control characters escaped), times as RFC 3339 strings.
std::string ToJSON(const Value& v);
// The first JSON value of the text: objects as records, strings as bytes, non-negative integers as kUint,
// negative ones as kInt. Strings may hold bytes that are not UTF-8.
base::Result<Value> FromJSON(std::string_view text);

}  // namespace repository_tools::gitbridge
