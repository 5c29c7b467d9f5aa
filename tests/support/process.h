#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace testsupport {

// A program started by a test, with its standard output and standard error read into memory as they come.
// The destructor kills the program (SIGKILL) if it still runs and reaps it.
class Process {
 public:
  // Starts `argv[0]` (a path) with the arguments `argv`, the test's environment plus `env` ("NAME=value"
  // entries, overriding), in `dir` when not empty. Aborts the test binary when the program cannot start.
  Process(std::vector<std::string> argv, std::vector<std::string> env = {}, std::string dir = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;

  // The exit status (a signal's death shows as 128 + the signal), or none when the program is still running
  // after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Blocks until standard error holds `text` (true) or `timeout` passes or the program's output ended.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout);
  // The same for standard output.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  void ReadAll(int fd, std::string* into);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  mutable base::Mutex mu_;
  base::CondVar changed_;
  std::string out_ ABSL_GUARDED_BY(mu_);
  std::string err_ ABSL_GUARDED_BY(mu_);
  int open_streams_ ABSL_GUARDED_BY(mu_) = 2;
  // Last: they write the members above.
  std::jthread out_reader_;
  std::jthread err_reader_;
};

}  // namespace testsupport
