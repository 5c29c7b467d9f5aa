#pragma once

#include <string_view>

#include "base/error.h"
#include "base/scoped_fd.h"
#include "pillar/log/logger.h"

namespace repository_tools::log {

// The file the hook relay logs to, inside the directory named by TAVRIN_LOG_DIR.
inline constexpr std::string_view kHookLogFileName = "tavrin_hooks.log";

// The hook relay's own logger (not the process-wide one): text entries at info and above, appended to
// tavrin_hooks.log in the directory named by TAVRIN_LOG_DIR, or dropped when that is unset, empty or the file
// cannot be opened (logging must never stop a hook). The file stays open until the process ends.
// Thread-safe.
class HookLogger {
 public:
  // Reads TAVRIN_LOG_DIR.
  HookLogger();
  // Logs into `dir` ("" for nowhere).
  explicit HookLogger(std::string_view dir);
  HookLogger(const HookLogger&) = delete;
  HookLogger& operator=(const HookLogger&) = delete;

  // Writes "error executing git hook" and a line end to standard error, logs the message at fatal level and
  // ends the process with status 1.
  [[noreturn]] void Fatal(const base::Error& err) const;
  [[noreturn]] void Fatalf(std::string_view message) const;
  void Errorf(std::string_view message) const;
  // For entries with fields.
  const pillar::log::Logger& Logger() const { return logger_; }

 private:
  base::ScopedFd file_;
  pillar::log::Logger logger_;
};

}  // namespace repository_tools::log
