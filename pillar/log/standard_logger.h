#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/mutex.h"
#include "pillar/log/logger.h"

namespace pillar::log {

// A logger whose threshold, encoder and output can be changed while the program runs, as the repository
// tools' log configuration does after start. `Get` hands out an immutable `Logger` of the current settings;
// loggers handed out earlier keep the settings they were made with. Thread-safe.
class SettableLogger {
 public:
  SettableLogger(Level level, std::shared_ptr<const Encoder> encoder, std::shared_ptr<Sink> sink);
  SettableLogger(const SettableLogger&) = delete;
  SettableLogger& operator=(const SettableLogger&) = delete;

  Logger Get() const;
  Level GetLevel() const;
  void SetLevel(Level level);
  void SetEncoder(std::shared_ptr<const Encoder> encoder);
  std::shared_ptr<const Encoder> GetEncoder() const;
  void SetOutput(std::shared_ptr<Sink> sink);

 private:
  void RebuildLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable base::Mutex mu_;
  Level level_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<const Encoder> encoder_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<Sink> sink_ ABSL_GUARDED_BY(mu_);
  Logger current_ ABSL_GUARDED_BY(mu_);
};

// The process-wide leveled logger of the repository tools (the shared service library's package logger): text
// entries (`TextEncoder`) at info and above on standard error until a program reconfigures it.
SettableLogger& StandardLogger();

// An entry logger of the standard logger carrying "correlation_id" with the context's correlation ID (the
// empty text when it has none).
Logger ContextLogger(const base::Context& ctx);

// Logs `msg` at fatal level, flushes standard output and ends the process with status 1.
[[noreturn]] void Fatal(const Logger& logger, std::string_view msg, std::initializer_list<Field> fields = {});

}  // namespace pillar::log
