#pragma once

#include <chrono>
#include <string>

#include "pillar/log/logger.h"

namespace pillar::log {

// The agent server's log format: one JSON object per entry, ended by a line feed, with the members "level"
// (lower-case name), "time" (local time, ISO 8601 with milliseconds and the zone: "Z" for UTC, else a sign
// and four digits), "logger" (only for a named logger), "msg", then the logger's fields and the entry's.
// Durations are seconds with fractions, bytes are standard base64, non-finite floats are the strings
// "NaN", "+Inf" and "-Inf"; invalid UTF-8 in texts becomes U+FFFD. Immutable and thread-safe.
class JsonEncoder : public Encoder {
 public:
  struct Options {
    // Tests turn the time off to compare whole lines.
    bool time = true;
  };
  JsonEncoder() = default;
  explicit JsonEncoder(Options options) : options_(options) {}

  void Encode(const Entry& entry, std::string& out) const override;

 private:
  Options options_;
};

// Appends `s` as a JSON string (quotes included), escaped as `JsonEncoder` writes texts.
void AppendJsonString(std::string& out, std::string_view s);
// How `AppendIso8601` writes a time. Without any option: "2024-05-06T07:08:09+0200", "Z" for UTC.
struct Iso8601Style {
  // UTC, always with "Z", instead of local time.
  bool utc = false;
  // Milliseconds after the seconds: "07:08:09.010".
  bool millis = false;
  // A colon in the zone's offset: "+02:00".
  bool zone_colon = false;
};
// Appends `t` in ISO 8601 as `style` says.
void AppendIso8601(std::string& out, std::chrono::system_clock::time_point t, Iso8601Style style);
// Appends `t` as local time in ISO 8601 with milliseconds and the zone: "2024-05-06T07:08:09.010+0200".
void AppendIso8601Local(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace pillar::log
