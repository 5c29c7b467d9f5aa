/*
 * Formats a plain message with a local-time prefix and hands it to a replaceable process-wide
 * sink.
 */
#include "pillar/log/std_logger.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "pillar/log/sinks.h"

namespace pillar::log {

namespace {

struct StdState {
  base::Mutex mu;
  std::shared_ptr<Sink> sink ABSL_GUARDED_BY(mu) = FdSink::Stderr();
};

StdState& State() {
  // Never destroyed, so code running during static destruction can still print.
  static auto& state = *new StdState();
  return state;
}

}  // namespace

void PrintStd(std::string_view message) {
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm {};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = strftime(prefix, sizeof(prefix), "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::shared_ptr<Sink> sink;
  {
    StdState& s = State();
    base::MutexLock lock(&s.mu);
    // Copying the pointer keeps the sink alive if it is replaced meanwhile, and lets the write,
    // which may block, run without holding the lock.
    sink = s.sink;
  }
  sink->Write(line);
}

std::shared_ptr<Sink> SetStdOutput(std::shared_ptr<Sink> sink) {
  StdState& s = State();
  base::MutexLock lock(&s.mu);
  std::swap(s.sink, sink);
  return sink;
}

}  // namespace pillar::log
