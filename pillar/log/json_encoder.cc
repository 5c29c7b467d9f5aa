/*
 * Builds one JSON line per entry by appending to the caller's string, which is never cleared here.
 * `Encode` writes the level first and without a comma; each later member brings its own leading
 * comma, so optional members can be left out freely. Keys and free text pass through
 * `AppendJsonString`, while level names, times and base64 are put between quotes as they are.
 */
#include "pillar/log/json_encoder.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/base64.h"
#include "base/rfc3339.h"

namespace pillar::log {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t ValidUtf8Length(std::string_view s) {
  // Reads without a bounds check, so `s` must not be empty. Later bytes are read only after `cont`
  // has confirmed that they exist, which makes a sequence cut off by the end of the text count as
  // invalid.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  // C0 and C1 could only start overlong forms, so they fall through to 0. C3 A9 gives 2, C3 41
  // gives 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  // ASCII ends up here too, so the caller has to deal with bytes below 0x80 itself.
  return 0;
}

void AppendFloat(std::string& out, double v) {
  // JSON has no number for NaN or infinity, hence the strings.
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  // Fixed notation, shortest digits that read back to the same value: 1.5, 0.001, 100000000000000000000.
  char buf[400];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  // The buffer holds the longest fixed forms: 309 digits for the largest double, 327 characters
  // for -5e-324. Should the conversion fail anyway, the shorter general form is still a valid JSON
  // number.
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  // The longest values, such as -9223372036854775808, take 20 characters, so the conversion cannot
  // run out of room. No terminator is written; `r.ptr` marks the end.
  char buf[24];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

void AppendKey(std::string& out, std::string_view key) {
  out += ',';
  AppendJsonString(out, key);
  out += ':';
}

void AppendField(std::string& out, const Field& f) {
  switch (f.GetKind()) {
    // Leaves before the key is written, so no stray comma or key remains.
    case Field::Kind::kSkip:
      return;
    case Field::Kind::kString:
    case Field::Kind::kError:
      AppendKey(out, f.Key());
      AppendJsonString(out, f.StringValue());
      return;
    case Field::Kind::kInt64:
      AppendKey(out, f.Key());
      AppendInt(out, f.Int64Value());
      return;
    case Field::Kind::kUint64:
      AppendKey(out, f.Key());
      AppendInt(out, f.Uint64Value());
      return;
    case Field::Kind::kBool:
      AppendKey(out, f.Key());
      out += f.BoolValue() ? "true" : "false";
      return;
    case Field::Kind::kFloat64:
      AppendKey(out, f.Key());
      AppendFloat(out, f.Float64Value());
      return;
    case Field::Kind::kDuration:
      AppendKey(out, f.Key());
      // The count is in nanoseconds: 1500000000 is written as 1.5.
      AppendFloat(out, static_cast<double>(f.DurationValue().count()) / 1e9);
      return;
    case Field::Kind::kBytes:
      AppendKey(out, f.Key());
      out += '"';
      out += base::Base64Encode(f.StringValue());
      out += '"';
      return;
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      // Stops at control characters, the quote, the backslash and any non-ASCII byte, which must
      // be validated first. 0x7F needs no escape and stays in the run.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidUtf8Length(s.substr(i));
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

void AppendIso8601(std::string& out, std::chrono::system_clock::time_point t, Iso8601Style style) {
  // Rounds down rather than towards zero, so the nanoseconds are never negative: 0.25 s before
  // 1970 gives second -1 and 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  base::Rfc3339Time when;
  when.unix = secs.time_since_epoch().count();
  when.nanos = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  // The offset is asked for at this very instant, since a zone's offset can change during the
  // year.
  when.offset = style.utc ? 0 : base::LocalOffset(when.unix);
  base::AppendRfc3339(out, when,
                      {.fraction = style.millis ? base::Rfc3339Style::Fraction::kMillis : base::Rfc3339Style::Fraction::kNone,
                       .zone_colon = style.zone_colon});
}

void AppendIso8601Local(std::string& out, std::chrono::system_clock::time_point t) {
  AppendIso8601(out, t, Iso8601Style{.millis = true});
}

void JsonEncoder::Encode(const Entry& entry, std::string& out) const {
  out += "{\"level\":\"";
  out += LevelName(entry.level);
  out += '"';
  if (options_.time) {
    out += ",\"time\":\"";
    AppendIso8601Local(out, entry.time);
    out += '"';
  }
  if (!entry.logger_name.empty()) {
    out += ",\"logger\":";
    AppendJsonString(out, entry.logger_name);
  }
  out += ",\"msg\":";
  AppendJsonString(out, entry.message);
  // Keys are not checked for duplicates: a field named "msg", or one in both lists, appears twice
  // in the object.
  for (const Field& f : entry.logger_fields) AppendField(out, f);
  for (const Field& f : entry.fields) AppendField(out, f);
  out += "}\n";
}

}  // namespace pillar::log
