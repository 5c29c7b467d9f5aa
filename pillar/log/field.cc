/*
 * Builds fields by pairing a kind tag with the one variant alternative which that kind's accessor
 * reads. The constructor is private, so these factories are what keeps tag and value in step.
 */
#include "pillar/log/field.h"

namespace pillar::log {

Field Field::String(std::string key, std::string value) {
  return Field(std::move(key), Kind::kString, std::move(value));
}
Field Field::Int64(std::string key, int64_t value) { return Field(std::move(key), Kind::kInt64, value); }
Field Field::Uint64(std::string key, uint64_t value) { return Field(std::move(key), Kind::kUint64, value); }
Field Field::Bool(std::string key, bool value) { return Field(std::move(key), Kind::kBool, value); }
Field Field::Float64(std::string key, double value) { return Field(std::move(key), Kind::kFloat64, value); }
Field Field::Duration(std::string key, std::chrono::nanoseconds value) {
  return Field(std::move(key), Kind::kDuration, value);
}
// Copies the bytes, so the field may outlive the viewed buffer.
Field Field::Bytes(std::string key, std::string_view bytes) {
  return Field(std::move(key), Kind::kBytes, std::string(bytes));
}
Field Field::Err(const base::Error& err) { return Field("error", Kind::kError, err.Text()); }
// Holds monostate, so calling a value accessor on it throws std::bad_variant_access.
Field Field::Skip() { return Field(std::string(), Kind::kSkip, std::monostate()); }

}  // namespace pillar::log
