#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The two Thrift encodings the tracing backend takes, for the few structures its collector and agent read:
// the binary protocol (the collector's HTTP endpoint) and the compact protocol (the agent's UDP port).
// Small enough to write here instead of generating code from an IDL.
namespace pillar::tracing::impl::thrift {

enum class Protocol { kBinary, kCompact };

// Field and element types, numbered as the binary protocol numbers them.
enum class Type : uint8_t {
  kStop = 0,
  kBool = 2,
  kByte = 3,
  kDouble = 4,
  kI16 = 6,
  kI32 = 8,
  kI64 = 10,
  kString = 11,
  kStruct = 12,
  kMap = 13,
  kSet = 14,
  kList = 15,
};

// Message kinds of a call envelope.
inline constexpr uint8_t kCall = 1;
inline constexpr uint8_t kOneway = 4;

// Writes one value in the chosen protocol. Struct fields are written between `BeginStruct` and `EndStruct`
// (the top-level struct included), each announced by `Field`; list elements are written after `List`
// without field headers. Booleans are `Bool` after `Field` (the compact protocol folds them into the
// field header).
class Writer {
 public:
  explicit Writer(Protocol protocol) : protocol_(protocol) {}

  // The envelope of a call: name, kind and sequence number; the arguments struct follows.
  void Message(std::string_view name, uint8_t kind, int32_t seq);
  void BeginStruct();
  void EndStruct();
  void Field(int16_t id, Type type);
  void List(Type element, size_t size);
  void Bool(bool v);
  void I32(int32_t v);
  void I64(int64_t v);
  void Double(double v);
  void String(std::string_view v);

  size_t Size() const { return out_.size(); }
  std::string Take() { return std::move(out_); }

 private:
  void Varint(uint64_t v);
  void BigEndian(uint64_t v, int bytes);
  // A compact field header of type code `ct` (a boolean's carries its value).
  void CompactFieldHeader(int16_t id, uint8_t ct);

  const Protocol protocol_;
  std::string out_;
  // Compact protocol: the last field ID of each open struct, and a boolean field waiting for its value.
  std::vector<int16_t> last_ids_;
  bool pending_bool_ = false;
  int16_t pending_bool_id_ = 0;
};

// A decoded value, as far as a reader without the schema can tell: a number (bool, byte, i16, i32, i64),
// a double, a string, a list of values, or a struct of fields by ID. Maps and sets are refused.
struct Value {
  Type type = Type::kStop;
  int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<Value> list;
  std::map<int16_t, Value> fields;

  // The field `id` of a struct, or an empty value (type kStop, zero, empty) when it is missing.
  const Value& Get(int16_t id) const;
};

// A call envelope and its arguments struct.
struct Message {
  std::string name;
  uint8_t kind = 0;
  int32_t seq = 0;
  Value args;
};

// Reads what `Writer` writes. Fails with "thrift: ..." on malformed or truncated input, and on nesting
// deeper than 32 levels.
base::Result<Value> ReadStruct(Protocol protocol, std::string_view data);
base::Result<Message> ReadMessage(Protocol protocol, std::string_view data);

}  // namespace pillar::tracing::impl::thrift
