// The helper runner driving the built tavrin-gitbridge against repositories made with git.
#include "repository-tools/internal/gitbridge/runner/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "repository-tools/internal/git/conflict/parser.h"
#include "tests/support/git_repo.h"
#include "tests/support/temp_dir.h"

namespace repository_tools::gitbridge::runner {
namespace {

using namespace std::chrono_literals;
using testsupport::GitRepo;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Git ends its output with a newline, which would spoil comparisons of IDs. Newlines inside a
// listing stay.
std::string Trim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Sets the seconds alone; the other members keep their defaults.
Time At(int64_t unix) {
  Time t;
  t.unix = unix;
  return t;
}

// Gives each test a fresh repository whose main branch holds one commit with a three-line
// base.txt, and points the configuration at the built helper. Tests that use a fake helper make a
// configuration of their own and leave cfg_ alone.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    cfg_.bin_dir = GITBRIDGE_DIR;
    // Naming the branch here keeps the tests independent of the default branch set in the user's
    // git configuration.
    GitRepo::Run(tmp_.Path(), {"init", "-q", "-b", "main", repo_});
    Write("base.txt", "one\ntwo\nthree\n");
    Commit("base");
  }
  // Ends the context shared by the test's calls, and with it a helper that might still be running
  // under it.
  ~RunnerTest() override { cancel_(); }

  void Write(const std::string& name, const std::string& content) { testsupport::WriteFile(repo_ + "/" + name, content); }
  std::string Commit(const std::string& message) {
    // Stages new, changed and deleted files alike, so a test only has to write files before it
    // commits.
    GitRepo::Run(repo_, {"add", "-A"});
    GitRepo::Run(repo_, {"commit", "-q", "--allow-empty", "-m", message});
    return Rev("HEAD");
  }
  // Takes whatever git can resolve, so tests also pass forms such as "<id>^{tree}" for a commit's
  // tree or "<id>~3" for its third ancestor.
  std::string Rev(const std::string& rev) { return Trim(GitRepo::Run(repo_, {"rev-parse", rev})); }
  // The commits the helper makes are on no branch, so fsck would list them as dangling; the flag
  // leaves those notes out while the objects are still checked.
  void Fsck() { GitRepo::Run(repo_, {"fsck", "--strict", "--no-dangling"}); }

  // Declared first because repo_ is built from it. Members are destroyed in reverse order, so the
  // directory also outlives the rest.
  testsupport::TempDir tmp_;
  const std::string repo_ = tmp_.Join("repo");
  tavrin::config::Cfg cfg_;
  // Has to stand before ctx_ and cancel_, which are initialized from its two halves.
  std::pair<base::Context, base::CancelFunc> ctx_pair_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = ctx_pair_.first;
  base::CancelFunc cancel_ = ctx_pair_.second;
};

// Three commits on feature and one on main, both grown from the same base, have to become one
// straight line.
TEST_F(RunnerTest, RebasesDivergedBranches) {
  const std::string base = Rev("HEAD");
  GitRepo::Run(repo_, {"checkout", "-q", "-b", "feature"});
  // Every commit adds a file of its own, so no replayed step can conflict with another or with
  // main.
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
  // The namespace is spelled out because testing::Test has a member called Run, which lookup
  // inside a test body would find first.
  base::Result<std::string> id = runner::Run(ctx_, cfg_, cmd);
  ASSERT_TRUE(id) << id.error().Text();
  Fsck();
  // The range leaves out the upstream and what it contains, and git lists the newest first. The
  // author survives the replay, while the committer and the time come from the command.
  const std::string log = GitRepo::Run(repo_, {"log", "--format=%s|%an|%cn|%ct", upstream + ".." + *id});
  EXPECT_EQ(log,
            "feature 3|Test Author|Rebaser|1700000000\nfeature 2|Test Author|Rebaser|1700000000\n"
            "feature 1|Test Author|Rebaser|1700000000\n");
  // Three steps back from the new tip lands on the upstream exactly when three commits were
  // replayed on top of it.
  EXPECT_EQ(Rev(*id + "~3"), upstream);
  EXPECT_EQ(Trim(GitRepo::Run(repo_, {"ls-tree", "--name-only", *id})), "base.txt\nf1.txt\nf2.txt\nf3.txt\nmain.txt");
  // No reference moved.
  EXPECT_NE(Rev("feature"), *id);

  // The branch already holds the upstream: its own tip.
  cmd.upstream_revision = base;
  // The upstream is now the commit that feature grew from, so there is nothing to replay. On
  // failure value_or gives an empty string, which shows up as a plain mismatch.
  EXPECT_EQ(runner::Run(ctx_, cfg_, cmd).value_or(""), Rev("feature"));
  // The branch lies behind the upstream: the upstream.
  cmd.branch_name = "main";
  // The rebased commit descends from main's tip, so main has no commits of its own to replay.
  cmd.upstream_revision = *id;
  EXPECT_EQ(runner::Run(ctx_, cfg_, cmd).value_or(""), *id);
}

// Both branches rewrite line two of base.txt, so replaying feature's only commit on main must
// conflict.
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
  // The text is layered: RunRecord puts the subcommand in front, then comes the commit that could
  // not be replayed, by its full ID.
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
    // Only the start is compared, which leaves the wording after the prefix free to change.
    EXPECT_THAT(got.error().Text(), StartsWith(c.error));
  }
  // The last case left the branch name empty but the upstream valid. With the name restored, the
  // missing email is the only fault left.
  cmd.branch_name = "feature";
  cmd.committer.email = "";
  EXPECT_EQ(runner::Run(ctx_, cfg_, cmd).error().Text(), "rebase: missing committer email");
}

// A commit is picked onto its own parent, picked again where it is already present, and finally
// reverted.
TEST_F(RunnerTest, CherryPicksAndRevertsThroughTheHelper) {
  const std::string ours = Rev("HEAD");
  Write("picked.txt", "picked\n");
  const std::string pick = Commit("to pick");
  // Takes main back to before the commit. The commit stays in the object store, where its ID still
  // finds it.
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
  // The picked commit's parent is the very commit it is applied to, so the same change gives an
  // identical tree even though the commit differs.
  EXPECT_EQ(Rev(*picked + "^{tree}"), Rev(pick + "^{tree}"));
  EXPECT_EQ(Rev(*picked + "^"), ours);
  // Onto a commit that already has the change: the registered empty error survives the trip.
  cp.ours = pick;
  // With the change already present, applying it alters nothing.
  base::Result<std::string> empty = runner::Run(ctx_, cfg_, cp);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "cherry-pick: could not apply because the result was empty");
  // Looks the error up by kind, since callers that tell an empty pick from other failures should
  // not have to compare texts.
  EXPECT_NE(FindRegistered(empty.error(), RegisteredError::Kind::kEmpty), nullptr);

  // No date is set here, which the last check of this test depends on.
  RevertCommand rv{.repository = repo_,
                   .author_name = "Reverter",
                   .author_mail = "reverter@example.com",
                   .message = "revert it",
                   .ours = pick,
                   .revert = pick};
  base::Result<std::string> reverted = runner::Run(ctx_, cfg_, rv);
  ASSERT_TRUE(reverted) << reverted.error().Text();
  Fsck();
  // Undoing the commit on top of itself must give back the tree from before it.
  EXPECT_EQ(Rev(*reverted + "^{tree}"), Rev(ours + "^{tree}"));
  // The zero date means now, not year 1.
  EXPECT_GT(std::stoll(Trim(GitRepo::Run(repo_, {"log", "-1", "--format=%at", *reverted}))), 1700000000);
}

TEST_F(RunnerTest, MovesASubmodulePointer) {
  // This commit and the next serve as submodule targets. A submodule entry is just a commit ID in
  // the tree, so IDs from this same repository will do.
  const std::string first = Rev("HEAD");
  Write("other.txt", "x\n");
  const std::string second = Commit("second");
  // Writes the entry straight into the index with mode 160000, git's mode for a submodule link, so
  // no real submodule has to be cloned.
  GitRepo::Run(repo_, {"update-index", "--add", "--cacheinfo", "160000," + first + ",sub"});
  // Committed directly, because the `add -A` in Commit would see no "sub" in the working tree and
  // stage its removal.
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
  // Lists the paths that differ between the old head and the new commit: the link alone may
  // change.
  EXPECT_EQ(Trim(GitRepo::Run(repo_, {"diff-tree", "--no-commit-id", "-r", "--name-only", head, got->commit_id})),
            "sub");
  EXPECT_THAT(GitRepo::Run(repo_, {"ls-tree", got->commit_id, "sub"}), HasSubstr("160000 commit " + second));
  // The command names an author only, and the commit carries that name as its committer too.
  EXPECT_EQ(GitRepo::Run(repo_, {"log", "-1", "--format=%an|%cn|%at|%s", got->commit_id}),
            "Bumper|Bumper|1700000000|bump sub\n");
  // The branch in the command says where to start from; the new commit is returned without moving
  // it.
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
  // Starts from the base and not from main, so that the two sides really diverge.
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
  // Git prints parents in their stored order, so this also proves that ours is the first parent
  // and theirs the second.
  EXPECT_EQ(Trim(GitRepo::Run(repo_, {"log", "-1", "--format=%P", got->commit_id})), ours + " " + theirs);
  cmd.theirs = "";
  EXPECT_EQ(runner::Run(ctx_, cfg_, cmd).error().Text(), "merge: invalid parameters: missing theirs");
}

// A stand-in helper in a directory of its own: a shell script.
std::string FakeHelper(const testsupport::TempDir& dir, const std::string& script) {
  // The name has to match the one BinaryPath appends. Calling this again with the same directory
  // replaces the earlier script.
  const std::string path = dir.Join("tavrin-gitbridge");
  testsupport::WriteFile(path, "#!/bin/sh\n" + script + "\n");
  ::chmod(path.c_str(), 0755);
  return dir.Path();
}

TEST_F(RunnerTest, HelperFailuresAndSilences) {
  testsupport::TempDir bin;
  tavrin::config::Cfg cfg;
  // "a" and "b" are no commit IDs, but the scripts never look at their input. The merge command
  // fills in its fields because Verify must let it through.
  CherryPickCommand cp{.repository = repo_, .ours = "a", .commit = "b"};
  MergeCommand merge{.repository = repo_, .author_name = "n", .author_mail = "m", .message = "m", .ours = "a",
                     .theirs = "b"};

  cfg.bin_dir = FakeHelper(bin, "echo 'merge: boom' >&2; exit 1");
  EXPECT_EQ(runner::Run(ctx_, cfg, merge).error().Text(), "merge: boom\n");
  // The script is the same as for the merge, yet here the subcommand is put in front, because
  // RunRecord wraps a helper failure and RunJSON does not.
  EXPECT_EQ(runner::Run(ctx_, cfg, cp).error().Text(), "cherry-pick: merge: boom\n");

  cfg.bin_dir = FakeHelper(bin, "echo 'ignored' >&2; exit 0");
  // Exit status 0 counts as success, so the text on standard error is dropped and the call fails
  // on the missing record instead.
  EXPECT_THAT(runner::Run(ctx_, cfg, cp).error().Text(), StartsWith("cherry-pick: "));
  EXPECT_FALSE(runner::Run(ctx_, cfg, merge));

  // A helper ended with the request that said nothing keeps the request's end as its reason.
  cfg.bin_dir = FakeHelper(bin, "exec sleep 1000");
  // The script's exec replaces the shell with sleep, so ending the helper leaves no child of the
  // shell behind holding its output open. The deadline of 200 ms comes long before the sleep is
  // over.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 200ms);
  EXPECT_EQ(runner::Run(ctx, cfg, cp).error().Text(), "cherry-pick: context deadline exceeded");
  cancel();

  cfg.bin_dir = bin.Join("nowhere");
  // The directory does not exist, so the failure comes from starting the process and not from its
  // exit.
  EXPECT_THAT(runner::Run(ctx_, cfg, merge).error().Text(), HasSubstr("GitCommand: start ["));
  EXPECT_EQ(BinaryPath(cfg), bin.Join("nowhere") + "/tavrin-gitbridge");
  cfg.bin_dir = "";
  // Joining drops the empty directory, which leaves a bare name without a leading slash.
  EXPECT_EQ(BinaryPath(cfg), "tavrin-gitbridge");
  cfg.bin_dir = "/usr//local/./bin/";
  // Joining also tidies the path: doubled slashes and the "." element disappear.
  EXPECT_EQ(BinaryPath(cfg), "/usr/local/bin/tavrin-gitbridge");
}


// Two branches that both change the middle line of base.txt, and one that adds a file beside it.
struct ConflictingSides {
  // Commit IDs. The last one touches only other.txt, so it conflicts with neither side.
  std::string base, ours, theirs, clean;
};

class ConflictRunnerTest : public RunnerTest {
 protected:
  // Leaves main checked out at "ours", which later checks use to show that no branch was moved.
  ConflictingSides MakeSides() {
    ConflictingSides s;
    s.base = Rev("HEAD");
    Write("base.txt", "one\nours\nthree\n");
    s.ours = Commit("ours");
    // Goes back to the base first, so that both sides edit the same original line.
    GitRepo::Run(repo_, {"checkout", "-q", "-b", "theirs", s.base});
    Write("base.txt", "one\ntheirs\nthree\n");
    s.theirs = Commit("theirs");
    GitRepo::Run(repo_, {"checkout", "-q", "-b", "clean", s.base});
    Write("other.txt", "other\n");
    s.clean = Commit("clean");
    GitRepo::Run(repo_, {"checkout", "-q", "main"});
    return s;
  }

  // The merge part of a resolve command; each test adds the resolutions it needs.
  MergeCommand Merge(const ConflictingSides& s) {
    return MergeCommand{.repository = repo_,
                        .author_name = "Resolver",
                        .author_mail = "resolver@example.com",
                        .author_date = At(1700000000),
                        .message = "resolved",
                        .ours = s.ours,
                        .theirs = s.theirs};
  }
};

// A stand-in helper that notes each start in a file beside it.
std::string CountingHelper(const testsupport::TempDir& dir, const std::string& script) {
  // The note is written before the script proper, so a script that exits at once still leaves its
  // trace.
  return FakeHelper(dir, "echo started >> " + dir.Join("starts") + "\n" + script);
}

// Tells whether a helper ran at all; the number of starts is not looked at.
bool Started(const testsupport::TempDir& dir) { return ::access(dir.Join("starts").c_str(), F_OK) == 0; }

TEST_F(ConflictRunnerTest, ListsConflictsThroughTheHelper) {
  const ConflictingSides s = MakeSides();
  base::Result<ConflictsResult> got = runner::Run(ctx_, cfg_, ConflictsCommand{repo_, s.ours, s.theirs});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->conflicts.size(), 1u);
  const Conflict& c = got->conflicts[0];
  EXPECT_EQ(c.ancestor.path, "base.txt");
  EXPECT_EQ(c.our.path, "base.txt");
  EXPECT_EQ(c.their.path, "base.txt");
  // An octal literal: the mode git gives a regular file that is not executable.
  EXPECT_EQ(c.our.mode, 0100644);
  ASSERT_TRUE(c.content.has_value());
  // The shared lines surround the conflict, and both markers carry the path as their label.
  EXPECT_EQ(*c.content, "one\n<<<<<<< base.txt\nours\n=======\ntheirs\n>>>>>>> base.txt\nthree\n");
  EXPECT_EQ(got->error.code, 0u);

  // The two sides change different files. That is a success with an empty list and not an error.
  base::Result<ConflictsResult> clean = runner::Run(ctx_, cfg_, ConflictsCommand{repo_, s.ours, s.clean});
  ASSERT_TRUE(clean) << clean.error().Text();
  EXPECT_THAT(clean->conflicts, IsEmpty());
  // Listing writes nothing a reference points at.
  EXPECT_EQ(Rev("main"), s.ours);
}

TEST_F(ConflictRunnerTest, ConflictsFailuresAndCodes) {
  testsupport::TempDir bin;
  tavrin::config::Cfg cfg;
  const ConflictsCommand cmd{repo_, "a", "b"};

  // A failed merge the helper reports becomes a status error of its code, without the list.
  ConflictsResult failed{.conflicts = {Conflict{.our = {"x", 0100644}}}, .error = {9, "could not get conflicting blob"}};
  // The serialized answer stands between single quotes so that the shell prints it verbatim, which
  // works as long as the text holds no single quote itself.
  cfg.bin_dir = CountingHelper(bin, "printf '%s' '" + Serialize(failed).value() + "'");
  base::Result<ConflictsResult> got = runner::Run(ctx_, cfg, cmd);
  ASSERT_FALSE(got);
  // The message arrives without the subcommand in front. Its code 9 is the RPC status "failed
  // precondition".
  EXPECT_EQ(got.error().Text(), "could not get conflicting blob");
  EXPECT_EQ(got.error().Code(), base::StatusCode::kFailedPrecondition);

  // Code 0 is a success whatever the message says.
  ConflictsResult fine{.conflicts = {Conflict{.our = {"x", 0100644}}}, .error = {0, "ignored"}};
  cfg.bin_dir = CountingHelper(bin, "printf '%s' '" + Serialize(fine).value() + "'");
  got = runner::Run(ctx_, cfg, cmd);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->conflicts.size(), 1u);
  EXPECT_EQ(got->conflicts[0].our.path, "x");

  // The helper's own failure is its standard error, unchanged.
  cfg.bin_dir = CountingHelper(bin, "echo 'conflicts: boom' >&2; exit 1");
  EXPECT_EQ(runner::Run(ctx_, cfg, cmd).error().Text(), "conflicts: boom\n");
  // Nothing on standard output: the JSON reader's end of input, unchanged.
  cfg.bin_dir = CountingHelper(bin, "exit 0");
  EXPECT_THAT(runner::Run(ctx_, cfg, cmd).error().Text(), Not(StartsWith("conflicts: ")));
  // Shows that the note file does appear when a helper runs; without this, the check for its
  // absence below would prove nothing.
  ASSERT_TRUE(Started(bin));

  // A command that fails verification starts nothing.
  testsupport::TempDir untouched;
  cfg.bin_dir = CountingHelper(untouched, "exit 0");
  EXPECT_EQ(runner::Run(ctx_, cfg, ConflictsCommand{repo_, "", "b"}).error().Text(),
            "conflicts: invalid parameters: missing ours");
  EXPECT_EQ(runner::Run(ctx_, cfg, ConflictsCommand{"", "a", "b"}).error().Text(),
            "conflicts: invalid parameters: missing repository");
  // The directory is new, so a note here could only come from the two calls just made.
  EXPECT_FALSE(Started(untouched));
}

TEST_F(ConflictRunnerTest, ResolvesThroughTheHelper) {
  const ConflictingSides s = MakeSides();
  base::Result<ConflictsResult> listing = runner::Run(ctx_, cfg_, ConflictsCommand{repo_, s.ours, s.theirs});
  ASSERT_TRUE(listing) << listing.error().Text();
  ASSERT_EQ(listing->conflicts.size(), 1u);
  // The caller names the section as the parser does, from the listing's content.
  using git::conflict::Entry;
  const Conflict& c = listing->conflicts[0];
  // The parser works on the content with its conflict markers, just as the helper listed it.
  auto parsed = git::conflict::Parse(*c.content, Entry{c.ancestor.path, 0, ""}, Entry{c.our.path, 0, "\n"},
                                     Entry{c.their.path, 0, ""});
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const std::string section = parsed->SectionID(parsed->lines()[1]);

  // "origin" keeps their side of the section and "head" keeps ours. Both run from the same
  // commits, which works because the first resolve moves no branch.
  for (const auto& [choice, want] : std::vector<std::pair<std::string, std::string>>{{"origin", "one\ntheirs\nthree\n"},
                                                                                    {"head", "one\nours\nthree\n"}}) {
    // The resolution names the file, then maps section IDs to choices. The last string, a whole
    // new content, stays empty here.
    ResolveCommand cmd{.merge_command = Merge(s), .resolutions = {{"base.txt", "base.txt", {{section, choice}}, ""}}};
    base::Result<ResolveResult> got = runner::Run(ctx_, cfg_, cmd);
    ASSERT_TRUE(got) << got.error().Text();
    const std::string id = got->merge_result.commit_id;
    Fsck();
    EXPECT_EQ(GitRepo::Run(repo_, {"show", id + ":base.txt"}), want);
    // The result is a true merge commit: two parents in order, with author, date and message from
    // the command.
    EXPECT_EQ(Trim(GitRepo::Run(repo_, {"log", "-1", "--format=%P|%an|%at|%s", id})),
              s.ours + " " + s.theirs + "|Resolver|1700000000|resolved");
  }
  // A whole replacement content.
  ResolveCommand whole{.merge_command = Merge(s), .resolutions = {{"base.txt", "base.txt", {}, "by hand\n"}}};
  base::Result<ResolveResult> got = runner::Run(ctx_, cfg_, whole);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(GitRepo::Run(repo_, {"show", got->merge_result.commit_id + ":base.txt"}), "by hand\n");
  EXPECT_EQ(Rev("main"), s.ours);
}

TEST_F(ConflictRunnerTest, ResolveFailures) {
  const ConflictingSides s = MakeSides();
  // The helper's failure line arrives unchanged, without a second prefix.
  ResolveCommand missing{.merge_command = Merge(s), .resolutions = {}};
  EXPECT_EQ(runner::Run(ctx_, cfg_, missing).error().Text(),
            "resolve: Missing resolutions for the following files: base.txt\n");
  // The made-up ID matches nothing, so the file's real section is left without a choice, and the
  // error names that section.
  ResolveCommand unknown{.merge_command = Merge(s), .resolutions = {{"base.txt", "base.txt", {{"nope", "head"}}, ""}}};
  const std::string unknown_error = runner::Run(ctx_, cfg_, unknown).error().Text();
  EXPECT_THAT(unknown_error, StartsWith("resolve: Missing resolution for section ID: "));
  // Only the ending of the section ID is pinned; what comes before it is left open.
  EXPECT_THAT(unknown_error, ::testing::EndsWith("_2_2\n"));

  testsupport::TempDir bin;
  tavrin::config::Cfg cfg;
  // Nothing on standard output: the binary reader's end of input behind the prefix.
  cfg.bin_dir = CountingHelper(bin, "exit 0");
  EXPECT_EQ(runner::Run(ctx_, cfg, missing).error().Text(), "resolve: read record: EOF");
  // A malformed commit ID is returned as it came.
  std::ostringstream out;
  // The answer is a binary record, so it goes through a file that the script prints with cat; its
  // bytes could not be written safely into the script's text.
  Encoder enc(out);
  ASSERT_TRUE(WriteRecord(enc, ResolveResult{.merge_result = {.commit_id = "NOT-AN-ID"}}));
  const std::string record_path = bin.Join("record");
  testsupport::WriteFile(record_path, out.str());
  cfg.bin_dir = CountingHelper(bin, "cat " + record_path);
  base::Result<ResolveResult> odd = runner::Run(ctx_, cfg, missing);
  ASSERT_TRUE(odd) << odd.error().Text();
  EXPECT_EQ(odd->merge_result.commit_id, "NOT-AN-ID");

  // A command that fails verification starts nothing.
  testsupport::TempDir untouched;
  cfg.bin_dir = CountingHelper(untouched, "exit 0");
  ResolveCommand no_message = missing;
  no_message.merge_command.message = "";
  // The fault lies in the nested merge command, yet the text starts with "resolve: " because Run
  // passes that name to Verify.
  EXPECT_EQ(runner::Run(ctx_, cfg, no_message).error().Text(), "resolve: invalid parameters: missing message");
  EXPECT_FALSE(Started(untouched));
}

}  // namespace
}  // namespace repository_tools::gitbridge::runner
