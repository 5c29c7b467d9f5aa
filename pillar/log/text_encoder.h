#pragma once

#include <chrono>
#include <string>

#include "pillar/log/logger.h"

namespace pillar::log {

// How the repository tools' encoders write an entry's time.
enum class TimeLayout {
  // No time at all (tests compare whole lines).
  kNone,
  // Local time to the second with the zone: "2024-05-06T07:08:09+02:00", "Z" for UTC.
  kRfc3339Local,
  // UTC with milliseconds and a "Z": "2024-05-06T05:08:09.010Z".
  kMillisUtc,
};

// Level names of the repository tools' logs: "debug", "info", "warning", "error", "fatal".
std::string_view ToolLevelName(Level level);

// The repository tools' text format: `time="..." level=info msg="..." key=value ...` on one line. After
// "time", "level" and "msg" (left out when empty) come the logger's and the entry's fields ordered by key
// (a later field of the same key replaces an earlier one). A value made only of letters, digits and
// "-._/@^+" is written as it is (so is the empty value); any other value is double-quoted with escapes.
// Durations are written in their text form ("1.5s"). With `color`, the level's value is wrapped in a terminal
// colour: grey for debug, cyan for info, yellow for warning, red for error and fatal. Immutable and
// thread-safe.
class TextEncoder : public Encoder {
 public:
  explicit TextEncoder(TimeLayout time = TimeLayout::kRfc3339Local, bool color = false)
      : time_(time), color_(color) {}
  void Encode(const Entry& entry, std::string& out) const override;

 private:
  TimeLayout time_;
  bool color_;
};

// The repository tools' JSON format: one object per line whose members, "level", "msg", "time" and the
// fields, are ordered by key. Durations are nanosecond counts. Immutable and thread-safe.
class SortedJsonEncoder : public Encoder {
 public:
  explicit SortedJsonEncoder(TimeLayout time = TimeLayout::kRfc3339Local) : time_(time) {}
  void Encode(const Entry& entry, std::string& out) const override;

 private:
  TimeLayout time_;
};

// Appends `t` in `layout`.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t, TimeLayout layout);

}  // namespace pillar::log
