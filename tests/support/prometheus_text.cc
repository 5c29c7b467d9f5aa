/*
 * Checks and reads a Prometheus text exposition in one forward pass. ParsePrometheusText cuts off
 * one line at a time, moves `pos` through it with ReadName and hands the number to ParseValue.
 * TYPE lines fill the `typed` set and samples the `sampled` set, which together enforce the order
 * between them. The first bad line ends the parse with an error, and no partial result is
 * returned.
 */
#include "tests/support/prometheus_text.h"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <set>

namespace testsupport {
namespace {

// The cast matters because isalpha is undefined for a negative char, as bytes above 127 can be.
bool NameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool NameChar(char c) { return NameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// Reads a metric (or, without colons, label) name at `pos`.
bool ReadName(std::string_view s, size_t& pos, std::string* out, bool label) {
  // On success `pos` stands on the first character after the name, and callers check what follows.
  // With `label` set a colon ends the name, or fails it when it comes first.
  size_t start = pos;
  if (pos >= s.size() || !NameStart(s[pos]) || (label && s[pos] == ':')) return false;
  ++pos;
  while (pos < s.size() && NameChar(s[pos]) && !(label && s[pos] == ':')) ++pos;
  *out = std::string(s.substr(start, pos - start));
  return true;
}

bool ParseValue(std::string_view text, double* out) {
  if (text == "+Inf" || text == "Inf") {
    *out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "-Inf") {
    *out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "NaN") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // For empty text strtod would stop where it began, which is also the end, and the check below
  // would pass.
  if (text.empty()) return false;
  std::string copy(text);
  char* end = nullptr;
  *out = std::strtod(copy.c_str(), &end);
  // The whole text must be consumed: for "1.5x" strtod stops at the "x" and the value is refused.
  return end == copy.c_str() + copy.size();
}

base::Error LineError(size_t number, std::string_view line, std::string_view why) {
  return base::Error("line " + std::to_string(number) + " (" + std::string(line) + "): " + std::string(why));
}

}  // namespace

base::Result<PrometheusSamples> ParsePrometheusText(std::string_view text) {
  PrometheusSamples samples;
  std::set<std::string, std::less<>> typed;
  std::set<std::string, std::less<>> sampled;
  size_t number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return base::Fail("the exposition does not end with a line feed");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    // Counted before the checks, so numbers start at 1 and empty lines count too.
    ++number;
    if (line.empty()) continue;
    if (line.starts_with("#")) {
      const bool help = line.starts_with("# HELP ");
      const bool type = line.starts_with("# TYPE ");
      if (!help && !type) continue;
      // "# HELP " and "# TYPE " are both 7 characters long, so the name starts at index 7.
      size_t pos = 7;
      std::string name;
      if (!ReadName(line, pos, &name, false)) return base::Fail(LineError(number, line, "bad metric name"));
      if (pos < line.size() && line[pos] != ' ') return base::Fail(LineError(number, line, "bad metric name"));
      if (type) {
        // When the line ends after the name the kind is empty, and the next check refuses it.
        std::string_view kind = pos < line.size() ? line.substr(pos + 1) : "";
        if (kind != "counter" && kind != "gauge" && kind != "histogram" && kind != "summary" && kind != "untyped") {
          return base::Fail(LineError(number, line, "unknown type"));
        }
        if (!typed.insert(name).second) return base::Fail(LineError(number, line, "second TYPE line"));
        if (sampled.contains(name)) return base::Fail(LineError(number, line, "TYPE after samples"));
      }
      continue;
    }
    size_t pos = 0;
    std::string name;
    if (!ReadName(line, pos, &name, false)) return base::Fail(LineError(number, line, "bad metric name"));
    // The key is the name plus the label text as written, such as `hits{code="200"}`. The same
    // labels in another order make a different key.
    std::string key = name;
    if (pos < line.size() && line[pos] == '{') {
      size_t labels_start = pos;
      ++pos;
      while (pos < line.size() && line[pos] != '}') {
        std::string label;
        if (!ReadName(line, pos, &label, true)) return base::Fail(LineError(number, line, "bad label name"));
        // Looks at two characters, so it first makes sure that both are there.
        if (pos + 1 >= line.size() || line[pos] != '=' || line[pos + 1] != '"') {
          return base::Fail(LineError(number, line, "label without a quoted value"));
        }
        pos += 2;
        for (;;) {
          if (pos >= line.size()) return base::Fail(LineError(number, line, "unterminated label value"));
          if (line[pos] == '"') break;
          if (line[pos] == '\\') {
            if (pos + 1 >= line.size() || (line[pos + 1] != '\\' && line[pos + 1] != '"' && line[pos + 1] != 'n')) {
              return base::Fail(LineError(number, line, "bad escape in label value"));
            }
            // Steps over the backslash here and the escaped character below, so that in `a\"b` the
            // quote does not end the value.
            ++pos;
          }
          ++pos;
        }
        ++pos;
        // A comma before the closing brace is accepted, since the loop then stops at the brace.
        if (pos < line.size() && line[pos] == ',') ++pos;
      }
      if (pos >= line.size()) return base::Fail(LineError(number, line, "unterminated labels"));
      ++pos;
      key += std::string(line.substr(labels_start, pos - labels_start));
    }
    if (pos >= line.size() || line[pos] != ' ') return base::Fail(LineError(number, line, "no value"));
    std::string_view rest = line.substr(pos + 1);
    // Without a second space, find returns npos and the value is all of `rest`. For "3 1700" the
    // value is "3" and the timestamp "1700".
    std::string_view value_text = rest.substr(0, rest.find(' '));
    double value = 0;
    if (!ParseValue(value_text, &value)) return base::Fail(LineError(number, line, "bad value"));
    if (value_text.size() < rest.size()) {
      std::string_view ts = rest.substr(value_text.size() + 1);
      char* end = nullptr;
      std::string copy(ts);
      // The timestamp is only checked to be a whole decimal number; its value is dropped.
      std::strtoll(copy.c_str(), &end, 10);
      if (copy.empty() || end != copy.c_str() + copy.size()) return base::Fail(LineError(number, line, "bad timestamp"));
    }
    // Histogram and summary samples belong to their family's name.
    std::string family = name;
    // After "# TYPE lat histogram", the sample `lat_bucket` is recorded as `lat`. Without such a
    // TYPE line, `lat_sum` stays a metric of its own.
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      if (family.ends_with(suffix) && typed.contains(family.substr(0, family.size() - suffix.size()))) {
        family.resize(family.size() - suffix.size());
      }
    }
    sampled.insert(family);
    // emplace does not overwrite, so a repeated key is reported instead of hiding the earlier
    // value.
    if (!samples.emplace(key, value).second) return base::Fail(LineError(number, line, "duplicate sample"));
  }
  return samples;
}

}  // namespace testsupport
