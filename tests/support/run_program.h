#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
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

// As `RunProgram`, but standard output goes to `on_out` piece by piece as the program writes it (the result's
// `out` stays empty), so that a caller can pass it on while the program runs. The program waits while
// `on_out` runs.
ProgramResult StreamProgram(const std::vector<std::string>& argv, const std::function<void(std::string_view)>& on_out,
                            const std::vector<std::string>& env = {}, const std::string& dir = {});

}  // namespace testsupport
