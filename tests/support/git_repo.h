#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Real repositories made with the `git` program for tests: a fixed identity and dates, and no system or
// user configuration, so that object IDs are the same on every run. Aborts when `git` fails.
class GitRepo {
 public:
  // The environment entries every test `git` runs with; `home` becomes HOME.
  static std::vector<std::string> Env(const std::string& home);

  // A bare repository at `bare` on branch "main" with `commits` commits (each adding a file) and a tag
  // "v1.0" on the first, pushed from a work tree made at `work` (its remote "origin" is `bare`).
  static void MakeBareWithHistory(const std::string& bare, const std::string& work, int commits);
  // A commit in the work tree `work` that adds a file.
  static void Commit(const std::string& work, const std::string& message);
  // Runs `git` with `args` in `dir` and returns its standard output.
  static std::string Run(const std::string& dir, std::vector<std::string> args);
};

}  // namespace testsupport
