#include "tests/support/git_repo.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

std::vector<std::string> GitRepo::Env(const std::string& home) {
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
  args.insert(args.begin(), {"git", "-C", dir});
  ProgramResult r = RunProgram(args, {}, Env(std::filesystem::path(dir).parent_path().string()));
  if (r.status != 0) {
    std::fprintf(stderr, "git %s in %s failed: %s\n", args[3].c_str(), dir.c_str(), r.err.c_str());
    std::abort();
  }
  return r.out;
}

void GitRepo::Commit(const std::string& work, const std::string& message) {
  static int counter = 0;
  const std::string name = "file" + std::to_string(++counter) + ".txt";
  WriteFile(work + "/" + name, message + "\n");
  Run(work, {"add", name});
  Run(work, {"commit", "-q", "-m", message});
}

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
  Run(work, {"push", "-q", "origin", "main", "--tags"});
}

}  // namespace testsupport
