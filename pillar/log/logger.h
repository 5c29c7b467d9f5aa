#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pillar/log/field.h"

namespace pillar::log {

// `kFatal` is written by the repository tools' fatal exits (see `Fatal` in text_encoder.h); the agent server
// never logs at it.
enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

// The lower-case name: "debug", "info", "warn", "error", "fatal".
std::string_view LevelName(Level level);

// One log entry as an encoder sees it. Views into the logger and the call: valid only during `Encode`.
struct Entry {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  // Dot-joined names of `Logger::Named`; empty for an unnamed logger.
  std::string_view logger_name;
  std::string_view message;
  // The logger's own fields (from `With`), then the entry's.
  std::span<const Field> logger_fields;
  std::span<const Field> fields;
};

// Turns an entry into the bytes of one output record. Implementations are immutable and thread-safe.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Appends the whole record, line end included, to `out`.
  virtual void Encode(const Entry& entry, std::string& out) const = 0;
};

// Where encoded entries go. Implementations are thread-safe and write each record whole, so that two
// entries never interleave. Writing never fails towards the logger: a sink keeps or drops its own errors.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view record) = 0;
};

// A structured, leveled logger. Immutable and cheap to copy (one shared pointer): `With`, `Named` and
// `WithLevel` return children and never change the receiver. Thread-safe; logging blocks only while the
// sink writes the record.
class Logger {
 public:
  // Entries below `level` are dropped; the rest are encoded by `encoder` and written to `sink`.
  Logger(Level level, std::shared_ptr<const Encoder> encoder, std::shared_ptr<Sink> sink);

  // A logger that writes nothing and reports every level as disabled.
  static Logger Nop();

  // A child that adds `fields` to every entry, after the fields it already has.
  Logger With(std::initializer_list<Field> fields) const;
  Logger With(std::vector<Field> fields) const;
  // A child named `name`, joined to this logger's name with a dot.
  Logger Named(std::string_view name) const;
  // A child with another threshold; a no-op logger stays one.
  Logger WithLevel(Level level) const;

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kDebug, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kInfo, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kWarn, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kError, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Log(Level level, std::string_view msg, std::span<const Field> fields) const;

  bool Enabled(Level level) const;
  const std::string& Name() const;
  std::span<const Field> Fields() const;

 private:
  struct Core;
  explicit Logger(std::shared_ptr<const Core> core) : core_(std::move(core)) {}

  std::shared_ptr<const Core> core_;
};

}  // namespace pillar::log
