/*
 * Builds repositories by running the real `git` program, with each command passing through `Run`,
 * which sets the environment and aborts on failure. An instance edits files in its work tree, then
 * `CommitAndPush` stages, commits and pushes them to the bare repository. The static helpers do
 * the same for callers that manage their own directories.
 */
#include "tests/support/git_repo.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

std::vector<std::string> GitRepo::Env(const std::string& home) {
  // Commits and annotated tags need an identity, and both identity and dates are hashed into their
  // IDs, so they are fixed here.
  return {"HOME=" + home,
          "GIT_CONFIG_NOSYSTEM=1",
          "GIT_AUTHOR_NAME=Test Author",
          "GIT_AUTHOR_EMAIL=author@example.com",
          "GIT_COMMITTER_NAME=Test Committer",
          "GIT_COMMITTER_EMAIL=committer@example.com",
          "GIT_AUTHOR_DATE=2024-01-02T03:04:05Z",
          "GIT_COMMITTER_DATE=2024-01-02T03:04:05Z"};
}

std::string GitRepo::Run(const std::string& dir, std::vector<std::string> args) {
  // The three words put in front make `args[3]` the caller's first argument, the subcommand named
  // in the error text. `args` must therefore not be empty.
  args.insert(args.begin(), {"git", "-C", dir});
  // HOME is the directory above: for "/tmp/t/work" it is "/tmp/t", so files git looks for in HOME
  // stay out of the work tree.
  ProgramResult r = RunProgram(args, {}, Env(std::filesystem::path(dir).parent_path().string()));
  if (r.status != 0) {
    std::fprintf(stderr, "git %s in %s failed: %s\n", args[3].c_str(), dir.c_str(), r.err.c_str());
    std::abort();
  }
  return r.out;
}

void GitRepo::Commit(const std::string& work, const std::string& message) {
  // Shared by all repositories in the process, so a name is not reused and each commit adds a new
  // file. It is unguarded: calls must not overlap.
  static int counter = 0;
  const std::string name = "file" + std::to_string(++counter) + ".txt";
  WriteFile(work + "/" + name, message + "\n");
  Run(work, {"add", name});
  Run(work, {"commit", "-q", "-m", message});
}

// `commits` must be at least 1: with 0 there is no main branch to push, and the failed push
// aborts.
void GitRepo::MakeBareWithHistory(const std::string& bare, const std::string& work, int commits) {
  std::filesystem::create_directories(bare);
  std::filesystem::create_directories(work);
  Run(bare, {"init", "-q", "--bare", "-b", "main"});
  Run(work, {"init", "-q", "-b", "main"});
  for (int i = 0; i < commits; ++i) {
    Commit(work, "commit " + std::to_string(i));
    if (i == 0) Run(work, {"tag", "-a", "-m", "first release", "v1.0"});
  }
  Run(work, {"remote", "add", "origin", bare});
  // Pushing main alone would leave the tag behind.
  Run(work, {"push", "-q", "origin", "main", "--tags"});
}

GitRepo::GitRepo(std::string bare_path, std::string work_path)
    : bare_(std::move(bare_path)), work_(std::move(work_path)) {
  // `git -C` needs its directory to exist, so both are made before the first command.
  std::filesystem::create_directories(bare_);
  std::filesystem::create_directories(work_);
  Run(bare_, {"init", "-q", "--bare", "-b", "main"});
  Run(work_, {"init", "-q", "-b", "main"});
  Run(work_, {"remote", "add", "origin", bare_});
}

void GitRepo::Write(const std::string& file, std::string_view content) {
  // `file` must be relative: joining an absolute path would discard `work_`.
  std::filesystem::path full = std::filesystem::path(work_) / file;
  std::filesystem::create_directories(full.parent_path());
  WriteFile(full.string(), content);
}

// Removes a directory with its contents too; a missing path is no error.
void GitRepo::Remove(const std::string& file) { std::filesystem::remove_all(std::filesystem::path(work_) / file); }

std::string GitRepo::CommitAndPush(const std::string& message) {
  // `-A` also stages deletions, so what `Remove` took away goes into the commit.
  Run(work_, {"add", "-A"});
  Run(work_, {"commit", "-q", "--allow-empty", "-m", message});
  Run(work_, {"push", "-q", "origin", "main"});
  return Git({"rev-parse", "HEAD"});
}

std::string GitRepo::Git(std::vector<std::string> args) {
  std::string out = Run(work_, std::move(args));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace testsupport
