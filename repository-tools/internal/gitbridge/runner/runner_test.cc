// The helper runner driving the built tavrin-gitbridge against repositories made with git.
#include "repository-tools/internal/gitbridge/runner/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/git_repo.h"
#include "tests/support/temp_dir.h"

namespace repository_tools::gitbridge::runner {
namespace {

using namespace std::chrono_literals;
using testsupport::GitRepo;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Trim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

Time At(int64_t unix) {
  Time t;
  t.unix = unix;
  return t;
}

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    cfg_.bin_dir = GITBRIDGE_DIR;
    GitRepo::Run(tmp_.Path(), {"init", "-q", "-b", "main", repo_});
    Write("base.txt", "one\ntwo\nthree\n");
    Commit("base");
  }
  ~RunnerTest() override { cancel_(); }

  void Write(const std::string& name, const std::string& content) { testsupport::WriteFile(repo_ + "/" + name, content); }
  std::string Commit(const std::string& message) {
    GitRepo::Run(repo_, {"add", "-A"});
    GitRepo::Run(repo_, {"commit", "-q", "--allow-empty", "-m", message});
    return Rev("HEAD");
  }
  std::string Rev(const std::string& rev) { return Trim(GitRepo::Run(repo_, {"rev-parse", rev})); }
  void Fsck() { GitRepo::Run(repo_, {"fsck", "--strict", "--no-dangling"}); }

  testsupport::TempDir tmp_;
  const std::string repo_ = tmp_.Join("repo");
  tavrin::config::Cfg cfg_;
  std::pair<base::Context, base::CancelFunc> ctx_pair_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = ctx_pair_.first;
  base::CancelFunc cancel_ = ctx_pair_.second;
};

TEST_F(RunnerTest, RebasesDivergedBranches) {
  const std::string base = Rev("HEAD");
  GitRepo::Run(repo_, {"checkout", "-q", "-b", "feature"});
  for (int i = 1; i <= 3; ++i) {
    Write("f" + std::to_string(i) + ".txt", "feature " + std::to_string(i) + "\n");
    Commit("feature " + std::to_string(i));
  }
  GitRepo::Run(repo_, {"checkout", "-q", "main"});
  Write("main.txt", "main\n");
  const std::string upstream = Commit("main moves on");

  RebaseCommand cmd{.repository = repo_,
                    .committer = {.name = "Rebaser", .email = "rebaser@example.com", .when = At(1700000000)},
                    .branch_name = "feature",
                    .upstream_revision = upstream};
  base::Result<std::string> id = runner::Run(ctx_, cfg_, cmd);
  ASSERT_TRUE(id) << id.error().Text();
  Fsck();
  const std::string log = GitRepo::Run(repo_, {"log", "--format=%s|%an|%cn|%ct", upstream + ".." + *id});
  EXPECT_EQ(log,
            "feature 3|Test Author|Rebaser|1700000000\nfeature 2|Test Author|Rebaser|1700000000\n"
            "feature 1|Test Author|Rebaser|1700000000\n");
  EXPECT_EQ(Rev(*id + "~3"), upstream);
  EXPECT_EQ(Trim(GitRepo::Run(repo_, {"ls-tree", "--name-only", *id})), "base.txt\nf1.txt\nf2.txt\nf3.txt\nmain.txt");
  // No reference moved.
  EXPECT_NE(Rev("feature"), *id);

  // The branch already holds the upstream: its own tip.
  cmd.upstream_revision = base;
  EXPECT_EQ(runner::Run(ctx_, cfg_, cmd).value_or(""), Rev("feature"));
  // The branch lies behind the upstream: the upstream.
  cmd.branch_name = "main";
  cmd.upstream_revision = *id;
  EXPECT_EQ(runner::Run(ctx_, cfg_, cmd).value_or(""), *id);
}

TEST_F(RunnerTest, RebaseFailuresComeBackAsText) {
  GitRepo::Run(repo_, {"checkout", "-q", "-b", "feature"});
  Write("base.txt", "one\nfeature\nthree\n");
  const std::string conflicting = Commit("feature edit");
  GitRepo::Run(repo_, {"checkout", "-q", "main"});
  Write("base.txt", "one\nmain\nthree\n");
  const std::string upstream = Commit("main edit");
  RebaseCommand cmd;
  cmd.repository = repo_;
  cmd.committer.name = "R";
  cmd.committer.email = "r@example.com";
  cmd.branch_name = "feature";
  cmd.upstream_revision = upstream;
  base::Result<std::string> id = runner::Run(ctx_, cfg_, cmd);
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().Text(), StartsWith("rebase: commit \"" + conflicting + "\": "));
  EXPECT_THAT(id.error().Text(), HasSubstr("conflicts have not been resolved"));

  struct Case {
    std::string branch, upstream, error;
  };
  const Case cases[] = {
      {"nope", upstream, "rebase: look up branch \"nope\": "},
      {"feature", "main", "rebase: parse upstream revision \"main\": "},
      {"feature", upstream.substr(0, 12), "rebase: parse upstream revision \"" + upstream.substr(0, 12) + "\": "},
      {"", upstream, "rebase: missing branch name"},
  };
  for (const Case& c : cases) {
    cmd.branch_name = c.branch;
    cmd.upstream_revision = c.upstream;
    base::Result<std::string> got = runner::Run(ctx_, cfg_, cmd);
    ASSERT_FALSE(got) << c.error;
    EXPECT_THAT(got.error().Text(), StartsWith(c.error));
  }
  cmd.branch_name = "feature";
  cmd.committer.email = "";
  EXPECT_EQ(runner::Run(ctx_, cfg_, cmd).error().Text(), "rebase: missing committer email");
}

TEST_F(RunnerTest, CherryPicksAndRevertsThroughTheHelper) {
  const std::string ours = Rev("HEAD");
  Write("picked.txt", "picked\n");
  const std::string pick = Commit("to pick");
  GitRepo::Run(repo_, {"reset", "-q", "--hard", ours});

  CherryPickCommand cp{.repository = repo_,
                       .committer_name = "Picker",
                       .committer_mail = "picker@example.com",
                       .committer_date = At(1700000000),
                       .message = "picked over",
                       .ours = ours,
                       .commit = pick};
  base::Result<std::string> picked = runner::Run(ctx_, cfg_, cp);
  ASSERT_TRUE(picked) << picked.error().Text();
  Fsck();
  EXPECT_EQ(Rev(*picked + "^{tree}"), Rev(pick + "^{tree}"));
  EXPECT_EQ(Rev(*picked + "^"), ours);
  // Onto a commit that already has the change: the registered empty error survives the trip.
  cp.ours = pick;
  base::Result<std::string> empty = runner::Run(ctx_, cfg_, cp);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "cherry-pick: could not apply because the result was empty");
  EXPECT_NE(FindRegistered(empty.error(), RegisteredError::Kind::kEmpty), nullptr);

  RevertCommand rv{.repository = repo_,
                   .author_name = "Reverter",
                   .author_mail = "reverter@example.com",
                   .message = "revert it",
                   .ours = pick,
                   .revert = pick};
  base::Result<std::string> reverted = runner::Run(ctx_, cfg_, rv);
  ASSERT_TRUE(reverted) << reverted.error().Text();
  Fsck();
  EXPECT_EQ(Rev(*reverted + "^{tree}"), Rev(ours + "^{tree}"));
  // The zero date means now, not year 1.
  EXPECT_GT(std::stoll(Trim(GitRepo::Run(repo_, {"log", "-1", "--format=%at", *reverted}))), 1700000000);
}

TEST_F(RunnerTest, MovesASubmodulePointer) {
  const std::string first = Rev("HEAD");
  Write("other.txt", "x\n");
  const std::string second = Commit("second");
  GitRepo::Run(repo_, {"update-index", "--add", "--cacheinfo", "160000," + first + ",sub"});
  GitRepo::Run(repo_, {"commit", "-q", "-m", "add gitlink"});
  const std::string head = Rev("HEAD");

  SubmoduleCommand cmd{.repository = repo_,
                       .author_name = "Bumper",
                       .author_mail = "bumper@example.com",
                       .author_date = At(1700000000),
                       .message = "bump sub",
                       .commit_sha = second,
                       .submodule = "sub",
                       .branch = "main"};
  base::Result<SubmoduleResult> got = runner::Run(ctx_, cfg_, cmd);
  ASSERT_TRUE(got) << got.error().Text();
  Fsck();
  EXPECT_EQ(Rev(got->commit_id + "^"), head);
  EXPECT_EQ(Trim(GitRepo::Run(repo_, {"diff-tree", "--no-commit-id", "-r", "--name-only", head, got->commit_id})),
            "sub");
  EXPECT_THAT(GitRepo::Run(repo_, {"ls-tree", got->commit_id, "sub"}), HasSubstr("160000 commit " + second));
  EXPECT_EQ(GitRepo::Run(repo_, {"log", "-1", "--format=%an|%cn|%at|%s", got->commit_id}),
            "Bumper|Bumper|1700000000|bump sub\n");
  EXPECT_EQ(Rev("main"), head);

  struct Case {
    std::string path, sha, branch, error;
  };
  const Case cases[] = {
      {"sub", first, "main", "submodule: The submodule sub is already at " + first + "\n"},
      {"base.txt", second, "main", "submodule: Invalid submodule path\n"},
      {"missing", second, "main", "submodule: Invalid submodule path: "},
      {"sub", second, "nope", "submodule: Invalid branch: "},
      {"sub", second.substr(0, 39), "main", "submodule: converting " + second.substr(0, 39) + " to OID: "},
  };
  for (const Case& c : cases) {
    cmd.submodule = c.path;
    cmd.commit_sha = c.sha;
    cmd.branch = c.branch;
    base::Result<SubmoduleResult> failed = runner::Run(ctx_, cfg_, cmd);
    ASSERT_FALSE(failed) << c.error;
    EXPECT_THAT(failed.error().Text(), StartsWith(c.error));
  }
}

TEST_F(RunnerTest, MergesThroughTheHelper) {
  const std::string base = Rev("HEAD");
  Write("a.txt", "a\n");
  const std::string ours = Commit("ours");
  GitRepo::Run(repo_, {"checkout", "-q", "-b", "theirs", base});
  Write("b.txt", "b\n");
  const std::string theirs = Commit("theirs");
  MergeCommand cmd{.repository = repo_,
                   .author_name = "Merger",
                   .author_mail = "merger@example.com",
                   .author_date = At(1700000000),
                   .message = "merge",
                   .ours = ours,
                   .theirs = theirs};
  base::Result<MergeResult> got = runner::Run(ctx_, cfg_, cmd);
  ASSERT_TRUE(got) << got.error().Text();
  Fsck();
  EXPECT_EQ(Trim(GitRepo::Run(repo_, {"log", "-1", "--format=%P", got->commit_id})), ours + " " + theirs);
  cmd.theirs = "";
  EXPECT_EQ(runner::Run(ctx_, cfg_, cmd).error().Text(), "merge: invalid parameters: missing theirs");
}

// A stand-in helper in a directory of its own: a shell script.
std::string FakeHelper(const testsupport::TempDir& dir, const std::string& script) {
  const std::string path = dir.Join("tavrin-gitbridge");
  testsupport::WriteFile(path, "#!/bin/sh\n" + script + "\n");
  ::chmod(path.c_str(), 0755);
  return dir.Path();
}

TEST_F(RunnerTest, HelperFailuresAndSilences) {
  testsupport::TempDir bin;
  tavrin::config::Cfg cfg;
  CherryPickCommand cp{.repository = repo_, .ours = "a", .commit = "b"};
  MergeCommand merge{.repository = repo_, .author_name = "n", .author_mail = "m", .message = "m", .ours = "a",
                     .theirs = "b"};

  cfg.bin_dir = FakeHelper(bin, "echo 'merge: boom' >&2; exit 1");
  EXPECT_EQ(runner::Run(ctx_, cfg, merge).error().Text(), "merge: boom\n");
  EXPECT_EQ(runner::Run(ctx_, cfg, cp).error().Text(), "cherry-pick: merge: boom\n");

  cfg.bin_dir = FakeHelper(bin, "echo 'ignored' >&2; exit 0");
  EXPECT_THAT(runner::Run(ctx_, cfg, cp).error().Text(), StartsWith("cherry-pick: "));
  EXPECT_FALSE(runner::Run(ctx_, cfg, merge));

  // A helper ended with the request that said nothing keeps the request's end as its reason.
  cfg.bin_dir = FakeHelper(bin, "exec sleep 1000");
  auto [ctx, cancel] = base::WithTimeout(ctx_, 200ms);
  EXPECT_EQ(runner::Run(ctx, cfg, cp).error().Text(), "cherry-pick: context deadline exceeded");
  cancel();

  cfg.bin_dir = bin.Join("nowhere");
  EXPECT_THAT(runner::Run(ctx_, cfg, merge).error().Text(), HasSubstr("GitCommand: start ["));
  EXPECT_EQ(BinaryPath(cfg), bin.Join("nowhere") + "/tavrin-gitbridge");
  cfg.bin_dir = "";
  EXPECT_EQ(BinaryPath(cfg), "tavrin-gitbridge");
  cfg.bin_dir = "/usr//local/./bin/";
  EXPECT_EQ(BinaryPath(cfg), "/usr/local/bin/tavrin-gitbridge");
}

}  // namespace
}  // namespace repository_tools::gitbridge::runner
