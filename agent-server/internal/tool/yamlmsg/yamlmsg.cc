/*
 * Reads YAML text into an ordered JSON value and JSON into a protobuf message through reflection,
 * reporting failures as errors that name a line or a field path. `YamlToJson` drives a yaml-cpp
 * parser whose events reach `JsonBuilder`, which keeps a stack of open collections, resolves
 * scalars by YAML 1.1 rules and throws `Refusal` to stop. `JsonToMessage` walks the finished value
 * through `ReadMessage`, `ReadValue` and `ReadMap`, which call one another as messages nest and
 * return a `Result` instead of throwing. `YamlToMessage` chains the two. Limits on depth, on
 * values and on copied bytes bound what a document can make the reader build.
 */
#include "agent-server/internal/tool/yamlmsg/yamlmsg.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/util/json_util.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/base64.h"

namespace agent_server::tool::yamlmsg {

namespace pb = ::google::protobuf;
using Json = nlohmann::ordered_json;

namespace {

// Applied twice: to the collections open at once while parsing, and to message nesting while
// filling a message, since `JsonToMessage` can also be handed JSON that never went through the
// parser.
constexpr size_t kMaxDepth = 100;
// Scalars and collections count one each, and a copy made for an anchor or an alias counts every
// value inside it again.
constexpr size_t kMaxValues = 250'000;
// What aliases and anchors may copy in all: a fixed allowance and a small multiple of the
// document's size, so a small file cannot expand into a large one.
constexpr size_t kCopyBudgetBase = 1 << 20;
// A 1,000-byte document gets 1,048,576 + 4 * 1,000 = 1,052,576 bytes, measured in the units of
// `CostOf` and not in real heap use.
constexpr size_t kCopyBudgetFactor = 4;
constexpr std::string_view kOutOfMemory = "not enough memory to read the document";
// The bound protobuf documents for Duration, in seconds either way from zero. `ReadDuration`
// accepts the bound itself, but not a nanosecond beyond it.
constexpr int64_t kMaxDurationSeconds = 315'576'000'000;

// Decides by the lead byte how many continuation bytes must follow. `cont` checks the index
// against the size first, so a sequence cut off by the end of the text is refused and not read
// past. Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 would pass
// U+10FFFF, so they fall through to the refusal.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  while (i < s.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      unsigned char c1 = byte(i + 1);
      // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
      // would encode a surrogate (U+D800 to U+DFFF).
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      unsigned char c1 = byte(i + 1);
      // The same for four bytes: 0xF0 followed by less than 0x90 is overlong, and 0xF4 followed by
      // more than 0x8F lies above U+10FFFF.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// ---- YAML to JSON -------------------------------------------------------------------------------------

// Thrown by the event handler to stop the parse; caught in `YamlToJson`, never beyond.
struct Refusal {
  // The complete message, position included. The struct does not derive from std::exception, so it
  // needs its own catch clause.
  std::string text;
};

// yaml-cpp counts lines and columns from 0, the message from 1. A null mark yields an empty
// prefix, so callers can prepend the result unconditionally.
std::string At(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

// Being noreturn matters to the callers: several switch cases and function ends below rely on it
// instead of a break or a return.
[[noreturn]] void Refuse(const YAML::Mark& mark, std::string_view what) { throw Refusal{At(mark) + std::string(what)}; }

std::string StripUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// False for empty text, so a caller that allows an empty part has to test for that separately, as
// the fraction checks do.
bool AllOf(std::string_view s, std::string_view allowed) {
  if (s.empty()) return false;
  for (char c : s) {
    if (allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The match is exact, so odd casings such as "yES" stay text. A plain `no` or `y` does become a
// boolean; a value meant as that text has to be quoted.
std::optional<bool> ResolveBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  for (std::string_view t : kTrue) {
    if (s == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

bool IsNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// The sexagesimal part of a YAML 1.1 base-60 number: "[1-9][0-9_]*(:[0-5]?[0-9])+" (`first_digit_zero`
// allows a leading 0, as floats do), as a double; nullopt for anything else.
std::optional<double> Sexagesimal(std::string_view s, bool first_digit_zero) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = s.substr(0, colon);
  // The head may hold underscores but not start with one. Without `first_digit_zero`, 8:30 is the
  // number 510 while 08:30 is refused here and ends up as text.
  if (!AllOf(head, "0123456789_") || head[0] == '_' || (!first_digit_zero && head[0] == '0')) return std::nullopt;
  double v = 0;
  for (char c : head) {
    if (c != '_') v = v * 10 + (c - '0');
  }
  std::string_view rest = s.substr(colon);
  // Each round takes one ":" group and shifts the total by 60: 1:30:15 goes 1, then 1 * 60 + 30 =
  // 90, then 90 * 60 + 15 = 5415. A third digit, as in 1:123, is left over without a colon and is
  // refused in the next round.
  while (!rest.empty()) {
    // ":" then one or two digits, the first of two at most 5.
    size_t n = rest.size() > 2 && rest[2] >= '0' && rest[2] <= '9' ? 2 : 1;
    if (rest.size() < n + 1 || rest[0] != ':') return std::nullopt;
    std::string_view part = rest.substr(1, n);
    if (!AllOf(part, "0123456789") || (n == 2 && part[0] > '5')) return std::nullopt;
    v = v * 60 + (n == 2 ? (part[0] - '0') * 10 + (part[1] - '0') : part[0] - '0');
    rest.remove_prefix(n + 1);
  }
  return v;
}

// A YAML 1.1 integer: [-+]? then 0b[01_]+, 0x[0-9a-fA-F_]+, 0[0-7_]+, 0 / [1-9][0-9_]*, or base 60
// ([1-9][0-9_]*(:[0-5]?[0-9])+, such as 1:30 for 90).
std::optional<Json> ResolveInt(std::string_view s) {
  // The sign is split off first so that each base is read as an unsigned magnitude and the sign
  // applied at the end. Text that fits no form gives nullopt, which lets `ResolvePlain` go on to
  // try a float.
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (body.find(':') != std::string_view::npos) {
    std::optional<double> v = Sexagesimal(body, /*first_digit_zero=*/false);
    if (!v) return std::nullopt;
    // Exact up to 2^53; beyond that it stays floating point, as other integers beyond 64 bits do.
    if (*v <= 9007199254740992.0) {
      auto magnitude = static_cast<int64_t>(*v);
      // A non-negative result is stored as unsigned, the same as on the decimal path below, so
      // equal numbers have the same JSON type however they were written.
      return negative ? Json(-magnitude) : Json(static_cast<uint64_t>(magnitude));
    }
    return Json(negative ? -*v : *v);
  }
  int base = 10;
  std::string_view digits = body;
  // The prefixes must be tested before the octal case, which takes whatever else starts with 0. So
  // 0b101 is 5, 0x1F is 31 and 010 is 8, while 08 has a digit outside octal and is no integer at
  // all.
  if (body.size() > 2 && body[0] == '0' && body[1] == 'b') {
    base = 2;
    digits = body.substr(2);
    if (!AllOf(digits, "01_")) return std::nullopt;
  } else if (body.size() > 2 && body[0] == '0' && body[1] == 'x') {
    base = 16;
    digits = body.substr(2);
    if (!AllOf(digits, "0123456789abcdefABCDEF_")) return std::nullopt;
  } else if (body.size() > 1 && body[0] == '0') {
    base = 8;
    digits = body.substr(1);
    if (!AllOf(digits, "01234567_")) return std::nullopt;
  } else if (body != "0") {
    if (body[0] < '1' || body[0] > '9' || !AllOf(body, "0123456789_")) return std::nullopt;
  }
  std::string clean = StripUnderscores(digits);
  // Digits made up of underscores alone, such as 0x_, pass the character check but leave nothing
  // to convert.
  if (clean.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) {
    // Beyond 64 bits the value is kept as floating point.
    double v = 0;
    // Recomputes the value from its digits because from_chars gives no value on overflow. For
    // letters, `c | 0x20` folds to lower case, so both F and f give 15. For example
    // 18446744073709551616, which is 2^64, becomes a double.
    for (char c : clean) {
      int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      v = v * base + d;
    }
    return Json(negative ? -v : v);
  }
  if (ec != std::errc() || ptr != clean.data() + clean.size()) return std::nullopt;
  if (!negative) return Json(magnitude);
  // 2^63, the magnitude of the smallest int64_t. It needs its own case below because it does not
  // fit a positive int64_t that could then be negated; larger magnitudes turn into doubles.
  constexpr uint64_t kMinMagnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  if (magnitude > kMinMagnitude) return Json(-static_cast<double>(magnitude));
  if (magnitude == kMinMagnitude) return Json(std::numeric_limits<int64_t>::min());
  return Json(-static_cast<int64_t>(magnitude));
}

enum class FloatKind { kNone, kNumber, kSexagesimal, kSpecial };

// A YAML 1.1 float: [-+]? ([0-9][0-9_]*)? "." [0-9_]* ([eE][-+][0-9]+)? with at least one digit (the point
// is required, and so is the exponent's sign: 1e3 is text), base 60 with a fraction
// ([0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*), or .inf / .nan.
FloatKind ClassifyFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return FloatKind::kSpecial;
  // Compares the whole text and not `body`: a signed .inf is special, but a signed .nan is not a
  // float and stays text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return FloatKind::kSpecial;
  if (body.find(':') != std::string_view::npos) {
    size_t dot = body.find('.');
    // The part before the point must be a full base-60 number, leading zero allowed: 08:30.5 is a
    // float although 08:30 is text.
    if (dot == std::string_view::npos || !Sexagesimal(body.substr(0, dot), /*first_digit_zero=*/true)) {
      return FloatKind::kNone;
    }
    std::string_view fraction = body.substr(dot + 1);
    return fraction.empty() || AllOf(fraction, "0123456789_") ? FloatKind::kSexagesimal : FloatKind::kNone;
  }
  size_t i = 0;
  bool digits = false;
  if (i < body.size() && body[i] >= '0' && body[i] <= '9') {
    while (i < body.size() && ((body[i] >= '0' && body[i] <= '9') || body[i] == '_')) ++i;
    digits = true;
  }
  // Without a point there is no float, so 1e3 stops here. Whole numbers do too, but `ResolveInt`
  // has taken those before this is asked.
  if (i == body.size() || body[i] != '.') return FloatKind::kNone;
  ++i;
  while (i < body.size() && ((body[i] >= '0' && body[i] <= '9') || body[i] == '_')) {
    // An underscore after the point does not count as a digit, so a lone "." or "._" is rejected
    // by the check that follows.
    digits = digits || body[i] != '_';
    ++i;
  }
  if (!digits) return FloatKind::kNone;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    // The exponent needs an explicit sign: 1.5e+3 is a number, 1.5e3 remains text.
    if (i == body.size() || (body[i] != '-' && body[i] != '+')) return FloatKind::kNone;
    ++i;
    size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    if (i == start) return FloatKind::kNone;
  }
  return i == body.size() ? FloatKind::kNumber : FloatKind::kNone;
}

// The value of a scalar `ClassifyFloat` found to be a number.
Json ParseFloat(std::string_view s, FloatKind kind) {
  // strtod would stop at an underscore, so they go first. Removing them cannot invalidate a
  // base-60 number, because `ClassifyFloat` has already required its head to start with a digit;
  // that is also why the result of `Sexagesimal` is dereferenced unchecked.
  std::string clean = StripUnderscores(s);
  if (!clean.empty() && clean[0] == '+') clean.erase(0, 1);
  if (kind == FloatKind::kSexagesimal) {
    bool negative = clean[0] == '-';
    std::string_view body = std::string_view(clean).substr(negative ? 1 : 0);
    size_t dot = body.find('.');
    // Whole part and fraction are read apart and added before the sign is applied: -1:30.5 gives
    // 90 + 0.5 = 90.5, then -90.5. The "0" put in front keeps the text a number even when nothing
    // follows the point.
    double v = *Sexagesimal(body.substr(0, dot), /*first_digit_zero=*/true) +
               std::strtod(("0" + std::string(body.substr(dot))).c_str(), nullptr);
    return Json(negative ? -v : v);
  }
  return Json(std::strtod(clean.c_str(), nullptr));
}

// A number too large for a double is refused here, where its line is known: JSON cannot hold infinity.
Json Finite(const YAML::Mark& mark, Json number) {
  // Integers pass through untouched. An infinity can come from a long run of digits in
  // `ResolveInt` as well as from strtod, so both paths are wrapped in this.
  if (number.is_number_float() && !std::isfinite(number.get<double>())) Refuse(mark, "number out of range");
  return number;
}

constexpr std::string_view kNoInfinity =
    "JSON has no infinite or NaN numbers; quote \"Infinity\", \"-Infinity\" or \"NaN\"";

// The JSON value of a plain scalar.
Json ResolvePlain(const YAML::Mark& mark, const std::string& s) {
  // The first form that matches wins, and text that matches none is a string. Nothing is refused
  // for looking odd, only for being infinite, NaN or too large.
  if (IsNullText(s)) return Json(nullptr);
  if (auto b = ResolveBool(s)) return Json(*b);
  if (auto i = ResolveInt(s)) return Finite(mark, std::move(*i));
  switch (FloatKind kind = ClassifyFloat(s)) {
    case FloatKind::kNumber:
    case FloatKind::kSexagesimal:
      return Finite(mark, ParseFloat(s, kind));
    case FloatKind::kSpecial:
      Refuse(mark, kNoInfinity);
    case FloatKind::kNone:
      break;
  }
  return Json(s);
}

constexpr std::string_view kYamlTag = "tag:yaml.org,2002:";

// The JSON value of a scalar with the given tag ("?" for a plain scalar, "!" for a quoted or block one).
Json ResolveScalar(const YAML::Mark& mark, const std::string& tag, const std::string& value) {
  // An explicit !!type tag replaces the guessing done for plain scalars: the text must then fit
  // that type or the document is refused, where an untagged scalar would have become a string.
  if (tag == "?") return ResolvePlain(mark, value);
  if (tag == "!") return Json(value);
  std::string_view type = tag;
  if (type.substr(0, kYamlTag.size()) != kYamlTag) Refuse(mark, fmt::format("unsupported tag \"{}\"", tag));
  type.remove_prefix(kYamlTag.size());
  if (type == "str") return Json(value);
  if (type == "null") {
    if (!IsNullText(value)) Refuse(mark, "a !!null scalar must be null");
    return Json(nullptr);
  }
  if (type == "bool") {
    if (auto b = ResolveBool(value)) return Json(*b);
    Refuse(mark, "a !!bool scalar must be a boolean");
  }
  if (type == "int") {
    if (auto i = ResolveInt(value)) return Finite(mark, std::move(*i));
    Refuse(mark, "a !!int scalar must be an integer");
  }
  if (type == "float") {
    // Integers are welcome as floats and are converted, so `!!float 3` is stored as 3.0 and not as
    // the integer 3.
    if (auto i = ResolveInt(value)) return Finite(mark, Json(i->get<double>()));
    switch (FloatKind kind = ClassifyFloat(value)) {
      case FloatKind::kNumber:
      case FloatKind::kSexagesimal:
        return Finite(mark, ParseFloat(value, kind));
      case FloatKind::kSpecial:
        Refuse(mark, kNoInfinity);
      case FloatKind::kNone:
        Refuse(mark, "a !!float scalar must be a number");
    }
  }
  Refuse(mark, fmt::format("unsupported tag \"!!{}\"", type));
}

void CheckCollectionTag(const YAML::Mark& mark, const std::string& tag, std::string_view want) {
  // Untagged collections carry "?", "!" or nothing. Otherwise just the one standard tag for the
  // kind at hand is accepted, so `!!set` or an application's own tag is refused.
  if (tag == "?" || tag == "!" || tag.empty()) return;
  if (tag == std::string(kYamlTag) + std::string(want)) return;
  Refuse(mark, fmt::format("unsupported tag \"{}\"", tag));
}

// What a value costs to hold, roughly: every value a fixed overhead, strings and keys their bytes too.
struct Cost {
  size_t values = 0;
  size_t bytes = 0;
};

constexpr size_t kValueOverhead = 32;

// Recursive, and it visits every nested value, so the result is stored with each anchor and not
// worked out again per alias. The mapping {"a": "xy"} costs 2 values and 32 + (32 + 2) + (1 + 32)
// = 99 bytes.
Cost CostOf(const Json& j) {
  Cost c{.values = 1, .bytes = kValueOverhead};
  if (j.is_string()) {
    c.bytes += j.get_ref<const std::string&>().size();
  } else if (j.is_array()) {
    for (const Json& v : j) {
      Cost e = CostOf(v);
      c.values += e.values;
      c.bytes += e.bytes;
    }
  } else if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      Cost e = CostOf(v);
      c.values += e.values;
      c.bytes += e.bytes + k.size() + kValueOverhead;
    }
  }
  return c;
}

// Builds the JSON value of one document from the parser's events.
class JsonBuilder final : public YAML::EventHandler {
 public:
  // `copy_budget`: how many bytes aliases and anchors may copy in all.
  explicit JsonBuilder(size_t copy_budget) : copy_budget_(copy_budget) {}

  // Moves the value out, so call it once, after the parse. It is nullopt if no value reached the
  // root.
  std::optional<Json> TakeRoot() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // A null in key position turns into the text "null", so it collides with a key that is written
    // out as "null".
    if (ExpectingKey()) return SetKey(mark, "null");
    Add(mark, Json(nullptr), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // An anchor is stored when its collection closes, so an alias inside that collection has no
    // finished value to copy. This check tells that case from an anchor that was never seen.
    if (open_anchors_.contains(anchor)) Refuse(mark, "an alias refers to a node that contains it");
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) Refuse(mark, "an alias refers to an unknown anchor");
    const auto& [value, cost] = it->second;
    // An alias used as a key copies a single string and is not charged; like any other key it
    // still has to be unique.
    if (ExpectingKey()) {
      if (!value.is_string()) Refuse(mark, "a mapping key must be a string");
      return SetKey(mark, value.get<std::string>());
    }
    // Charged before the copy is made, so an alias that would go over a limit is refused without
    // first taking up the memory.
    Charge(mark, cost);
    Place(mark, value);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // Checked before the key test, so that keys and values alike are valid UTF-8 in the resulting
    // JSON.
    if (!ValidUtf8(value)) Refuse(mark, "text is not valid UTF-8");
    if (ExpectingKey()) {
      // Keys are not resolved: `on`, `1` and `010` stay exactly as written. An anchored key is
      // therefore kept as a string too, whatever an equal plain value would have become.
      if (anchor != 0) Keep(mark, anchor, Json(value));
      // A plain << merges, while a quoted "<<" has the tag "!" and is an ordinary key.
      if (value == "<<" && (tag == "?" || tag == std::string(kYamlTag) + "merge")) return SetMergeKey(mark);
      return SetKey(mark, value);
    }
    Add(mark, ResolveScalar(mark, tag, value), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    CheckCollectionTag(mark, tag, "seq");
    Open(mark, Json::array(), anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    CheckCollectionTag(mark, tag, "map");
    Open(mark, Json::object(), anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  // One collection that has been started but not ended. `value` fills up as its children are
  // placed, and moves to the parent when the collection closes.
  struct Frame {
    Json value;
    YAML::Mark mark;
    YAML::anchor_t anchor = 0;
    // Of a mapping: the key waiting for its value, and the keys seen so far.
    std::optional<std::string> key;
    // Kept beside the entries because those are a plain vector: finding a duplicate there would
    // mean a scan for each new key.
    std::unordered_set<std::string> keys;
    // Of a mapping with a merge key ("<<"): whether the key waiting for its value is that one, the mappings
    // it names (earlier ones win), and where among the entries their keys go.
    bool merge_pending = false;
    bool has_merge = false;
    std::vector<Json> merges;
    size_t merge_at = 0;
  };

  using Entries = std::vector<std::pair<const std::string, Json>>;

  // nlohmann's ordered_map derives from this vector type. Going through the base class avoids the
  // map's own insertion, which scans all entries for the key; whoever appends here must make sure
  // the key is new.
  static Entries& EntriesOf(Json& object) { return static_cast<Entries&>(object.get_ref<Json::object_t&>()); }

  // A mapping alternates between two states: no key held means the next event is a key, a held key
  // means the next event is its value. `Place` resets the key to switch back.
  bool ExpectingKey() const {
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key.has_value();
  }

  void SetKey(const YAML::Mark& mark, std::string key) {
    Frame& f = stack_.back();
    if (!f.keys.insert(key).second) Refuse(mark, fmt::format("key \"{}\" is given twice", key));
    f.key = std::move(key);
  }

  void SetMergeKey(const YAML::Mark& mark) {
    Frame& f = stack_.back();
    if (f.has_merge) Refuse(mark, "key \"<<\" is given twice");
    f.has_merge = true;
    f.merge_pending = true;
    // Set just so that `ExpectingKey` turns false and the next node arrives as a value. It is left
    // out of `keys`, so a quoted "<<" may stand beside the merge key.
    f.key = "<<";
  }

  void Count(const YAML::Mark& mark, size_t n) {
    values_ += n;
    if (values_ > kMaxValues) {
      Refuse(mark, fmt::format("the document expands to more than {} values", kMaxValues));
    }
  }

  // A copy of a value already read: counted against the values and against the bytes copies may take.
  void Charge(const YAML::Mark& mark, const Cost& cost) {
    Count(mark, cost.values);
    copied_bytes_ += cost.bytes;
    if (copied_bytes_ > copy_budget_) {
      Refuse(mark, fmt::format("aliases copy more than {} bytes", copy_budget_));
    }
  }

  // Keeps a copy of an anchored value for its aliases; the copy is charged like one.
  void Keep(const YAML::Mark& mark, YAML::anchor_t anchor, Json value) {
    // An anchored node thus pays for its copy even if no alias uses it. The scalar `&x hello`
    // counts as two values, one for itself and one for the copy, and takes 32 + 5 = 37 bytes of
    // the budget.
    Cost cost = CostOf(value);
    Charge(mark, cost);
    anchors_.insert_or_assign(anchor, std::pair<Json, Cost>{std::move(value), cost});
  }

  void Open(const YAML::Mark& mark, Json value, YAML::anchor_t anchor) {
    // `Close` hands the finished collection to `Place`, which needs a key to be waiting in a
    // mapping; refusing here keeps that true.
    if (ExpectingKey()) Refuse(mark, "a mapping key must be a scalar");
    if (stack_.size() >= kMaxDepth) Refuse(mark, fmt::format("nesting is deeper than {} levels", kMaxDepth));
    Count(mark, 1);
    if (anchor != 0) open_anchors_.insert(anchor);
    stack_.push_back(Frame{.value = std::move(value), .mark = mark, .anchor = anchor});
  }

  // The order matters. The frame is popped first so that `Place` sees the parent, and merging
  // comes before `Keep` so that aliases copy the mapping with its merged entries. The mark is that
  // of the collection's start, so errors point there.
  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!f.merges.empty()) Merge(f);
    if (f.anchor != 0) {
      open_anchors_.erase(f.anchor);
      Keep(f.mark, f.anchor, f.value);
    }
    Place(f.mark, std::move(f.value));
  }

  // Puts the entries of the merged mappings whose keys the mapping lacks where its merge key stood.
  void Merge(Frame& f) {
    // Runs when the mapping ends, so `f.keys` already holds its own keys, those after the merge
    // key included, and they win over merged ones. For a: 1, <<: [{a: 2, b: 3}, {b: 4, c: 5}], d:
    // 6 the result is a: 1, b: 3, c: 5, d: 6.
    Entries merged;
    for (Json& source : f.merges) {
      // The sources are this mapping's own: an alias among them was charged for its copy already.
      for (auto& [k, v] : EntriesOf(source)) {
        // The insert is both test and record: it fails for a key the mapping has or an earlier
        // source supplied, which is what makes the first source win.
        if (f.keys.insert(k).second) merged.emplace_back(k, std::move(v));
      }
    }
    // Keys are const in place: the entries are rebuilt around the merged ones.
    Entries& entries = EntriesOf(f.value);
    Json value = Json::object();
    Entries& out = EntriesOf(value);
    out.reserve(entries.size() + merged.size());
    // Moving a pair with a const key copies the key and moves the value. Entries before `merge_at`
    // go first, then the merged ones, then the rest, so the order follows the document.
    for (size_t i = 0; i < f.merge_at; ++i) out.emplace_back(std::move(entries[i]));
    for (auto& e : merged) out.emplace_back(std::move(e));
    for (size_t i = f.merge_at; i < entries.size(); ++i) out.emplace_back(std::move(entries[i]));
    f.value = std::move(value);
  }

  void Add(const YAML::Mark& mark, Json value, YAML::anchor_t anchor) {
    Count(mark, 1);
    if (anchor != 0) Keep(mark, anchor, value);
    Place(mark, std::move(value));
  }

  // The one way a finished value gets into its parent, or becomes the root when nothing is open.
  // In a mapping a key must be waiting, and the value uses it up.
  void Place(const YAML::Mark& mark, Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& f = stack_.back();
    if (f.value.is_array()) {
      f.value.push_back(std::move(value));
      return;
    }
    if (f.merge_pending) {
      f.merge_pending = false;
      f.key.reset();
      // The number of entries so far is the position where the merged ones will be inserted; the
      // merge key itself leaves no entry.
      f.merge_at = EntriesOf(f.value).size();
      if (value.is_object()) {
        f.merges.push_back(std::move(value));
        return;
      }
      // An empty list passes this test and merges nothing.
      const bool all_mappings = value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) {
                                  return v.is_object();
                                });
      if (!all_mappings) Refuse(mark, "the value of a merge key must be a mapping or a list of mappings");
      for (Json& v : value) f.merges.push_back(std::move(v));
      return;
    }
    // Keys are unique already (`SetKey`); appending directly keeps large mappings linear.
    EntriesOf(f.value).emplace_back(std::move(*f.key), std::move(value));
    f.key.reset();
  }

  const size_t copy_budget_;
  std::vector<Frame> stack_;
  std::optional<Json> root_;
  // Keyed by the parser's anchor number, each value with its cost, so that an alias can be charged
  // without walking the value.
  std::unordered_map<YAML::anchor_t, std::pair<Json, Cost>> anchors_;
  // Anchors of collections still on the stack. `Open` adds them and `Close` takes them out just
  // before the value is kept.
  std::unordered_set<YAML::anchor_t> open_anchors_;
  size_t values_ = 0;
  size_t copied_bytes_ = 0;
};

// ---- JSON to message ----------------------------------------------------------------------------------

std::string Kind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "a mapping";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    default:
      return "an unsupported value";
  }
}

std::string Join(const std::string& path, std::string_view key) {
  // Builds paths such as "server.limits" for messages; at the root the key stands alone, with no
  // dot in front.
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// The counterpart of the `At` above for the second stage, where no line numbers are left and a
// field path tells the place.
base::Error At(const std::string& path, std::string_view what) {
  return base::Error(path.empty() ? std::string(what) : path + ": " + std::string(what));
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  const auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  // Stricter than strtod, which also takes leading spaces, hexadecimal and "inf". Texts such as
  // "+1", ".5", "1." and "01" fail here, so callers test with this before they convert.
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

// An integral value within [min, max] from a JSON number or a string holding one.
template <class T>
base::Result<T> ReadInteger(const Json& j, const std::string& path) {
  constexpr T kMin = std::numeric_limits<T>::min();
  constexpr T kMax = std::numeric_limits<T>::max();
  const auto out_of_range = [&] {
    return base::Fail(At(path, fmt::format("number out of the range {} to {}", kMin, kMax)));
  };
  // nlohmann's is_number_integer is true for unsigned numbers as well, so the second test leaves
  // the signed ones to this branch; reading a large unsigned number as int64_t would change its
  // value.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    int64_t v = j.get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (v < static_cast<int64_t>(kMin) || v > static_cast<int64_t>(kMax)) return out_of_range();
    } else {
      // The sign is tested before the cast: -1 as uint64_t is 18446744073709551615, which would
      // pass as in range for a uint64 field.
      if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(kMax)) return out_of_range();
    }
    return static_cast<T>(v);
  }
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(kMax)) return out_of_range();
    return static_cast<T>(v);
  }
  double d;
  if (j.is_number_float()) {
    d = j.get<double>();
  } else if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    if (!IsJsonNumber(s)) return base::Fail(At(path, "want an integer, got a string that is not a number"));
    std::string_view digits = s;
    bool negative = !digits.empty() && digits[0] == '-';
    if (negative) digits.remove_prefix(1);
    // Whole numbers in text are read exactly. Through a double, "9007199254740993" would become
    // 9007199254740992. Text with a point or an exponent does take the double route, so "1e3"
    // gives 1000.
    if (digits.find_first_of(".eE") == std::string_view::npos) {
      uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec != std::errc() || ptr != digits.data() + digits.size()) return out_of_range();
      if (negative) {
        if constexpr (std::is_signed_v<T>) {
          // The negative side reaches one further than the positive: for int32_t a magnitude of
          // 2147483648 is allowed. The negation is done in 128 bits because the one for int64_t
          // would overflow in 64.
          if (magnitude > static_cast<uint64_t>(kMax) + 1) return out_of_range();
          return static_cast<T>(-static_cast<__int128>(magnitude));
        } else {
          // For unsigned types "-0" is still zero; any other negative number is out of range.
          if (magnitude != 0) return out_of_range();
          return T{0};
        }
      }
      if (magnitude > static_cast<uint64_t>(kMax)) return out_of_range();
      return static_cast<T>(magnitude);
    }
    d = std::strtod(s.c_str(), nullptr);
  } else {
    return base::Fail(At(path, "want an integer, got " + Kind(j)));
  }
  // Comes before the cast, because converting a NaN or an infinity to an integer is undefined. A
  // float without a fraction, such as 3.0, is accepted.
  if (!std::isfinite(d) || d != std::trunc(d)) return base::Fail(At(path, "want an integer, got a fraction"));
  // The bounds as doubles: the upper one rounds up to a power of two, hence `>=`.
  if (d < static_cast<double>(kMin) || d >= static_cast<double>(kMax) + 1.0) return out_of_range();
  return static_cast<T>(d);
}

base::Result<double> ReadDouble(const Json& j, const std::string& path, bool single) {
  double v;
  if (j.is_number()) {
    v = j.get<double>();
  } else if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    // The three names return before the range check, which would otherwise refuse the infinities.
    // As strings they are the way to give such values, since a plain .inf or .nan is refused while
    // parsing.
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    if (!IsJsonNumber(s)) return base::Fail(At(path, "want a number, got a string that is not a number"));
    v = std::strtod(s.c_str(), nullptr);
  } else {
    return base::Fail(At(path, "want a number, got " + Kind(j)));
  }
  // Text such as "1e400" becomes infinite in strtod. With `single`, a finite double beyond the
  // float range, such as 1e39, is refused before the caller narrows it.
  if (std::isinf(v) || (single && std::abs(v) > std::numeric_limits<float>::max())) {
    return base::Fail(At(path, "number out of range"));
  }
  return v;
}

// "<seconds>[.<fraction>]s" with an optional sign.
base::Result<void> ReadDuration(const Json& j, pb::Duration& out, const std::string& path) {
  if (!j.is_string()) return base::Fail(At(path, "want a duration such as \"20s\", got " + Kind(j)));
  const std::string& s = j.get_ref<const std::string&>();
  const auto bad = [&] {
    return base::Fail(At(path,
                         "a duration is written as seconds with up to nine decimals and the letter s, "
                         "such as \"20s\" or \"0.5s\""));
  };
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.back() != 's') return bad();
  v.remove_suffix(1);
  std::string_view whole = v, fraction;
  if (size_t dot = v.find('.'); dot != std::string_view::npos) {
    whole = v.substr(0, dot);
    fraction = v.substr(dot + 1);
  }
  // `AllOf` is false for empty text, so a missing fraction is let through explicitly. More than
  // nine digits would be finer than a nanosecond and are refused, not rounded.
  if (whole.empty() || !AllOf(whole, "0123456789") || fraction.size() > 9 ||
      (!fraction.empty() && !AllOf(fraction, "0123456789"))) {
    return bad();
  }
  uint64_t seconds = 0;
  auto [ptr, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  int32_t nanos = 0;
  // Pads the fraction with zeros to nine digits: "0.5s" has the fraction "5", which becomes
  // 500000000 nanoseconds.
  for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  if (ec != std::errc() || seconds > static_cast<uint64_t>(kMaxDurationSeconds) ||
      (seconds == static_cast<uint64_t>(kMaxDurationSeconds) && nanos > 0)) {
    return base::Fail(
        At(path, fmt::format("duration out of the range of plus or minus {} seconds", kMaxDurationSeconds)));
  }
  // Both parts get the same sign, as protobuf requires of a Duration: "-1.5s" is -1 seconds and
  // -500000000 nanoseconds.
  out.set_seconds(negative ? -static_cast<int64_t>(seconds) : static_cast<int64_t>(seconds));
  out.set_nanos(negative ? -nanos : nanos);
  return base::Ok();
}

// Goes by package, so it holds for Duration too; `ReadMessageValue` has to handle that type before
// asking this.
bool IsWellKnown(const pb::Descriptor* type) { return type->file()->package() == "google.protobuf"; }

base::Result<void> ReadMessage(const Json& j, pb::Message& msg, const std::string& path, size_t depth);

// Reads `j` into a message value: a field's, a list entry's or a map value's.
base::Result<void> ReadMessageValue(const Json& j, pb::Message& msg, const std::string& path, size_t depth) {
  const pb::Descriptor* type = msg.GetDescriptor();
  if (type->full_name() == "google.protobuf.Duration") {
    // The cast gives null when the message is not the generated class, such as one built from a
    // descriptor at run time. The value is then read into a generated Duration and carried over as
    // serialized bytes, which both understand.
    if (auto* d = pb::DynamicCastToGenerated<pb::Duration>(&msg)) return ReadDuration(j, *d, path);
    pb::Duration d;
    if (auto r = ReadDuration(j, d, path); !r) return r;
    msg.ParseFromString(d.SerializeAsString());
    return base::Ok();
  }
  if (IsWellKnown(type)) {
    // The other well-known types keep the runtime's own JSON forms.
    pb::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    // With the replace handler, invalid UTF-8 in a string is substituted; the default one would
    // throw.
    std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto status = pb::util::JsonStringToMessage(text, &msg, options);
    if (!status.ok()) return base::Fail(At(path, std::string(status.message())));
    return base::Ok();
  }
  // The one place where the depth grows, so lists and maps add nothing themselves and only
  // messages inside messages count.
  return ReadMessage(j, msg, path, depth + 1);
}

// Reads one scalar or message value of `field` and stores it: set for a singular field, appended for a list.
base::Result<void> ReadValue(const Json& j, pb::Message& msg, const pb::FieldDescriptor* field, const std::string& path,
                             size_t depth) {
  const pb::Reflection* r = msg.GetReflection();
  // Reflection has separate calls for appending and setting, and using one on the wrong sort of
  // field is a fatal error. Hence the choice in every case below.
  const bool list = field->is_repeated();
  switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      if (!j.is_string()) {
        return base::Fail(
            At(path, std::string(field->type() == pb::FieldDescriptor::TYPE_BYTES ? "want base64 text, got "
                                                                                  : "want a string, got ") +
                         Kind(j)));
      }
      std::string value = j.get<std::string>();
      // Bytes fields may hold any data once decoded, so the UTF-8 check applies to string fields
      // alone. It is repeated here because the JSON need not come from `YamlToJson`.
      if (field->type() == pb::FieldDescriptor::TYPE_BYTES) {
        std::optional<std::string> decoded = base::Base64DecodeAnyForm(value);
        if (!decoded) return base::Fail(At(path, "invalid base64"));
        value = std::move(*decoded);
      } else if (!ValidUtf8(value)) {
        return base::Fail(At(path, "text is not valid UTF-8"));
      }
      list ? r->AddString(&msg, field, std::move(value)) : r->SetString(&msg, field, std::move(value));
      return base::Ok();
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      if (!j.is_boolean()) return base::Fail(At(path, "want a boolean, got " + Kind(j)));
      list ? r->AddBool(&msg, field, j.get<bool>()) : r->SetBool(&msg, field, j.get<bool>());
      return base::Ok();
    case pb::FieldDescriptor::CPPTYPE_INT32: {
      auto v = ReadInteger<int32_t>(j, path);
      if (!v) return base::Fail(std::move(v).error());
      list ? r->AddInt32(&msg, field, *v) : r->SetInt32(&msg, field, *v);
      return base::Ok();
    }
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      auto v = ReadInteger<int64_t>(j, path);
      if (!v) return base::Fail(std::move(v).error());
      list ? r->AddInt64(&msg, field, *v) : r->SetInt64(&msg, field, *v);
      return base::Ok();
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32: {
      auto v = ReadInteger<uint32_t>(j, path);
      if (!v) return base::Fail(std::move(v).error());
      list ? r->AddUInt32(&msg, field, *v) : r->SetUInt32(&msg, field, *v);
      return base::Ok();
    }
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      auto v = ReadInteger<uint64_t>(j, path);
      if (!v) return base::Fail(std::move(v).error());
      list ? r->AddUInt64(&msg, field, *v) : r->SetUInt64(&msg, field, *v);
      return base::Ok();
    }
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      auto v = ReadDouble(j, path, false);
      if (!v) return base::Fail(std::move(v).error());
      list ? r->AddDouble(&msg, field, *v) : r->SetDouble(&msg, field, *v);
      return base::Ok();
    }
    case pb::FieldDescriptor::CPPTYPE_FLOAT: {
      auto v = ReadDouble(j, path, true);
      if (!v) return base::Fail(std::move(v).error());
      float f = static_cast<float>(*v);
      list ? r->AddFloat(&msg, field, f) : r->SetFloat(&msg, field, f);
      return base::Ok();
    }
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      const pb::EnumDescriptor* type = field->enum_type();
      int number;
      if (j.is_string()) {
        // Names must match the enum's declaration exactly, letter case included.
        const pb::EnumValueDescriptor* value = type->FindValueByName(j.get_ref<const std::string&>());
        if (value == nullptr) {
          return base::Fail(
              At(path, fmt::format("\"{}\" is not a value of {}", j.get_ref<const std::string&>(), type->name())));
        }
        number = value->number();
      } else if (j.is_number()) {
        auto v = ReadInteger<int32_t>(j, path);
        if (!v) return base::Fail(std::move(v).error());
        number = *v;
        // Proto3 enums are open and keep numbers they have no name for; for the others the number
        // has to be a declared one.
        if (type->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3 && type->FindValueByNumber(number) == nullptr) {
          return base::Fail(At(path, fmt::format("{} is not a value of {}", number, type->name())));
        }
      } else {
        return base::Fail(At(path, "want a name of " + type->name() + ", got " + Kind(j)));
      }
      list ? r->AddEnumValue(&msg, field, number) : r->SetEnumValue(&msg, field, number);
      return base::Ok();
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      // The submessage is created before its content is read, so an empty mapping still marks a
      // singular field as present.
      pb::Message* sub = list ? r->AddMessage(&msg, field) : r->MutableMessage(&msg, field);
      return ReadMessageValue(j, *sub, path, depth);
    }
  }
  return base::Fail(At(path, "unsupported field type"));
}

// Map keys arrive as object keys: text, converted to the key field's type.
base::Result<Json> MapKey(const pb::FieldDescriptor* key, const std::string& text, const std::string& path) {
  switch (key->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return Json(text);
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      // Just these two spellings work: keys keep their text, so a key written `yes` arrives as
      // "yes" and is refused.
      if (text == "true") return Json(true);
      if (text == "false") return Json(false);
      return base::Fail(At(path, fmt::format("map key \"{}\" is not true or false", text)));
    default:
      if (!IsJsonNumber(text)) return base::Fail(At(path, fmt::format("map key \"{}\" is not a number", text)));
      return Json(text);  // ReadInteger takes numbers in strings.
  }
}

base::Result<void> ReadMap(const Json& j, pb::Message& msg, const pb::FieldDescriptor* field, const std::string& path,
                           size_t depth) {
  if (!j.is_object()) return base::Fail(At(path, "want a mapping, got " + Kind(j)));
  const pb::Reflection* r = msg.GetReflection();
  const pb::Descriptor* entry_type = field->message_type();
  for (const auto& [k, v] : j.items()) {
    std::string entry_path = fmt::format("{}[{}]", path, k);
    if (v.is_null()) return base::Fail(At(entry_path, "a map value cannot be null"));
    // Reflection shows a map field as a list of entry messages with a key and a value field. Each
    // pair becomes a new entry, and both halves go through `ReadValue` as singular fields.
    pb::Message* entry = r->AddMessage(&msg, field);
    auto key = MapKey(entry_type->map_key(), k, entry_path);
    if (!key) return base::Fail(std::move(key).error());
    if (auto res = ReadValue(*key, *entry, entry_type->map_key(), entry_path, depth); !res) return res;
    if (auto res = ReadValue(v, *entry, entry_type->map_value(), entry_path, depth); !res) return res;
  }
  return base::Ok();
}

const pb::FieldDescriptor* FindField(const pb::Descriptor* type, std::string_view key) {
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    // Either spelling is accepted, so maxItems and max_items both find a field declared as
    // max_items.
    if (f->json_name() == key || f->name() == key) return f;
  }
  return nullptr;
}

base::Result<void> ReadMessage(const Json& j, pb::Message& msg, const std::string& path, size_t depth) {
  if (depth > kMaxDepth) return base::Fail(At(path, fmt::format("nesting is deeper than {} levels", kMaxDepth)));
  if (!j.is_object()) return base::Fail(At(path, "want a mapping, got " + Kind(j)));
  const pb::Descriptor* type = msg.GetDescriptor();
  const pb::Reflection* r = msg.GetReflection();
  // Holds descriptors and not key texts, because two different keys can name the same field
  // through its two spellings.
  std::vector<const pb::FieldDescriptor*> seen;
  for (const auto& [key, value] : j.items()) {
    const pb::FieldDescriptor* field = FindField(type, key);
    if (field == nullptr) return base::Fail(At(path, fmt::format("unknown key \"{}\"", key)));
    std::string field_path = Join(path, key);
    for (const pb::FieldDescriptor* s : seen) {
      if (s == field) return base::Fail(At(field_path, "the field is given twice"));
    }
    seen.push_back(field);
    // For google.protobuf.Value, null is a value of its own and has to be stored. For other fields
    // null means not given.
    const bool null_value = field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE &&
                            field->message_type()->full_name() == "google.protobuf.Value";
    // Stands after the duplicate check and before the oneof check: a field given once as null and
    // once with a value is refused, but a null member of a oneof does not stop another member from
    // being set.
    if (value.is_null() && !null_value) continue;
    // The "real" form leaves out the oneofs protobuf generates for proto3 optional fields, which
    // have no name the user would know.
    if (const pb::OneofDescriptor* oneof = field->real_containing_oneof()) {
      if (const pb::FieldDescriptor* set = r->GetOneofFieldDescriptor(msg, oneof)) {
        return base::Fail(At(field_path, fmt::format("only one of the members of {} may be given, and \"{}\" is",
                                                     oneof->name(), set->json_name())));
      }
    }
    if (field->is_map()) {
      if (auto res = ReadMap(value, msg, field, field_path, depth); !res) return res;
    } else if (field->is_repeated()) {
      if (!value.is_array()) return base::Fail(At(field_path, "want a list, got " + Kind(value)));
      size_t i = 0;
      for (const Json& entry : value) {
        // Entries are numbered from 0, so an error inside the second one reads like
        // "items[1].name: ...".
        std::string entry_path = fmt::format("{}[{}]", field_path, i++);
        if (entry.is_null()) return base::Fail(At(entry_path, "a list entry cannot be null"));
        if (auto res = ReadValue(entry, msg, field, entry_path, depth); !res) return res;
      }
    } else {
      if (auto res = ReadValue(value, msg, field, field_path, depth); !res) return res;
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<Json> YamlToJson(std::string_view yaml) {
  // The parser reads a NUL as an escape and guesses UTF-16 from one near the start; no control character
  // but tab and line ends belongs in these files.
  for (size_t i = 0, line = 1, line_start = 0; i < yaml.size(); ++i) {
    // Unsigned, because bytes of 0x80 and above would be negative as a signed char and look like
    // control characters.
    auto c = static_cast<unsigned char>(yaml[i]);
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    } else if (c < 0x20 && c != '\t' && c != '\r') {
      return base::Fail(
          fmt::format("line {}, column {}: control character 0x{:02X} is not allowed", line, i - line_start + 1, c));
    }
  }
  try {
    std::istringstream in{std::string(yaml)};
    JsonBuilder builder(kCopyBudgetBase + kCopyBudgetFactor * yaml.size());
    YAML::Parser parser(in);
    // False means the stream held no document, for instance an empty file or one with just
    // comments. That gives null, the same as a document that says null.
    if (!parser.HandleNextDocument(builder)) return Json(nullptr);
    std::optional<Json> root = builder.TakeRoot();
    if (!root) return Json(nullptr);
    return std::move(*root);
  } catch (const Refusal& r) {
    return base::Fail(r.text);
  } catch (const YAML::Exception& e) {
    // yaml-cpp's exceptions derive from std::runtime_error, so this clause has to stand before the
    // one for std::exception, or the position would be lost. The same goes for std::bad_alloc and
    // its fixed message.
    return base::Fail(At(e.mark) + e.msg);
  } catch (const std::bad_alloc&) {
    return base::Fail(std::string(kOutOfMemory));
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

base::Result<void> JsonToMessage(const Json& json, pb::Message& msg) {
  // Whatever the message held is dropped even when the JSON is then refused, so old and new values
  // do not mix.
  msg.Clear();
  if (!json.is_object()) return base::Fail("the document must be a mapping, got " + Kind(json));
  base::Result<void> r;
  try {
    r = ReadMessage(json, msg, "", 0);
  } catch (const std::bad_alloc&) {
    r = base::Fail(std::string(kOutOfMemory));
  } catch (const std::exception& e) {
    r = base::Fail(e.what());
  }
  // Reading stops at the first error with the fields before it already filled in; clearing leaves
  // the caller an empty message instead of a partial one.
  if (!r) msg.Clear();
  return r;
}

base::Result<void> YamlToMessage(std::string_view yaml, pb::Message& msg, NullDocument null_document) {
  // Needed besides the clearing in `JsonToMessage`, which is not reached when the YAML fails to
  // parse or when a null document is accepted.
  msg.Clear();
  auto json = YamlToJson(yaml);
  if (!json) return base::Fail(base::Wrap(std::move(json).error(), "yaml to json"));
  // With any other setting null goes on to `JsonToMessage`, which refuses it because the document
  // must be a mapping.
  if (json->is_null() && null_document == NullDocument::kEmpty) return base::Ok();
  if (auto r = JsonToMessage(*json, msg); !r) return base::Fail(base::Wrap(std::move(r).error(), "json to message"));
  return base::Ok();
}

}  // namespace agent_server::tool::yamlmsg
