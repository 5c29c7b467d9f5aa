#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Real repositories made with the `git` program for tests: a fixed identity and dates, and no system or
// user configuration, so that object IDs are the same on every run. Aborts when `git` fails.
//
// An instance is a bare repository as a storage server keeps it and a working clone that changes it with
// `git push`.
class GitRepo {
 public:
  // Creates the bare repository at `bare_path` (on branch "main") and the clone at `work_path`.
  GitRepo(std::string bare_path, std::string work_path);

  const std::string& BarePath() const { return bare_; }
  // Writes `content` to `file` (a path relative to the work tree; directories are made).
  void Write(const std::string& file, std::string_view content);
  void Remove(const std::string& file);
  // Commits everything in the work tree (also when nothing changed) and pushes the branch; the new commit ID.
  std::string CommitAndPush(const std::string& message);
  // Runs git in the work tree; its standard output without the final line feed.
  std::string Git(std::vector<std::string> args);

  // The environment entries every test `git` runs with; `home` becomes HOME.
  static std::vector<std::string> Env(const std::string& home);

  // A bare repository at `bare` on branch "main" with `commits` commits (each adding a file) and a tag
  // "v1.0" on the first, pushed from a work tree made at `work` (its remote "origin" is `bare`).
  static void MakeBareWithHistory(const std::string& bare, const std::string& work, int commits);
  // A commit in the work tree `work` that adds a file.
  static void Commit(const std::string& work, const std::string& message);
  // Runs `git` with `args` in `dir` and returns its standard output.
  static std::string Run(const std::string& dir, std::vector<std::string> args);

 private:
  std::string bare_;
  std::string work_;
};

}  // namespace testsupport
