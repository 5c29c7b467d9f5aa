#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "pillar/log/logger.h"
#include "pillar/log/standard_logger.h"

namespace pillar::log {

// A level name in any letter case: "panic" and "fatal" (both the fatal level), "error", "warn" or "warning",
// "info", "debug" and "trace" (both the debug level). Fails with "not a valid log level: \"x\"".
base::Result<Level> ParseLevel(std::string_view name);

// What `Initialize` sets up, as the options leave it.
struct LoggerConfig {
  SettableLogger* logger = &StandardLogger();
  Level level = Level::kInfo;
  std::shared_ptr<const Encoder> formatter;
  // A file to append to; used only when `writer` is null.
  std::string output_path;
  std::shared_ptr<Sink> writer;
  // Gathered while the options are applied, logged once the logger is set up.
  std::vector<std::string> warnings;
};
using LoggerOption = std::function<void(LoggerConfig&)>;

// "json" (`SortedJsonEncoder`), "text" (`TextEncoder`), "color" (text with the level coloured, unless the
// environment says otherwise: CLICOLOR_FORCE set and not "0" keeps colours, else CLICOLOR=0 turns them off) or
// "combined" (`CombinedAccessLogEncoder`). Another name changes nothing and gathers the warning "unknown
// logging format <name>, ignoring option".
LoggerOption WithFormatter(std::string name);
// A `ParseLevel` name; another leaves the level and gathers "unknown log level, ignoring option: <error>".
LoggerOption WithLogLevel(std::string name);
// "stderr", "stdout", or the path of a file to append to. The last of several counts.
LoggerOption WithOutputName(std::string name);

// Closes the log file `Initialize` opened, if any, and stops its reopening on SIGHUP. Closing twice is
// harmless.
class LogCloser {
 public:
  LogCloser() = default;
  explicit LogCloser(std::function<base::Result<void>()> close) : close_(std::move(close)) {}
  base::Result<void> Close();

 private:
  std::function<base::Result<void>()> close_;
};

// Sets up the standard logger (or `LoggerConfig::logger`) from `options`, applied in order over the defaults:
// level info, the text format, standard output. A file output is opened for appending (created with mode
// 0644) and reopened whenever the process receives SIGHUP, by a listener thread of its own that first logs
// "Reopening log file on signal" (fields "signal" and "path") into the file being rotated away; a failed
// reopen is reported by `PrintStd` and writes fail until a later SIGHUP reopens the file. The listener runs
// until the closer is closed, and uses the logger until then. When the file cannot
// be opened the logger keeps its settings and the open error is returned. The gathered warnings are logged
// last, in the new format and output.
base::Result<LogCloser> Initialize(const std::vector<LoggerOption>& options);

// An access log line per entry in the combined format, from the entry's fields "host", "remote_ip", "method",
// "uri", "proto", "status", "written_bytes", "referrer", "user_agent" and "duration_ms" (a missing host is
// "-", missing numbers 0, other missing fields empty):
//   <host> <remote_ip> - - [<time>] "<method> <uri> <proto>" <status> <written_bytes> "<referrer>" "<user_agent>" <duration_ms>
// The time is the clock's, not the entry's, in local time as "2006/01/02:15:04:05 -0700". Message and level
// are not written. Immutable and thread-safe.
class CombinedAccessLogEncoder : public Encoder {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit CombinedAccessLogEncoder(Clock clock = std::chrono::system_clock::now) : clock_(std::move(clock)) {}
  void Encode(const Entry& entry, std::string& out) const override;

 private:
  Clock clock_;
};

// A file opened for appending that can be opened again at the same path (after log rotation moved it). Writes
// and reopens are serialised, so a record is never split by a reopen. Write errors are dropped, as `FdSink`
// drops them; while a reopen has failed every record is dropped. Thread-safe.
class ReopenableFileSink : public Sink {
 public:
  static base::Result<std::shared_ptr<ReopenableFileSink>> Open(std::string path);
  ~ReopenableFileSink() override;

  void Write(std::string_view record) override;
  // Opens the path again; nothing after `Close`.
  base::Result<void> Reopen();
  base::Result<void> Close();
  const std::string& Path() const { return path_; }

 private:
  ReopenableFileSink(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  const std::string path_;
  base::Mutex mu_;
  int fd_ ABSL_GUARDED_BY(mu_);
  // After `Close` a hang-up reopens nothing.
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace pillar::log
