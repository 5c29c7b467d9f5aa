#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "pillar/log/logger.h"

namespace pillar::log {

// Writes records to a file descriptor it does not own, one whole record per locked write loop (a short
// write is continued under the lock, so concurrent entries never interleave). A non-blocking descriptor
// that is full is waited for, up to two seconds per record; a record that cannot be finished in that time
// is dropped, and what was written of it is ended by a line feed before the next record, so records never
// run into one another. After such a timeout records wait no more until one goes through whole. Write
// errors are dropped: a logger has nowhere to report them, and a closed standard error must not stop the
// program. Thread-safe; `Write` blocks while a blocking descriptor does. The descriptor must outlive the
// sink.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view record) override;

  // The process's standard error, one sink shared by every logger that writes there.
  static std::shared_ptr<Sink> Stderr();

  // Runs `fn` between two records of `Stderr()`: records logged meanwhile wait until it returns. For a caller
  // that changes what the descriptor refers to for a moment.
  static void HoldStderr(const std::function<void()>& fn);

 private:
  const int fd_;
  base::Mutex mu_;
  // The last record was written in part.
  bool cut_record_ ABSL_GUARDED_BY(mu_) = false;
  // The last wait ran out.
  bool stalled_ ABSL_GUARDED_BY(mu_) = false;
};

// Drops everything. Thread-safe.
class DiscardSink : public Sink {
 public:
  void Write(std::string_view) override {}
};

// Keeps every record in memory so that tests can assert what was logged. Thread-safe.
class TestSink : public Sink {
 public:
  void Write(std::string_view record) override;

  // The records written so far, each without its line end.
  std::vector<std::string> Lines() const;
  // Everything written so far, as written.
  std::string Text() const;

 private:
  mutable base::Mutex mu_;
  std::string text_ ABSL_GUARDED_BY(mu_);
};

// A logger for tests: the agent server's JSON lines without the "time" member (so that lines can be
// compared whole) into `sink`, at `level` and above.
Logger NewTestLogger(std::shared_ptr<TestSink> sink, Level level = Level::kDebug);

}  // namespace pillar::log
