/*
 * Turns log entries into single lines, either as key=value text or as a JSON object with sorted
 * members. Both encoders first pass the entry through `SortedFields`, which merges the logger's
 * and the entry's fields, and then write each value with their own conversion. They append to
 * `out` without clearing it and keep no state between calls.
 */
#include "pillar/log/text_encoder.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "pillar/log/json_encoder.h"

namespace pillar::log {

namespace {

// Empty text needs no quotes and is written as `key=`. Spaces, '=', ':' and every byte outside
// ASCII do, so a formatted time is always quoted.
bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

template <class T>
std::string Number(T v) {
  // 64 bytes are ample: a uint64 has at most 20 digits, and the shortest form of a double that
  // reads back to the same value is also far shorter. That form may use an exponent, as in 1e+21.
  char buf[64];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, r.ptr);
}

// The value's text as the text format writes it, before quoting.
std::string TextValue(const Field& f) {
  switch (f.GetKind()) {
    case Field::Kind::kSkip:
      return "";
    case Field::Kind::kString:
    case Field::Kind::kError:
    case Field::Kind::kBytes:
      return f.StringValue();
    case Field::Kind::kInt64:
      return Number(f.Int64Value());
    case Field::Kind::kUint64:
      return Number(f.Uint64Value());
    case Field::Kind::kBool:
      return f.BoolValue() ? "true" : "false";
    case Field::Kind::kFloat64:
      return Number(f.Float64Value());
    case Field::Kind::kDuration:
      return base::FormatDuration(f.DurationValue());
  }
  return "";
}

// Appends the value as JSON. Strings, errors and bytes go through `AppendJsonString` for quotes
// and escapes; a duration becomes a bare integer, so 1.5 s is written as 1500000000.
void AppendJsonValue(std::string& out, const Field& f) {
  switch (f.GetKind()) {
    case Field::Kind::kSkip:
      out += "null";
      return;
    case Field::Kind::kString:
    case Field::Kind::kError:
    case Field::Kind::kBytes:
      AppendJsonString(out, f.StringValue());
      return;
    case Field::Kind::kInt64:
      out += Number(f.Int64Value());
      return;
    case Field::Kind::kUint64:
      out += Number(f.Uint64Value());
      return;
    case Field::Kind::kBool:
      out += f.BoolValue() ? "true" : "false";
      return;
    case Field::Kind::kFloat64:
      out += Number(f.Float64Value());
      return;
    case Field::Kind::kDuration:
      out += Number(static_cast<int64_t>(f.DurationValue().count()));
      return;
  }
}

// The fields of both lists ordered by key, a later one of a key replacing an earlier one.
std::vector<const Field*> SortedFields(const Entry& entry) {
  // The pointers refer into the entry's own lists, so the result must not outlive the entry.
  std::vector<const Field*> all;
  all.reserve(entry.logger_fields.size() + entry.fields.size());
  for (const Field& f : entry.logger_fields) {
    if (f.GetKind() != Field::Kind::kSkip) all.push_back(&f);
  }
  for (const Field& f : entry.fields) {
    if (f.GetKind() != Field::Kind::kSkip) all.push_back(&f);
  }
  // The sort must be stable: equal keys then stay in order, logger fields first, and the loop
  // below keeps the last. Logger field a=1 with entry fields b=2 and a=3 sorts to a=1, a=3, b=2
  // and leaves a=3, b=2.
  std::stable_sort(all.begin(), all.end(), [](const Field* a, const Field* b) { return a->Key() < b->Key(); });
  std::vector<const Field*> out;
  for (const Field* f : all) {
    if (!out.empty() && out.back()->Key() == f->Key()) {
      out.back() = f;
    } else {
      out.push_back(f);
    }
  }
  return out;
}

void AppendTextPair(std::string& out, std::string_view key, std::string_view value) {
  // No space at the start of a line, so the first pair needs no special case in the caller.
  if (!out.empty() && out.back() != '\n') out += ' ';
  out += key;
  out += '=';
  if (NeedsQuoting(value)) {
    out += base::Quote(value);
  } else {
    out += value;
  }
}

std::string_view LevelColor(Level level) {
  switch (level) {
    case Level::kDebug:
      return "\x1b[37m";
    case Level::kInfo:
      return "\x1b[36m";
    case Level::kWarn:
      return "\x1b[33m";
    case Level::kError:
    case Level::kFatal:
      return "\x1b[31m";
  }
  return "";
}

}  // namespace

// Only the warning level differs from `LevelName`, which calls it "warn".
std::string_view ToolLevelName(Level level) { return level == Level::kWarn ? "warning" : LevelName(level); }

void AppendTime(std::string& out, std::chrono::system_clock::time_point t, TimeLayout layout) {
  switch (layout) {
    case TimeLayout::kNone:
      return;
    case TimeLayout::kRfc3339Local:
      return AppendIso8601(out, t, Iso8601Style{.zone_colon = true});
    case TimeLayout::kMillisUtc:
      return AppendIso8601(out, t, Iso8601Style{.utc = true, .millis = true});
  }
}

void TextEncoder::Encode(const Entry& entry, std::string& out) const {
  // Pairs are appended to a line of their own, then to `out`, which may already hold other records.
  std::string line;
  // Checked here because `AppendTime` adds nothing for `kNone`, which would leave a bare `time=`.
  if (time_ != TimeLayout::kNone) {
    std::string t;
    AppendTime(t, entry.time, time_);
    AppendTextPair(line, "time", t);
  }
  // Written by hand because `AppendTextPair` would see the escape bytes of the colour and quote
  // the whole value.
  if (color_) {
    if (!line.empty()) line += ' ';
    line += "level=";
    line += LevelColor(entry.level);
    line += ToolLevelName(entry.level);
    line += "\x1b[0m";
  } else {
    AppendTextPair(line, "level", ToolLevelName(entry.level));
  }
  if (!entry.message.empty()) AppendTextPair(line, "msg", entry.message);
  for (const Field* f : SortedFields(entry)) AppendTextPair(line, f->Key(), TextValue(*f));
  out += line;
  out += '\n';
}

void SortedJsonEncoder::Encode(const Entry& entry, std::string& out) const {
  std::vector<const Field*> fields = SortedFields(entry);
  // Each member is a key and its value already encoded as JSON. The keys are views, which stay
  // valid because the entry outlives this call.
  std::vector<std::pair<std::string_view, std::string>> members;
  for (const Field* f : fields) {
    // The entry's own members win over fields of the same key.
    if (f->Key() == "level" || f->Key() == "msg" || f->Key() == "time") continue;
    std::string v;
    AppendJsonValue(v, *f);
    members.emplace_back(f->Key(), std::move(v));
  }
  std::string level;
  AppendJsonString(level, ToolLevelName(entry.level));
  members.emplace_back("level", std::move(level));
  std::string msg;
  AppendJsonString(msg, entry.message);
  members.emplace_back("msg", std::move(msg));
  if (time_ != TimeLayout::kNone) {
    std::string t;
    AppendTime(t, entry.time, time_);
    std::string quoted;
    AppendJsonString(quoted, t);
    members.emplace_back("time", std::move(quoted));
  }
  // The entry's own members are sorted in among the fields by byte order: agent_id=3 and zone="x"
  // give agent_id, level, msg, time, zone.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, members[i].first);
    out += ':';
    out += members[i].second;
  }
  out += "}\n";
}

}  // namespace pillar::log
