/*
 * Logs to a file inside a given directory and, for fatal errors, ends the process after a fixed
 * line on standard error. Construction goes from directory to descriptor to logger, and Fatal
 * passes its text to Fatalf, so both endings behave alike. The message itself goes to the log.
 */
#include "repository-tools/internal/log/hook_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "pillar/log/sinks.h"
#include "pillar/log/standard_logger.h"
#include "pillar/log/text_encoder.h"

namespace repository_tools::log {

namespace {

std::string LogDirFromEnv() {
  const char* dir = std::getenv("TAVRIN_LOG_DIR");
  return dir == nullptr ? std::string() : std::string(dir);
}

base::ScopedFd OpenHookLog(std::string_view dir) {
  if (dir.empty()) return base::ScopedFd();
  std::string path = std::string(dir) + "/" + std::string(kHookLogFileName);
  // Append mode puts each write at the current end, so processes sharing the file do not overwrite
  // one another. Close-on-exec keeps the descriptor from programs the process starts.
  return base::ScopedFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

pillar::log::Logger MakeLogger(const base::ScopedFd& file) {
  std::shared_ptr<pillar::log::Sink> sink;
  if (file.IsValid()) {
    sink = std::make_shared<pillar::log::FdSink>(file.Get());
  } else {
    sink = std::make_shared<pillar::log::DiscardSink>();
  }
  return pillar::log::Logger(pillar::log::Level::kInfo, std::make_shared<pillar::log::TextEncoder>(), std::move(sink));
}

}  // namespace

HookLogger::HookLogger() : HookLogger(LogDirFromEnv()) {}

// MakeLogger reads file_, so file_ must stay declared before logger_ in the class.
HookLogger::HookLogger(std::string_view dir) : file_(OpenHookLog(dir)), logger_(MakeLogger(file_)) {}

void HookLogger::Fatal(const base::Error& err) const { Fatalf(err.Text()); }

void HookLogger::Fatalf(std::string_view message) const {
  static constexpr std::string_view kLine = "error executing git hook\n";
  std::string_view rest = kLine;
  // A write may take only part of the line. A failure just ends the loop, and the entry is still
  // logged.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  pillar::log::Fatal(logger_, message);
}

void HookLogger::Errorf(std::string_view message) const { logger_.Error(message); }

}  // namespace repository_tools::log
