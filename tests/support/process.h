#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramResult {
  // The exit status, or -1 when the program could not run or died of a signal.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` (looked up in PATH) with `input` on standard input and collects its outputs. `env` entries
// ("NAME=value") are added to this process's environment; `dir` is the working directory when not empty.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::vector<std::string>& env = {}, const std::string& dir = {});

// A directory under the system's temporary directory, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);

}  // namespace testsupport
