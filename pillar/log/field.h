#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace pillar::log {

// One key with a typed value, attached to a logger (`Logger::With`) or to one entry. A plain immutable value:
// copy it freely and use it from any thread. Encoders decide how each kind is written.
class Field {
 public:
  enum class Kind {
    kSkip,  // adds nothing to the entry
    kString,
    kInt64,
    kUint64,
    kBool,
    kFloat64,
    kDuration,
    kBytes,  // raw bytes, written as standard base64 by the JSON encoder
    kError,  // an error's text
  };

  static Field String(std::string key, std::string value);
  static Field Int64(std::string key, int64_t value);
  static Field Uint64(std::string key, uint64_t value);
  static Field Bool(std::string key, bool value);
  static Field Float64(std::string key, double value);
  static Field Duration(std::string key, std::chrono::nanoseconds value);
  static Field Bytes(std::string key, std::string_view bytes);
  // The error's full text under the key "error".
  static Field Err(const base::Error& err);
  // A field that adds nothing: for optional fields decided at run time.
  static Field Skip();

  const std::string& Key() const { return key_; }
  Kind GetKind() const { return kind_; }

  // Value accessors; each is valid only for its kinds (string: kString, kBytes and kError).
  const std::string& StringValue() const { return std::get<std::string>(value_); }
  int64_t Int64Value() const { return std::get<int64_t>(value_); }
  uint64_t Uint64Value() const { return std::get<uint64_t>(value_); }
  bool BoolValue() const { return std::get<bool>(value_); }
  double Float64Value() const { return std::get<double>(value_); }
  std::chrono::nanoseconds DurationValue() const { return std::get<std::chrono::nanoseconds>(value_); }

  friend bool operator==(const Field&, const Field&) = default;

 private:
  using Value = std::variant<std::monostate, std::string, int64_t, uint64_t, bool, double, std::chrono::nanoseconds>;
  Field(std::string key, Kind kind, Value value) : key_(std::move(key)), kind_(kind), value_(std::move(value)) {}

  std::string key_;
  Kind kind_ = Kind::kSkip;
  Value value_;
};

}  // namespace pillar::log
