// tavrin-gitbridge run as the storage service runs it, against repositories made with the real git; every
// result is checked with git itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "base/base64.h"
#include "repository-tools/internal/git/conflict/parser.h"
#include "repository-tools/internal/gitbridge/records.h"
#include "tests/support/process.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using repository_tools::gitbridge::Action;
using repository_tools::gitbridge::ChangeFileMode;
using repository_tools::gitbridge::CherryPickCommand;
using repository_tools::gitbridge::RevertCommand;
using repository_tools::gitbridge::CommitParams;
using repository_tools::gitbridge::ConflictsCommand;
using repository_tools::gitbridge::ConflictsResult;
using repository_tools::gitbridge::CreateDirectory;
using repository_tools::gitbridge::CreateFile;
using repository_tools::gitbridge::DeleteFile;
using repository_tools::gitbridge::FindRegistered;
using repository_tools::gitbridge::MergeCommand;
using repository_tools::gitbridge::MergeResult;
using repository_tools::gitbridge::MoveFile;
using repository_tools::gitbridge::RegisteredError;
using repository_tools::gitbridge::RegisteredKind;
using repository_tools::gitbridge::Resolution;
using repository_tools::gitbridge::ResolveCommand;
using repository_tools::gitbridge::ResolveResult;
using repository_tools::gitbridge::Result;
using repository_tools::gitbridge::Signature;
using repository_tools::gitbridge::Time;
using repository_tools::gitbridge::UpdateFile;
using testsupport::ProgramResult;
using testsupport::RunProgram;
using ::testing::HasSubstr;

// Strips every trailing newline and carriage return, not just one. Repo::Git passes its output
// through here, so expected strings in the tests carry no final newline, and file contents read
// with git show are compared with Trim(Lines(...)) for the same reason.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A git repository in a temporary directory, driven by the real git. Write touches only the
// working tree and Commit stages and records it, while Blob and update-index calls bypass the
// working tree altogether. Tests use that difference to prepare objects or index entries that no
// checked-out file shows.
class Repo {
 public:
  // The init command gets the path as its argument, because the directory does not exist until git
  // creates it; that is why Git leaves out -C for this one command.
  Repo() : path_(dir_.Join("repo")) { Git({"init", "-q", "-b", "main", path_}); }

  const std::string& Path() const { return path_; }

  // Runs git in the repository; the test fails on a non-zero status.
  std::string Git(std::vector<std::string> args, const std::string& input = {}) {
    // Identity and signing are set on the command line and the system and global configuration are
    // switched off below, so commits come out the same on a machine with no git identity or with
    // one that signs everything.
    std::vector<std::string> argv = {"git", "-c", "user.name=Tester", "-c", "user.email=tester@example.com",
                                     "-c", "commit.gpgsign=false"};
    if (args.empty() || args[0] != "init") {
      argv.push_back("-C");
      argv.push_back(path_);
    }
    // The caller's arguments go last, so they may themselves start with -c options. Git takes the
    // last value of a repeated setting, which is how PickRepo commits under another author's name.
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult r = RunProgram(argv, input, {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"});
    // An EXPECT and not an ASSERT, since the function returns a value. After a failure the test
    // goes on with whatever git printed, so later failures in the same test may only be
    // consequences of this one.
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << ": " << r.err;
    return Trim(r.out);
  }

  // Creates the parent directories first, so nested names such as "dir/b.txt" need no preparation.
  // For a name without a slash the parent is the repository itself, which mkdir -p accepts as
  // existing.
  void Write(const std::string& file, std::string_view content) {
    const std::string full = path_ + "/" + file;
    const auto slash = full.rfind('/');
    RunProgram({"mkdir", "-p", full.substr(0, slash)});
    testsupport::WriteFile(full, content);
  }

  // Stages the whole working tree, deletions included, and returns the new commit's ID. Index
  // entries without a matching file do not survive add -A unchanged, so callers that edit the
  // index directly must commit with Git instead. With --allow-empty the call also succeeds when
  // nothing changed.
  std::string Commit(const std::string& message) {
    Git({"add", "-A"});
    Git({"commit", "-q", "--allow-empty", "-m", message});
    return Git({"rev-parse", "HEAD"});
  }

  // Stores the content as a loose object and returns its ID. Commit actions name file contents by
  // such IDs, so a blob must be written before the request that refers to it.
  std::string Blob(std::string_view content) { return Git({"hash-object", "-w", "--stdin"}, std::string(content)); }

  // git fsck in strict mode; empty when the repository is sound.
  std::string Fsck() {
    // Runs git without going through Git, so that a damaged repository comes back as text for the
    // caller's EXPECT_EQ to print. Only the exit status decides; notices printed by a successful
    // run are dropped.
    ProgramResult r = RunProgram({"git", "-C", path_, "fsck", "--strict", "--no-dangling"});
    return r.status == 0 ? "" : r.out + r.err;
  }

  // Lists files only, since -r descends into directories, one per line as mode, type, ID, a tab
  // and the path. Directories show up merely as path prefixes.
  std::string Tree(const std::string& commit) { return Git({"ls-tree", "-r", "--full-tree", commit}); }

 private:
  // Must stay declared before path_: members are initialised in declaration order, and the
  // constructor computes path_ from dir_.
  testsupport::TempDir dir_;
  std::string path_;
};

// Runs the helper binary and hands back status, stdout and stderr unjudged, because many tests
// expect a failure. The wrappers for single subcommands add the status check where a refusal
// should still exit with 0.
ProgramResult Helper(const std::vector<std::string>& args, const std::string& input = {}) {
  std::vector<std::string> argv = {GITBRIDGE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, input);
}

// Encodes one record to bytes. The output of several calls can be joined into one input stream, as
// ApplyInput does with its parameters and patches.
template <class R>
std::string Binary(const R& record) {
  std::stringstream s;
  repository_tools::gitbridge::Encoder enc(s);
  EXPECT_TRUE(repository_tools::gitbridge::WriteRecord(enc, record).has_value());
  return s.str();
}

// Decodes the first record in the bytes and does not check what follows it. On a decoding failure
// the test is marked failed and a default record returned, so callers can go on without another
// check.
template <class R>
R ReadBinary(const std::string& bytes) {
  std::stringstream s(bytes);
  repository_tools::gitbridge::Decoder dec(s);
  auto r = repository_tools::gitbridge::ReadRecord<R>(dec);
  // The message behind << is evaluated only when the expectation fails, so error() is not called
  // on a successful result.
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or(R{});
}

// The offset is in seconds east of UTC. The defaults give 12:26:40 UTC plus 7200 seconds, which
// git shows as 2020-09-13 14:26:40 +0200. The time can be moved per test while name and address
// stay fixed.
Signature Sig(int64_t unix = 1600000000, int32_t offset = 7200) {
  return Signature{"Jane Doe", "jane@example.com", Time{unix, 0, offset}};
}

// A refused commit still exits with 0 and carries its error inside the Result, so status 0 is
// demanded here for refusals too. Tests of requests that cannot even be decoded call Helper
// directly.
Result RunCommit(const CommitParams& p, ProgramResult* raw = nullptr) {
  ProgramResult r = Helper({"commit"}, Binary(p));
  EXPECT_EQ(r.status, 0) << r.err;
  if (raw != nullptr) *raw = r;
  return ReadBinary<Result>(r.out);
}

// The texts of the links of an error as it arrived, from the outside in.
std::vector<std::string> Links(const base::Error& err) {
  std::vector<std::string> out;
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    // Links without a payload of their own are passed over. Text() of an outer link includes the
    // texts of its causes, so neighbouring entries overlap: the first ends with the second.
    if (e->OwnPayload() != nullptr) out.push_back(e->Text());
  }
  return out;
}

// ---- dispatch ----

TEST(DispatchTest, NamesAndArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // A request that decodes, so that in the case with an extra argument the trailing argument is
  // the only thing left to object to.
  const std::string request = repository_tools::gitbridge::Serialize(MergeCommand{.repository = "/nonexistent"}).value();
  // Whatever comes first is taken as the subcommand, even "-request", and names are
  // case-sensitive. Dispatch errors exit with 1, an unknown flag with 2 and a help request with 0.
  // An empty err leaves stderr unchecked.
  const Case cases[] = {
      {{}, 1, "missing subcommand\n"},
      {{"-request", "x", "merge"}, 1, "unknown subcommand: \"-request\"\n"},
      {{"Merge"}, 1, "unknown subcommand: \"Merge\"\n"},
      {{"merge", "-request", request, "extra"}, 1, "merge: trailing arguments\n"},
      {{"merge", "-nosuch"}, 2, ""},
      {{"merge", "-h"}, 0, ""},
  };
  for (const auto& c : cases) {
    ProgramResult r = Helper(c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    if (!c.err.empty()) { EXPECT_EQ(r.err, c.err); }
    // Nothing may reach stdout in these cases, help included, because callers decode stdout as a
    // result.
    EXPECT_EQ(r.out, "");
  }
}

// The same failure travels two ways. The commit subcommand exits with 0 and puts the error in its
// Result on stdout; merge exits with 1, writes the message to stderr and leaves stdout empty.
TEST(DispatchTest, OpenFailureIsAResultForCommitAndAFailureForMerge) {
  Result res = RunCommit(CommitParams{.repository = "/nonexistent/repo", .author = Sig(), .committer = Sig()});
  ASSERT_TRUE(res.error.has_value());
  EXPECT_THAT(res.error->Text(), HasSubstr("open repository: "));
  EXPECT_EQ(res.commit_id, "");
  // Two links: the step's and libgit2's own, each told once.
  const std::vector<std::string> links = Links(*res.error);
  ASSERT_EQ(links.size(), 2u) << testing::PrintToString(links);
  EXPECT_EQ(links[0], "open repository: " + links[1]);
  EXPECT_THAT(links[1], Not(HasSubstr("open repository")));

  // All the required fields are filled in, because merge checks for missing ones before it opens
  // the repository and would otherwise report those.
  MergeCommand m{.repository = "/nonexistent/repo", .author_name = "a", .author_mail = "m", .message = "x",
                 .ours = "a", .theirs = "b"};
  ProgramResult r = Helper({"merge", "-request", repository_tools::gitbridge::Serialize(m).value()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("merge: could not open repository: "));
  EXPECT_EQ(r.out, "");
}

// Unlike a refused commit, a request that cannot be decoded exits with 1 and sends no Result. An
// empty input counts as such a failure and not as an empty request.
TEST(DispatchTest, UnreadableBinaryRequestIsAFailure) {
  for (const std::string& input : {std::string(), std::string("G\x05\x06", 3)}) {
    ProgramResult r = Helper({"commit"}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("commit: read record"));
    EXPECT_EQ(r.out, "");
  }
}

// ---- commit ----

TEST(CommitTest, RootCommitWithoutActionsHasTheEmptyTree) {
  Repo repo;
  Result res = RunCommit({.repository = repo.Path(), .author = Sig(), .committer = Sig(), .message = "root\n"});
  ASSERT_FALSE(res.error.has_value()) << res.error->Text();
  // This is the ID git gives the tree without entries. It checks that a commit with neither parent
  // nor actions gets a real, empty tree.
  EXPECT_EQ(repo.Git({"rev-parse", res.commit_id + "^{tree}"}), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  // The line starts with "|" because %P is empty for a commit without parents. The message's own
  // newline is gone through Trim.
  EXPECT_EQ(repo.Git({"log", "--format=%P|%an|%ae|%at|%ai|%B", res.commit_id}),
            "|Jane Doe|jane@example.com|1600000000|2020-09-13 14:26:40 +0200|root");
  EXPECT_EQ(repo.Fsck(), "");
}

TEST(CommitTest, ActionsApplyInOrder) {
  Repo repo;
  repo.Write("keep.txt", "keep\n");
  repo.Write("move.txt", "move\n");
  repo.Write("gone.txt", "gone\n");
  repo.Write("mode.sh", "echo\n");
  const std::string parent = repo.Commit("base");
  // Changes the mode in the repository's index only, after the parent was committed. The moved
  // file is still expected as 100644 below, so the helper must build on the parent's tree and not
  // on the index lying in the repository.
  repo.Git({"update-index", "--chmod=+x", "move.txt"});
  const std::string one = repo.Blob("one\n"), two = repo.Blob("two\n");
  // The order matters: new/a.txt is created with the first blob and then updated, so it ends with
  // the second. The move has an empty ID and keeps the old content. Directories are stored as a
  // .gitkeep file, as trees cannot hold empty ones: "empty/" gives empty/.gitkeep, and "" gives
  // .gitkeep at the root.
  CommitParams p{.repository = repo.Path(),
                 .author = Sig(),
                 .committer = Sig(1600000100, -3600),
                 .message = "actions",
                 .parent = parent,
                 .actions = {CreateFile{"new/a.txt", false, one}, UpdateFile{"new/a.txt", two},
                             CreateFile{"tool", true, one}, MoveFile{"move.txt", "moved/move.txt", ""},
                             DeleteFile{"gone.txt"}, ChangeFileMode{"mode.sh", true}, CreateDirectory{"empty/"},
                             CreateDirectory{""}, UpdateFile{"keep.txt", one}}};
  Result res = RunCommit(p);
  ASSERT_FALSE(res.error.has_value()) << res.error->Text();
  // The ID of the empty blob, which each .gitkeep file holds.
  const std::string empty = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
  // The list is in git's path order, not in the order of the actions. IDs of mode.sh and move.txt
  // are taken from the parent, which shows that a mode change and a move leave the content alone.
  EXPECT_EQ(repo.Tree(res.commit_id),
            "100644 blob " + empty + "\t.gitkeep\n" +
                "100644 blob " + empty + "\tempty/.gitkeep\n" +
                "100644 blob " + one + "\tkeep.txt\n" +
                "100755 blob " + repo.Git({"rev-parse", parent + ":mode.sh"}) + "\tmode.sh\n" +
                "100644 blob " + repo.Git({"rev-parse", parent + ":move.txt"}) + "\tmoved/move.txt\n" +
                "100644 blob " + two + "\tnew/a.txt\n" +
                "100755 blob " + one + "\ttool");
  // The committer's date stands apart from the author's: 1600000100 is 12:28:20 UTC, and an offset
  // of -3600 seconds shows it as 11:28:20 -0100.
  EXPECT_EQ(repo.Git({"log", "--format=%P %ct %ci", "-1", res.commit_id}),
            parent + " 1600000100 2020-09-13 11:28:20 -0100");
  EXPECT_EQ(repo.Fsck(), "");
}

// An error crosses a process boundary as bytes, and callers tell failures apart by its registered
// kind. So both are checked on the decoded side: the exact text and the kind still to be found in
// the chain.
TEST(CommitTest, FailuresKeepTheirTypes) {
  Repo repo;
  repo.Write("dir/file", "x\n");
  repo.Write("top", "y\n");
  const std::string parent = repo.Commit("base");
  const std::string blob = repo.Blob("z\n");
  struct Case {
    Action action;
    RegisteredError::Kind kind;
    std::string text;
  };
  // The kind describes what already stands at the path and not the action: creating a directory
  // over the file "top" gives kFileExists. An empty text leaves the wording unchecked, as for the
  // path inside .git.
  const Case cases[] = {
      {CreateFile{"top", false, blob}, RegisteredError::Kind::kFileExists,
       "apply action gitbridge.CreateFile: file exists: \"top\""},
      {CreateDirectory{"dir"}, RegisteredError::Kind::kDirectoryExists,
       "apply action gitbridge.CreateDirectory: directory exists: \"dir\""},
      {CreateDirectory{"top"}, RegisteredError::Kind::kFileExists,
       "apply action gitbridge.CreateDirectory: file exists: \"top\""},
      {DeleteFile{"missing"}, RegisteredError::Kind::kFileNotFound,
       "apply action gitbridge.DeleteFile: file not found: \"missing\""},
      {UpdateFile{"missing", blob}, RegisteredError::Kind::kFileNotFound,
       "apply action gitbridge.UpdateFile: file not found: \"missing\""},
      {MoveFile{"top", "dir/file", ""}, RegisteredError::Kind::kFileExists,
       "apply action gitbridge.MoveFile: file exists: \"dir/file\""},
      {CreateFile{".git/config", false, blob}, RegisteredError::Kind::kIndex, ""},
  };
  // Each case runs alone on the same parent commit, so no case depends on the one before it.
  for (const auto& c : cases) {
    Result res = RunCommit(
        {.repository = repo.Path(), .author = Sig(), .committer = Sig(), .message = "m", .parent = parent,
         .actions = {c.action}});
    ASSERT_TRUE(res.error.has_value()) << c.text;
    EXPECT_EQ(res.commit_id, "");
    if (!c.text.empty()) { EXPECT_EQ(res.error->Text(), c.text); }
    EXPECT_NE(FindRegistered(*res.error, c.kind), nullptr) << res.error->Text();
  }
}

// Whether git, with its path protections on, refuses `args` on the index as the commit `parent` has it.
bool GitRefuses(Repo& repo, const std::string& parent, const std::vector<std::string>& args,
                const std::string& input = {}) {
  // Resets the index to the parent's tree before each question. An entry git accepted in an
  // earlier call would otherwise stay and could clash with the next path.
  repo.Git({"read-tree", parent});
  // Both protections are set explicitly, because their defaults depend on the platform and the git
  // release, and the comparison should not.
  std::vector<std::string> argv = {"git", "-C", repo.Path(), "-c", "core.protectHFS=true", "-c", "core.protectNTFS=true"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Any non-zero status counts as a refusal, so the arguments must be valid in everything but the
  // path or patch being asked about.
  return RunProgram(argv, input).status != 0;
}

// Whether git refuses to add `path` to the index as the commit `parent` has it.
bool GitRefusesToAdd(Repo& repo, const std::string& parent, const std::string& blob, const std::string& path) {
  // Without --replace, update-index will not drop an existing entry to make room for a clashing
  // one. That makes git's answer comparable with the helper's, which must not replace entries
  // silently either.
  return GitRefuses(repo, parent, {"update-index", "--add", "--cacheinfo", "100644," + blob + "," + path});
}

// A file and a directory holding a file, for paths that clash with them: the commit of both.
std::string CommitFileAndDirectory(Repo& repo) {
  // The content "1" is part of the arrangement: the patch that deletes a.txt in the apply tests
  // quotes exactly this line, and would no longer apply if it changed.
  repo.Write("a.txt", "1\n");
  repo.Write("dir/b.txt", "b\n");
  return repo.Commit("base");
}

// Covers two dangers of editing an index: a new entry that pushes out an existing one, as a file
// where a directory stands, and a path an index must not hold. Where git can be asked, each
// refusal is compared with git's own answer, so the helper is neither laxer nor stricter in these
// cases.
TEST(CommitTest, RefusesWhatTheIndexWouldReplaceOrCannotHold) {
  Repo repo;
  const std::string parent = CommitFileAndDirectory(repo);
  const std::string blob = repo.Blob("z\n");
  using K = RegisteredError::Kind;
  struct Case {
    Action action;
    K kind;
    std::string value;     // the path a file or directory error names
    std::string git_path;  // what git is asked to add, when git can be asked
  };
  // The length is given because a string built from the plain literal would stop at the NUL and
  // hold just "a.txt". Five letters, the NUL and the x make 7.
  const std::string nul("a.txt\0x", 7);
  // For a clash, value is the existing entry that is in the way and not the path asked for:
  // "a.txt/x" is blocked by "a.txt", and "dir/b.txt/c" by "dir/b.txt". CreateDirectory is put to
  // git with .gitkeep added, since that is the path which enters the index.
  const Case cases[] = {
      {CreateFile{"a.txt/x", false, blob}, K::kFileExists, "a.txt", "a.txt/x"},
      {CreateFile{"dir", false, blob}, K::kDirectoryExists, "dir", "dir"},
      {CreateFile{"/a.txt", false, blob}, K::kIndex, "", "/a.txt"},
      {CreateFile{"/new.txt", false, blob}, K::kIndex, "", "/new.txt"},
      {CreateFile{"new//x", false, blob}, K::kIndex, "", "new//x"},
      {CreateFile{"new/", false, blob}, K::kIndex, "", "new/"},
      {MoveFile{"a.txt", "dir", ""}, K::kDirectoryExists, "dir", "dir"},
      {MoveFile{"a.txt", "dir/b.txt/c", ""}, K::kFileExists, "dir/b.txt", "dir/b.txt/c"},
      {CreateDirectory{"a.txt/sub"}, K::kFileExists, "a.txt", "a.txt/sub/.gitkeep"},
      {CreateDirectory{"/"}, K::kIndex, "", "/.gitkeep"},
      // Names other file systems take for ".git".
      {CreateFile{".git\u200c/config", false, blob}, K::kIndex, "", ".git\u200c/config"},
      {CreateFile{"GIT~1/config", false, blob}, K::kIndex, "", "GIT~1/config"},
      {CreateFile{".git./config", false, blob}, K::kIndex, "", ".git./config"},
      // A NUL byte cannot reach git's command line; the index would cut the path at it.
      {CreateFile{nul, false, blob}, K::kIndex, "", ""},
      {UpdateFile{nul, blob}, K::kIndex, "", ""},
      {DeleteFile{nul}, K::kIndex, "", ""},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(repository_tools::gitbridge::ActionTypeName(c.action)) + " " + testing::PrintToString(c.git_path);
    Result res = RunCommit({.repository = repo.Path(), .author = Sig(), .committer = Sig(), .message = "m",
                            .parent = parent, .actions = {c.action}});
    // The tree is listed only if the commit went through against expectation, because the message
    // is evaluated on failure alone. Run unconditionally, it would call git with an empty commit
    // ID and fail the test.
    ASSERT_TRUE(res.error.has_value()) << name << " gave " << res.commit_id << ": " << repo.Tree(res.commit_id);
    EXPECT_EQ(res.commit_id, "") << name;
    const repository_tools::gitbridge::RegisteredError* found = FindRegistered(*res.error, c.kind);
    ASSERT_NE(found, nullptr) << name << ": " << res.error->Text();
    // Empty for kIndex cases, which are checked by their "invalid path" text instead.
    if (!c.value.empty()) { EXPECT_EQ(found->value(), c.value) << name; }
    if (c.kind == K::kIndex) { EXPECT_THAT(res.error->Text(), HasSubstr("invalid path")) << name; }
    if (!c.git_path.empty()) { EXPECT_TRUE(GitRefusesToAdd(repo, parent, blob, c.git_path)) << name; }
  }
  // Paths that only look alike are no clash, for us nor for git.
  Result res = RunCommit({.repository = repo.Path(), .author = Sig(), .committer = Sig(), .message = "m",
                          .parent = parent,
                          .actions = {CreateFile{"a.txt.d/x", false, blob}, CreateFile{"di", false, blob},
                                      CreateFile{"dir/c.txt", false, blob}, CreateDirectory{"dir2//sub/"}}});
  ASSERT_FALSE(res.error.has_value()) << res.error->Text();
  // CreateDirectory tidies its path, so "dir2//sub/" becomes dir2/sub/.gitkeep, although
  // CreateFile refuses "new//x" above. "a.txt.d" and "di" share only leading letters with existing
  // entries, which is no clash since names are compared whole.
  EXPECT_EQ(repo.Git({"ls-tree", "-r", "--name-only", res.commit_id}),
            "a.txt\na.txt.d/x\ndi\ndir/b.txt\ndir/c.txt\ndir2/sub/.gitkeep");
  for (const std::string path : {"a.txt.d/x", "di", "dir/c.txt"}) {
    EXPECT_FALSE(GitRefusesToAdd(repo, parent, blob, path)) << path;
  }
  EXPECT_EQ(repo.Fsck(), "");
}

TEST(CommitTest, DatesOutsideWhatACommitHoldsAreRefused) {
  Repo repo;
  struct Case {
    int64_t unix;
    bool ok;
  };
  // The edges of the accepted range: 4294967295 is 2^32 - 1 and the last value taken, 4294967296
  // the first one refused. Zero is a valid date and must be stored as 0, not mistaken for an unset
  // time.
  const Case cases[] = {
      {0, true}, {4294967295, true}, {4294967296, false}, {253402300799, false}, {-1, false}, {-86400 * 365, false},
  };
  for (const auto& c : cases) {
    // Each value is tried once as the author's and once as the committer's date, with the other
    // one left valid, so both signatures are seen to be checked.
    for (bool author : {true, false}) {
      const Signature at = Sig(c.unix, 0);
      Result res = RunCommit({.repository = repo.Path(), .author = author ? at : Sig(), .committer = author ? Sig() : at,
                              .message = "m"});
      if (c.ok) {
        ASSERT_FALSE(res.error.has_value()) << c.unix << ": " << res.error->Text();
        EXPECT_EQ(repo.Git({"log", "-1", author ? "--format=%at" : "--format=%ct", res.commit_id}),
                  std::to_string(c.unix));
        continue;
      }
      // Shows the commit that should not exist. As a failure message it runs only when there is
      // one; after a proper refusal the ID is empty and cat-file would fail.
      ASSERT_TRUE(res.error.has_value()) << c.unix << " gave " << repo.Git({"cat-file", "-p", res.commit_id});
      EXPECT_EQ(res.commit_id, "");
      EXPECT_EQ(RegisteredKind(*res.error), RegisteredError::Kind::kInvalidArgument) << res.error->Text();
      EXPECT_THAT(res.error->Text(), HasSubstr("signature time " + std::to_string(c.unix)));
    }
  }
  EXPECT_EQ(repo.Fsck(), "");
}

TEST(CommitTest, ObjectIDsMustBeExactlyFortyHexCharacters) {
  Repo repo;
  const std::string blob = repo.Blob("z\n");
  // Each ID comes close to passing a loose check: 41 characters whose first 40 name a real blob, a
  // 39-character prefix that could be taken for an abbreviation, and the right length with a
  // letter that is not hexadecimal.
  for (const std::string& oid : {blob + "0", blob.substr(0, 39), std::string(40, 'g')}) {
    Result res = RunCommit({.repository = repo.Path(), .author = Sig(), .committer = Sig(), .message = "m",
                            .actions = {CreateFile{"a", false, oid}}});
    ASSERT_TRUE(res.error.has_value()) << oid;
    EXPECT_THAT(res.error->Text(), HasSubstr("apply action gitbridge.CreateFile: ")) << oid;
  }
  // The parent is held to the same rule, and its error names the parsing step, so the ID is
  // refused before any commit is looked up.
  Result res = RunCommit({.repository = repo.Path(), .author = Sig(), .committer = Sig(), .message = "m",
                          .parent = blob + "0"});
  ASSERT_TRUE(res.error.has_value());
  EXPECT_THAT(res.error->Text(), HasSubstr("parse base commit oid: "));
}

TEST(CommitTest, RefusedSignatureIsAnInvalidArgument) {
  Repo repo;
  Signature bad = Sig();
  bad.email = "";
  Result res = RunCommit({.repository = repo.Path(), .author = bad, .committer = Sig(), .message = "m"});
  ASSERT_TRUE(res.error.has_value());
  EXPECT_NE(FindRegistered(*res.error, RegisteredError::Kind::kInvalidArgument), nullptr) << res.error->Text();
  // The refusal must not be reported as a failure of the "create commit" step: the signature was
  // at fault, and callers should see an invalid argument.
  EXPECT_THAT(res.error->Text(), Not(HasSubstr("create commit")));
}

// A default Time stands for "now". It is not the same as unix time 0, which the test of the date
// range expects to be stored unchanged.
TEST(CommitTest, ZeroTimeBecomesTheCurrentTime) {
  Repo repo;
  // Taken before the run and compared with a second reading after it, so the check allows for a
  // slow run without a fixed tolerance.
  const auto before = Time::Now().unix;
  Result res = RunCommit({.repository = repo.Path(),
                          .author = Signature{"A", "a@x", Time{}},
                          .committer = Signature{"C", "c@x", Time{}},
                          .message = "m"});
  ASSERT_FALSE(res.error.has_value()) << res.error->Text();
  const int64_t at = std::stoll(repo.Git({"log", "--format=%at", "-1", res.commit_id}));
  EXPECT_GE(at, before);
  EXPECT_LE(at, Time::Now().unix);
  EXPECT_EQ(repo.Fsck(), "");
}

// ---- repositories with two sides ----

enum class Kind { kClean, kContent, kModifyDelete, kPathsDiffer, kGitlink, kBinary, kTwoFiles };

// The two commits to be merged, by ID when they come from Make. Tests may also put revisions here,
// such as "main" or an ID followed by "~1".
struct Sides {
  std::string ours, theirs;
};

// Numbered lines of which only the second can be replaced: Lines(3, "ours") gives "1 line of
// text", "ours line of text" and "3 line of text". Two sides with different words therefore
// conflict on exactly that line, while the many equal lines keep a renamed file recognisable.
std::string Lines(int n, const std::string& changed_line2 = "2") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i == 2 ? changed_line2 : std::to_string(i)) + " line of text\n";
  return s;
}

// Commits a base and a gitlink on main, branches off theirs, then changes main as the ours side
// and theirs as the other, as the kind demands. It returns both tips and leaves main checked out.
// For kClean the sides touch different files; in the other kinds they meet in the same entry.
Sides Make(Repo& repo, Kind kind) {
  repo.Write("a.txt", Lines(60));
  repo.Write("other.txt", "other\n");
  // The explicit length keeps the NUL bytes, which make git treat the file as binary: 3 + 1 + 3 +
  // 1 = 8. The two sides below count 9 and 11 in the same way.
  repo.Write("b.bin", std::string("bin\0ary\0", 8));
  const std::string sub = repo.Commit("base");
  // Mode 160000 records a commit ID in place of a file's content. The entry exists only in the
  // index, with no submodule checked out, so the next line commits the index as it stands and does
  // not go through Repo::Commit.
  repo.Git({"update-index", "--add", "--cacheinfo", "160000," + sub + ",sub"});
  repo.Git({"commit", "-q", "-m", "gitlink"});
  repo.Git({"branch", "theirs"});
  switch (kind) {
    case Kind::kClean: repo.Write("a.txt", Lines(60, "ours")); break;
    case Kind::kContent: repo.Write("a.txt", Lines(60, "ours")); break;
    case Kind::kModifyDelete: repo.Write("a.txt", Lines(60, "ours")); break;
    case Kind::kPathsDiffer:
      repo.Git({"mv", "a.txt", "renamed.txt"});
      repo.Write("renamed.txt", Lines(60, "ours"));
      break;
    case Kind::kGitlink:
      repo.Git({"update-index", "--cacheinfo", "160000," + repo.Git({"rev-parse", "HEAD"}) + ",sub"});
      break;
    case Kind::kBinary: repo.Write("b.bin", std::string("bin\0ours\0", 9)); break;
    case Kind::kTwoFiles:
      repo.Write("a.txt", Lines(60, "ours"));
      repo.Write("other.txt", "other ours\n");
      break;
  }
  Sides s;
  // Repo::Commit would run add -A and compare the gitlink with a working tree that has no such
  // submodule, so this kind commits the index directly on both sides.
  if (kind == Kind::kGitlink) {
    repo.Git({"commit", "-q", "-m", "ours"});
    s.ours = repo.Git({"rev-parse", "HEAD"});
  } else {
    s.ours = repo.Commit("ours");
  }
  repo.Git({"checkout", "-q", "theirs"});
  switch (kind) {
    case Kind::kClean: repo.Write("other.txt", "other theirs\n"); break;
    case Kind::kContent:
    case Kind::kPathsDiffer: repo.Write("a.txt", Lines(60, "theirs")); break;
    case Kind::kModifyDelete: repo.Git({"rm", "-q", "a.txt"}); break;
    case Kind::kGitlink:
      // An extra commit moves the tip of theirs. Without it, both branches would still stand at
      // the same commit, both sides would record the same ID for "sub", and there would be no
      // conflict.
      repo.Write("x", "x\n");
      repo.Git({"add", "x"});
      repo.Git({"commit", "-q", "-m", "x"});
      repo.Git({"update-index", "--cacheinfo", "160000," + repo.Git({"rev-parse", "HEAD"}) + ",sub"});
      break;
    case Kind::kBinary: repo.Write("b.bin", std::string("bin\0theirs\0", 11)); break;
    case Kind::kTwoFiles:
      repo.Write("a.txt", Lines(60, "theirs"));
      repo.Write("other.txt", "other theirs\n");
      break;
  }
  if (kind == Kind::kGitlink) {
    repo.Git({"commit", "-q", "-m", "theirs"});
    s.theirs = repo.Git({"rev-parse", "HEAD"});
  } else {
    s.theirs = repo.Commit("theirs");
  }
  repo.Git({"checkout", "-q", "main"});
  return s;
}

// The values test what a commit keeps: the angle brackets in the name are dropped, giving "Merger
// m", the nanoseconds are lost, and the offset of 3600 becomes +0100. There are no committer
// fields, because the one signature serves for both.
MergeCommand MergeRequest(const Repo& repo, const Sides& s, bool allow = false) {
  return MergeCommand{.repository = repo.Path(),
                      .author_name = "Merger <m>",
                      .author_mail = "merger@example.com",
                      .author_date = Time{1700000000, 987654321, 3600},
                      .message = "Merge\n",
                      .ours = s.ours,
                      .theirs = s.theirs,
                      .allow_conflicts = allow};
}

// Merge takes its request as the value of -request and not from stdin, unlike commit, resolve and
// the pick commands, which read binary records.
ProgramResult RunMerge(const MergeCommand& m) {
  return Helper({"merge", "-request", repository_tools::gitbridge::Serialize(m).value()});
}

std::string MergedID(const ProgramResult& r) {
  MergeResult res;
  EXPECT_TRUE(repository_tools::gitbridge::Deserialize(r.out, res).has_value()) << r.out;
  return res.commit_id;
}

// Both parents appear in the order ours, theirs, and each side's change is in the result. The date
// 1700000000 is 22:13:20 UTC, shown one hour later with +0100.
TEST(MergeTest, CleanMergeHasBothParentsAndOneSignature) {
  Repo repo;
  Sides s = Make(repo, Kind::kClean);
  ProgramResult r = RunMerge(MergeRequest(repo, s));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = MergedID(r);
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%P|%an|%ae|%at|%cn|%ce|%ct|%ai", id}),
            s.ours + " " + s.theirs +
                "|Merger m|merger@example.com|1700000000|Merger m|merger@example.com|1700000000|2023-11-14 23:13:20 +0100");
  EXPECT_EQ(repo.Git({"show", id + ":other.txt"}), "other theirs");
  EXPECT_EQ(repo.Git({"show", id + ":a.txt"}), Trim(Lines(60, "ours")));
  EXPECT_EQ(repo.Fsck(), "");
}

// Theirs is already contained in ours, where plain git would say there is nothing to do. The
// helper still has to write a commit with both parents, and its tree is that of ours.
TEST(MergeTest, AncestorMergeKeepsOursTree) {
  Repo repo;
  Sides s = Make(repo, Kind::kClean);
  ProgramResult r = RunMerge(MergeRequest(repo, {s.ours, s.ours + "~1"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = MergedID(r);
  EXPECT_EQ(repo.Git({"rev-parse", id + "^{tree}"}), repo.Git({"rev-parse", s.ours + "^{tree}"}));
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%P", id}), s.ours + " " + repo.Git({"rev-parse", s.ours + "~1"}));
}

TEST(MergeTest, ConflictsFailUnlessAllowed) {
  Repo repo;
  Sides s = Make(repo, Kind::kContent);
  const std::string objects_before = repo.Git({"count-objects", "-v"});
  ProgramResult r = RunMerge(MergeRequest(repo, s));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "merge: could not auto-merge due to conflicts\n");

  // The same request with conflicts allowed. The commit is now written, with the conflict markers
  // inside the file, and both markers carry the file's path as their label instead of branch
  // names.
  r = RunMerge(MergeRequest(repo, s, true));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = MergedID(r);
  const std::string content = repo.Git({"show", id + ":a.txt"});
  EXPECT_THAT(content, HasSubstr("<<<<<<< a.txt\nours line of text\n=======\ntheirs line of text\n>>>>>>> a.txt"));
  EXPECT_THAT(repo.Tree(id), HasSubstr("100644 blob"));
  EXPECT_EQ(repo.Fsck(), "");
}

TEST(MergeTest, RevisionsAndTagsNameCommitsAndTreesDoNot) {
  Repo repo;
  Sides s = Make(repo, Kind::kClean);
  // An annotated tag is an object of its own and must be followed to its commit. The parents
  // checked below are therefore the commit IDs and not the tag's.
  repo.Git({"tag", "-a", "-m", "tag", "v1", s.theirs});
  MergeCommand m = MergeRequest(repo, s);
  m.theirs = "v1";
  m.ours = "main";
  m.author_date = Time{};
  const auto before = Time::Now().unix;
  ProgramResult r = RunMerge(m);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = MergedID(r);
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%P", id}), s.ours + " " + s.theirs);
  EXPECT_GE(std::stoll(repo.Git({"log", "-1", "--format=%at", id})), before);

  // A tree ID names an existing object but cannot be turned into a commit, so the lookup fails in
  // its peel step and the message names the side and the revision.
  m.theirs = repo.Git({"rev-parse", s.theirs + "^{tree}"});
  r = RunMerge(m);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("merge: theirs commit lookup: lookup commit \"" + m.theirs + "\": peel: "));
}

TEST(MergeTest, DatesOutsideWhatACommitHoldsAreRefused) {
  Repo repo;
  Sides s = Make(repo, Kind::kClean);
  MergeCommand m = MergeRequest(repo, s);
  m.author_date = Time{253402300799, 0, 0};
  ProgramResult r = RunMerge(m);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("signature time 253402300799 is outside the range"));
  EXPECT_EQ(r.out, "");
}

TEST(MergeTest, MissingFieldsAreRefusedBeforeAnyWork) {
  // The path does not exist and ours and theirs are missing too, yet only the message is reported.
  // The fields are thus checked before the repository is opened, and the first gap ends the check.
  ProgramResult r = RunMerge(MergeCommand{.repository = "/r", .author_name = "a", .author_mail = "m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "merge: merge: invalid parameters: missing message\n");
}

// ---- conflicts ----

ConflictsResult RunConflicts(const Repo& repo, const Sides& s, ProgramResult* raw = nullptr) {
  ConflictsCommand c{.repository = repo.Path(), .ours = s.ours, .theirs = s.theirs};
  ProgramResult r = Helper({"conflicts", "-request", repository_tools::gitbridge::Serialize(c).value()});
  if (raw != nullptr) *raw = r;
  ConflictsResult res;
  // A failed run has no result to decode. The caller then gets a default one and must look at raw
  // to tell it from a listing without conflicts.
  if (r.status == 0) { EXPECT_TRUE(repository_tools::gitbridge::Deserialize(r.out, res).has_value()); }
  return res;
}

// Lists what each kind from Make produces. A side that is absent has an empty path and mode 0, as
// theirs has after a deletion. Exit status 0 does not mean success here: a listing can carry an
// error of its own, as the gitlink case does with no conflicts beside it.
TEST(ConflictsTest, ListsEachConflictOfTheFixtures) {
  struct Case {
    Kind kind;
    std::vector<std::string> paths;  // ancestor|our|their per conflict
    uint32_t code;
  };
  const Case cases[] = {
      {Kind::kClean, {}, 0},
      {Kind::kContent, {"a.txt|a.txt|a.txt"}, 0},
      {Kind::kModifyDelete, {"a.txt|a.txt|"}, 0},
      // libgit2 records a rename conflict under each side's own path, so each entry has one path only.
      {Kind::kPathsDiffer, {"a.txt||a.txt", "|renamed.txt|"}, 0},
      {Kind::kBinary, {"b.bin|b.bin|b.bin"}, 0},
      {Kind::kTwoFiles, {"a.txt|a.txt|a.txt", "other.txt|other.txt|other.txt"}, 0},
      // A gitlink's sides are commits, not blobs: the file merge cannot read them.
      {Kind::kGitlink, {}, 9},
  };
  for (const auto& c : cases) {
    Repo repo;
    Sides s = Make(repo, c.kind);
    ProgramResult raw;
    ConflictsResult res = RunConflicts(repo, s, &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    // The kind is streamed as a number, because a scoped enum has no conversion that would let it
    // be printed.
    EXPECT_EQ(res.error.code, c.code) << static_cast<int>(c.kind);
    std::vector<std::string> paths;
    for (const auto& conflict : res.conflicts) {
      paths.push_back(conflict.ancestor.path + "|" + conflict.our.path + "|" + conflict.their.path);
      EXPECT_TRUE(conflict.content.has_value());
    }
    EXPECT_EQ(paths, c.paths) << static_cast<int>(c.kind);
    if (c.kind == Kind::kModifyDelete) {
      ASSERT_EQ(res.conflicts.size(), 1u);
      EXPECT_EQ(res.conflicts[0].their.mode, 0);
      EXPECT_EQ(res.conflicts[0].our.mode, 0100644);
    }
    if (c.kind == Kind::kContent) {
      EXPECT_THAT(*res.conflicts[0].content, HasSubstr("<<<<<<< a.txt\nours line of text\n=======\n"));
    }
    if (c.kind == Kind::kGitlink) { EXPECT_THAT(res.error.message, HasSubstr("could not get conflicting blob: ")); }
  }
}

// Here "main" is refused although merge accepts it: this subcommand wants full object IDs and does
// not resolve revisions. The failure goes to stderr with status 1, not into the result.
TEST(ConflictsTest, BranchNamesAreNotObjectIDs) {
  Repo repo;
  Sides s = Make(repo, Kind::kContent);
  ProgramResult raw;
  RunConflicts(repo, {"main", s.theirs}, &raw);
  EXPECT_EQ(raw.status, 1);
  EXPECT_THAT(raw.err, HasSubstr("conflicts: "));
  EXPECT_EQ(raw.out, "");
}

// ---- resolve ----

ProgramResult RunResolve(const ResolveCommand& c) { return Helper({"resolve"}, Binary(c)); }

// The section IDs of a conflicting file as the caller computes them: from the listing's content.
std::string FirstSectionID(const repository_tools::gitbridge::Conflict& c) {
  using repository_tools::git::conflict::Entry;
  // Parses the merged text with its conflict markers against the three paths of the conflict and
  // asks the parser for the section ID of the first line that lies in a conflict. The tests
  // compute the ID in this way because the listing itself does not supply it.
  auto f = repository_tools::git::conflict::Parse(*c.content, Entry{c.ancestor.path, 0, ""},
                                                  Entry{c.our.path, 0, "\n"}, Entry{c.their.path, 0, ""});
  EXPECT_TRUE(f.has_value());
  for (const auto& line : f->lines()) {
    if (line.section != repository_tools::git::conflict::Section::kNone) return f->SectionID(line);
  }
  return "";
}

// Shows both ways to settle a file within one request. For a.txt a section is answered with
// "origin", which takes the text of theirs, and other.txt gets its whole new content. The outcome
// is a single commit with both sides as parents, and untouched files such as b.bin stay in its
// tree.
TEST(ResolveTest, ResolutionsMakeOneMergeCommit) {
  Repo repo;
  Sides s = Make(repo, Kind::kTwoFiles);
  ConflictsResult listing = RunConflicts(repo, s);
  ASSERT_EQ(listing.conflicts.size(), 2u);
  ResolveCommand c{.merge_command = MergeRequest(repo, s),
                   .resolutions = {{"a.txt", "a.txt", {{FirstSectionID(listing.conflicts[0]), "origin"}}, ""},
                                   {"other.txt", "other.txt", {}, "resolved by hand\n"}}};
  ProgramResult r = RunResolve(c);
  ASSERT_EQ(r.status, 0) << r.err;
  // Resolve replies with a binary record that wraps a merge result, so MergedID, which decodes the
  // merge subcommand's own format, cannot be used.
  const std::string id = ReadBinary<ResolveResult>(r.out).merge_result.commit_id;
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%P|%an", id}), s.ours + " " + s.theirs + "|Merger m");
  EXPECT_EQ(repo.Git({"show", id + ":a.txt"}), Trim(Lines(60, "theirs")));
  EXPECT_EQ(repo.Git({"show", id + ":other.txt"}), "resolved by hand");
  EXPECT_THAT(repo.Tree(id), HasSubstr("\tb.bin"));
  EXPECT_EQ(repo.Fsck(), "");
}

// The sides of a rename conflict stand at their own paths, each a conflict lacking a side.
TEST(ResolveTest, RenameConflictsLackASide) {
  Repo repo;
  Sides s = Make(repo, Kind::kPathsDiffer);
  ProgramResult r =
      RunResolve({.merge_command = MergeRequest(repo, s), .resolutions = {{"a.txt", "renamed.txt", {}, "x\n"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "resolve: conflict side missing\n");
}

TEST(ResolveTest, Failures) {
  Repo repo;
  Sides s = Make(repo, Kind::kTwoFiles);
  ConflictsResult listing = RunConflicts(repo, s);
  ASSERT_EQ(listing.conflicts.size(), 2u);
  const std::string id = FirstSectionID(listing.conflicts[0]);
  struct Case {
    std::vector<Resolution> resolutions;
    std::string err;
  };
  // Texts are compared byte for byte. A wrong section ID is reported as the missing real one, and
  // before the lack of other.txt, which that case leaves out as well. Content equal to the text
  // with its markers counts as no change. A path that matches no conflict gives the NoMethodError
  // text.
  const Case cases[] = {
      {{}, "resolve: Missing resolutions for the following files: a.txt, other.txt\n"},
      {{{"a.txt", "a.txt", {{id, "head"}}, ""}}, "resolve: Missing resolutions for the following files: other.txt\n"},
      {{{"nope", "a.txt", {}, "x"}}, "resolve: NoMethodError: undefined method `resolve_lines' for nil:NilClass\n"},
      {{{"a.txt", "a.txt", {{"other", "head"}}, ""}}, "resolve: Missing resolution for section ID: " + id + "\n"},
      {{{"a.txt", "a.txt", {}, *listing.conflicts[0].content}},
       "resolve: Resolved content has no changes for file a.txt\n"},
  };
  for (const auto& c : cases) {
    ProgramResult r = RunResolve({.merge_command = MergeRequest(repo, s), .resolutions = c.resolutions});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  // Theirs deleted the file, so one side of the conflict does not exist. Even full replacement
  // content cannot resolve it.
  Repo md;
  Sides mds = Make(md, Kind::kModifyDelete);
  ProgramResult r = RunResolve({.merge_command = MergeRequest(md, mds), .resolutions = {{"a.txt", "a.txt", {}, "x"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "resolve: conflict side missing\n");
}

// No sections and no content means an empty file, not an unanswered conflict. The file must stay
// in the tree with the ID of the empty blob and not be removed.
TEST(ResolveTest, EmptyContentResolvesToAnEmptyBlob) {
  Repo repo;
  Sides s = Make(repo, Kind::kContent);
  MergeCommand m = MergeRequest(repo, s);
  m.author_date = Time{};
  ProgramResult r = RunResolve({.merge_command = m, .resolutions = {{"a.txt", "a.txt", {}, ""}}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = ReadBinary<ResolveResult>(r.out).merge_result.commit_id;
  EXPECT_EQ(repo.Git({"rev-parse", id + ":a.txt"}), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(repo.Fsck(), "");
}

// ---- cherry-pick and revert ----

struct PickRepo {
  Repo repo;
  std::string base, picked, merge, ours_changed;

  // Builds this history: base, then "picked" on feature; on main "side", a merge whose first
  // parent is side and second is picked, and then "changed again". The last commit edits the same
  // line as picked, so undoing picked there must conflict, while undoing it on feature works.
  PickRepo() {
    repo.Write("a.txt", Lines(60));
    base = repo.Commit("base");
    repo.Git({"checkout", "-q", "-b", "feature"});
    repo.Write("a.txt", Lines(60, "picked"));
    // The added -c options override the identity that Git sets, which gives this commit an author
    // distinct from the committer named in the pick requests. A quiet commit prints no ID, so it
    // is read with rev-parse on the next line.
    picked = repo.Git({"-c", "user.name=Picked Author", "-c", "user.email=pa@example.com", "commit", "-q", "-am",
                       "picked"});
    picked = repo.Git({"rev-parse", "HEAD"});
    repo.Git({"checkout", "-q", "main"});
    repo.Write("b.txt", "b\n");
    repo.Commit("side");
    repo.Git({"merge", "-q", "--no-ff", "-m", "merge", "feature"});
    merge = repo.Git({"rev-parse", "HEAD"});
    repo.Write("a.txt", Lines(60, "changed again"));
    ours_changed = repo.Commit("changed again");
  }
};

// Serves cherry-pick and revert alike: a binary request on stdin and a Result on stdout. Conflicts
// and missing fields are errors in the Result, so status 0 is expected even for refusals.
Result RunPick(const std::string& sub, const std::string& request) {
  ProgramResult r = Helper({sub}, request);
  EXPECT_EQ(r.status, 0) << r.err;
  return ReadBinary<Result>(r.out);
}

// Mainline 0 stands for none given and suits a commit with one parent. For a merge it has to name
// the parent to compare with, counted from 1.
CherryPickCommand PickRequest(const PickRepo& p, std::string ours, std::string commit, uint64_t mainline = 0) {
  return CherryPickCommand{.repository = p.repo.Path(), .committer_name = "Committer", .committer_mail = "c@example.com",
                           .committer_date = Time{1650000000, 0, 0}, .message = "picked again\n", .ours = ours,
                           .commit = commit, .mainline = mainline};
}

TEST(CherryPickTest, PicksOntoItsParentWithTheAuthorKept) {
  PickRepo p;
  Result res = RunPick("cherry-pick", Binary(PickRequest(p, p.base, p.picked)));
  ASSERT_FALSE(res.error.has_value()) << res.error->Text();
  // Picked onto its own parent, the change must give the very tree of the original commit. Just
  // the commit's committer, date and message differ.
  EXPECT_EQ(p.repo.Git({"rev-parse", res.commit_id + "^{tree}"}), p.repo.Git({"rev-parse", p.picked + "^{tree}"}));
  EXPECT_EQ(p.repo.Git({"log", "-1", "--format=%P|%an|%cn|%ct|%B", res.commit_id}),
            p.base + "|Picked Author|Committer|1650000000|picked again");
  EXPECT_EQ(p.repo.Fsck(), "");
}

TEST(CherryPickTest, Refusals) {
  PickRepo p;
  struct Case {
    CherryPickCommand request;
    std::string text;
    std::optional<RegisteredError::Kind> kind;
  };
  CherryPickCommand zero = PickRequest(p, p.base, p.picked);
  zero.committer_date = Time{};
  CherryPickCommand far = PickRequest(p, p.base, p.picked);
  far.committer_date = Time{253402300799, 0, 0};
  // Picking a commit onto itself changes nothing and counts as empty, and a merge without a
  // mainline has no single change to pick. The mainline 2^32 + 1 would become 1 if cut to 32 bits
  // and then look valid. An unset date is refused here, while merge and revert replace it with the
  // current time.
  const Case cases[] = {
      {far, "signature time 253402300799", RegisteredError::Kind::kInvalidArgument},
      {PickRequest(p, p.picked, p.picked), "could not apply because the result was empty", RegisteredError::Kind::kEmpty},
      {PickRequest(p, p.base, p.merge), "could not cherry-pick commit: ", std::nullopt},
      {PickRequest(p, "feature", p.picked, (uint64_t{1} << 32) + 1), "mainline 4294967297 is out of range", std::nullopt},
      {zero, "missing committer date", std::nullopt},
  };
  for (const auto& c : cases) {
    Result res = RunPick("cherry-pick", Binary(c.request));
    ASSERT_TRUE(res.error.has_value()) << c.text;
    EXPECT_THAT(res.error->Text(), HasSubstr(c.text));
    // Without a kind, the text alone is checked.
    if (c.kind) {
      EXPECT_NE(FindRegistered(*res.error, *c.kind), nullptr);
    }
  }
  // With mainline 1 the merge's change against its first parent is picked.
  Result res = RunPick("cherry-pick", Binary(PickRequest(p, p.base, p.merge, 1)));
  ASSERT_FALSE(res.error.has_value()) << res.error->Text();
  EXPECT_EQ(p.repo.Git({"show", res.commit_id + ":a.txt"}), Trim(Lines(60, "picked")));
}

// Sets no date, so each request made here relies on the current time being filled in.
RevertCommand RevertRequest(const PickRepo& p, std::string ours, std::string revert) {
  return RevertCommand{.repository = p.repo.Path(), .author_name = "Reverter", .author_mail = "r@example.com",
                       .message = "revert\n", .ours = ours, .revert = revert};
}

TEST(RevertTest, RevertsWithTheCurrentTimeForAZeroDate) {
  PickRepo p;
  const auto before = Time::Now().unix;
  // "feature" is a branch whose tip is the commit being reverted, so revisions are accepted here
  // and the result must have the tree of base again, with the picked commit as its parent.
  Result res = RunPick("revert", Binary(RevertRequest(p, "feature", p.picked)));
  ASSERT_FALSE(res.error.has_value()) << res.error->Text();
  EXPECT_EQ(p.repo.Git({"rev-parse", res.commit_id + "^{tree}"}), p.repo.Git({"rev-parse", p.base + "^{tree}"}));
  EXPECT_GE(std::stoll(p.repo.Git({"log", "-1", "--format=%at", res.commit_id})), before);
  EXPECT_EQ(p.repo.Git({"log", "-1", "--format=%P|%an|%cn", res.commit_id}), p.picked + "|Reverter|Reverter");
  EXPECT_EQ(p.repo.Fsck(), "");
}

TEST(RevertTest, ConflictsAndMissingFields) {
  PickRepo p;
  Result res = RunPick("revert", Binary(RevertRequest(p, p.ours_changed, p.picked)));
  ASSERT_TRUE(res.error.has_value());
  EXPECT_EQ(res.error->Text(), "could not apply due to conflicts");
  EXPECT_EQ(RegisteredKind(*res.error), RegisteredError::Kind::kHasConflicts);
  RevertCommand missing = RevertRequest(p, p.base, "");
  res = RunPick("revert", Binary(missing));
  ASSERT_TRUE(res.error.has_value());
  EXPECT_EQ(res.error->Text(), "missing revert");
}

// ---- the converter ----

TEST(ConverterTest, DrivesTheBinarySubcommandsFromJSONLines) {
  Repo repo;
  const std::string blob = repo.Blob("hello\n");
  // The author's time has half a second and an offset. 03:04:05 at +01:00 is 02:04:05 UTC, so the
  // record must hold 1577930645 seconds, 500000000 nanoseconds and an offset of 3600.
  const std::string json = "{\"Repository\":\"" + repo.Path() +
                           "\",\"Author\":{\"Name\":\"A\",\"Email\":\"a@x\",\"When\":\"2020-01-02T03:04:05.5+01:00\"},"
                           "\"Committer\":{\"Name\":\"C\",\"Email\":\"c@x\",\"When\":\"2020-01-02T03:04:05Z\"},"
                           "\"Message\":\"m\",\"Actions\":[{\"type\":\"gitbridge.CreateFile\",\"value\":{\"Path\":"
                           "\"f\",\"OID\":\"" + blob + "\"}}]}\n";
  ProgramResult bin = RunProgram({GITBRIDGE_RECORDS_PATH, "to-binary"}, json);
  ASSERT_EQ(bin.status, 0) << bin.err;
  CommitParams p = ReadBinary<CommitParams>(bin.out);
  EXPECT_EQ(p.author.when, (Time{1577930645, 500000000, 3600}));
  // The converter's bytes go to the helper unchanged, so the two programs must agree on the
  // format. The commit's date then shows whole seconds only.
  ProgramResult r = Helper({"commit"}, bin.out);
  ASSERT_EQ(r.status, 0);
  ProgramResult back = RunProgram({GITBRIDGE_RECORDS_PATH, "to-json"}, r.out);
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_THAT(back.out, HasSubstr("\"Error\":null}"));
  const std::string id = ReadBinary<Result>(r.out).commit_id;
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%an %ai", id}), "A 2020-01-02 03:04:05 +0100");
  // A cut record is refused, not taken for the end.
  ProgramResult cut = RunProgram({GITBRIDGE_RECORDS_PATH, "to-json"}, bin.out.substr(0, bin.out.size() - 1));
  EXPECT_EQ(cut.status, 1);
  EXPECT_THAT(cut.err, HasSubstr("cut short"));
}

}  // namespace

// ---- apply ----

namespace apply {

using repository_tools::gitbridge::ApplyParams;
using repository_tools::gitbridge::Patch;

// The patches of `from..to` as git format-patch writes them, one text per commit.
std::vector<std::string> FormatPatches(Repo& repo, const std::string& from, const std::string& to) {
  std::vector<std::string> patches;
  // Full object IDs are asked for because the fallback looks up the file's earlier version by the
  // ID on the index line, and a test below overwrites exactly 40 characters there.
  const std::string all = repo.Git({"format-patch", "--stdout", "--full-index", from + ".." + to});
  size_t start = 0;
  while (start < all.size()) {
    // Each patch begins with a line starting "From ", with a space, so the "From:" header does not
    // match. The search starts one past the current patch to skip its own first line, and the
    // newline found is left to the patch before it.
    size_t next = all.find("\nFrom ", start + 1);
    patches.push_back(all.substr(start, next == std::string::npos ? std::string::npos : next + 1 - start));
    start = next == std::string::npos ? all.size() : next + 1;
  }
  return patches;
}

// One parameters record followed directly by any number of patch records; the end of the input
// ends the list. The signature here is the committer's, and each patch brings its author.
std::string ApplyInput(const std::string& repo, const std::string& parent, const std::vector<Patch>& patches) {
  std::string in = Binary(ApplyParams{repo, Sig(1700000000, 0), parent});
  for (const Patch& p : patches) in += Binary(p);
  return in;
}

// A patch that fails is reported in the Result with status 0. The git path is passed even when
// empty, to test a run that has no git for its fallback.
Result RunApply(const std::string& input, const std::string& git = "/usr/bin/git") {
  ProgramResult r = Helper({"apply", "-git-binary-path", git}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  return ReadBinary<Result>(r.out);
}

// Temporary directories of the helper left in TMPDIR.
int LeftoverDirs(const std::string& tmp) {
  // When nothing matches, ls fails quietly and wc still prints 0. The count covers every entry
  // with the prefix, including ones a test made itself.
  ProgramResult r = RunProgram({"sh", "-c", "ls -d " + tmp + "/tavrin-gitbridge* 2>/dev/null | wc -l"});
  return std::atoi(r.out.c_str());
}

TEST(ApplyTest, ChainsCleanPatchesAndFallsBackToAThreeWayMerge) {
  Repo repo;
  repo.Write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
  const std::string base = repo.Commit("base");
  repo.Write("b.txt", "b\n");
  repo.Commit("add b");
  repo.Write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\nnine\n");
  repo.Commit("edit nine");
  repo.Write("c.txt", "c\n");
  const std::string tip = repo.Commit("add c");
  std::vector<std::string> texts = FormatPatches(repo, base, tip);
  ASSERT_EQ(texts.size(), 3u);

  // The parent changed the first lines since: the second patch's context is off, so only the fallback
  // merges it.
  repo.Git({"checkout", "-q", "-b", "other", base});
  repo.Write("a.txt", "one\n2\n3\n4\n5\nsix\n7\n8\n9\n");
  const std::string parent = repo.Commit("other edits");

  std::vector<Patch> patches;
  // The second patch, which goes through the fallback, has an empty message, so an empty subject
  // is checked on that path. Author names carry the index to show the order.
  for (size_t i = 0; i < texts.size(); ++i) {
    patches.push_back(Patch{Signature{"Author " + std::to_string(i), "a@example.com", Time{1600000000, 0, 0}},
                            i == 1 ? "" : "patch " + std::to_string(i), texts[i]});
  }
  // A TMPDIR of its own, so that directories left by this run can be counted without meeting those
  // of other runs.
  testsupport::TempDir tmp;
  ProgramResult raw = RunProgram({GITBRIDGE_PATH, "apply", "-git-binary-path", "/usr/bin/git"},
                                 ApplyInput(repo.Path(), parent, patches), {"TMPDIR=" + tmp.Path()});
  ASSERT_EQ(raw.status, 0) << raw.err;
  Result r = ReadBinary<Result>(raw.out);
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(repo.Fsck(), "");
  // The log runs from newest to oldest. Authors come from the patches, and the committer and date
  // from the parameters record.
  EXPECT_EQ(repo.Git({"log", "--format=%an|%s|%cn|%ct", parent + ".." + r.commit_id}),
            "Author 2|patch 2|Jane Doe|1700000000\nAuthor 1||Jane Doe|1700000000\nAuthor 0|patch 0|Jane Doe|1700000000");
  EXPECT_EQ(repo.Git({"rev-parse", r.commit_id + "~3"}), parent);
  EXPECT_EQ(repo.Git({"show", r.commit_id + ":a.txt"}), "one\n2\n3\n4\n5\nsix\n7\n8\nnine");
  EXPECT_EQ(LeftoverDirs(tmp.Path()), 0);

  // No patch at all: the parent itself.
  EXPECT_EQ(RunApply(ApplyInput(repo.Path(), parent, {})).commit_id, parent);
}

TEST(ApplyTest, FailuresNameThePatch) {
  Repo repo;
  repo.Write("a.txt", "1\n2\n3\n");
  const std::string base = repo.Commit("base");
  repo.Write("a.txt", "1\ntwo\n3\n");
  const std::string edit = repo.Commit("edit");
  const std::vector<std::string> texts = FormatPatches(repo, base, edit);
  ASSERT_EQ(texts.size(), 1u);
  repo.Git({"checkout", "-q", "-b", "other", base});
  repo.Write("a.txt", "1\nTWO\n3\n");
  const std::string conflicting = repo.Commit("conflicting");
  const Patch good{Sig(), "good", texts[0]};
  // Changes the same line as the good patch but to "TWO", so whichever is applied second finds its
  // context gone and conflicts in the fallback as well.
  const Patch other{Sig(), "other", FormatPatches(repo, base, conflicting).at(0)};

  // The second patch conflicts in the fallback merge; the third is never read.
  Result conflict = RunApply(ApplyInput(repo.Path(), base, {other, good, Patch{Sig(), "x", "garbage"}}));
  ASSERT_TRUE(conflict.error);
  EXPECT_EQ(conflict.error->Text(), "apply patch [2]: three way merge: merge conflict");
  EXPECT_EQ(conflict.commit_id, "");

  // A pre-image the repository does not have: no fake ancestor can be built.
  std::string unknown = texts[0];
  const size_t index = unknown.find("index ");
  // Replaces the ID of the old version, the 40 characters after "index ", by one no object has. On
  // the conflicting commit the patch cannot apply directly, so the run reaches the fallback, which
  // needs that object.
  unknown.replace(index + 6, 40, std::string(40, 'e'));
  Result no_ancestor = RunApply(ApplyInput(repo.Path(), conflicting, {Patch{Sig(), "m", unknown}}));
  ASSERT_TRUE(no_ancestor.error);
  EXPECT_THAT(no_ancestor.error->Text(), HasSubstr("apply patch [1]: three way merge: build fake ancestor: "));
  // A git run that fails: its exit status and standard error.
  Result git_failed = RunApply(ApplyInput(repo.Path(), conflicting, {good}), "/bin/false");
  ASSERT_TRUE(git_failed.error);
  EXPECT_EQ(git_failed.error->Text(),
            "apply patch [1]: three way merge: build fake ancestor: git: exit status 1, stderr: \"\"");

  // Without a git program the fallback cannot start; clean patches do not need it.
  Result no_git = RunApply(ApplyInput(repo.Path(), conflicting, {good}), "");
  ASSERT_TRUE(no_git.error);
  EXPECT_THAT(no_git.error->Text(), HasSubstr("build fake ancestor: git: "));
  // Applied to the commit it was made from, the patch needs no fallback, so the empty git path
  // goes unnoticed.
  Result clean = RunApply(ApplyInput(repo.Path(), base, {good}), "");
  ASSERT_FALSE(clean.error) << clean.error->Text();
  EXPECT_EQ(repo.Git({"rev-parse", clean.commit_id + "^{tree}"}), repo.Git({"rev-parse", edit + "^{tree}"}));

  // A malformed record after a good patch: the good one is written, the result names the reading failure.
  Result bad_record = RunApply(ApplyInput(repo.Path(), base, {good}) + "\x01\x02\x03");
  ASSERT_TRUE(bad_record.error);
  EXPECT_THAT(bad_record.error->Text(), HasSubstr("reading patches: decode patch: "));
  EXPECT_EQ(repo.Fsck(), "");
}

// A patch that adds `path` holding "x".
std::string NewFilePatch(const std::string& path) {
  // A single hunk that adds one line to a file that did not exist. The text ends with a newline,
  // so several of these can be joined into one patch touching several files.
  return "diff --git a/" + path + " b/" + path + "\nnew file mode 100644\nindex " + std::string(40, '0') +
         "..587be6b4c3f93f93c489c0111bba5596147a26cb\n--- /dev/null\n+++ b/" + path + "\n@@ -0,0 +1 @@\n+x\n";
}

// Whether git refuses to apply `patch` to the index as the commit `parent` has it.
bool GitRefusesToApply(Repo& repo, const std::string& parent, const std::string& patch) {
  // With --cached the patch is checked against the index alone, so the files lying in the working
  // tree have no say.
  return GitRefuses(repo, parent, {"apply", "--cached"}, patch);
}

// The counterpart for patches of the commit test on refused paths. The error comes from the "apply
// to tree" step, so a clash is final and is not handed to the three-way merge, and git must refuse
// the same patch.
TEST(ApplyTest, RefusesPatchedPathsTheIndexWouldReplaceOrCannotHold) {
  Repo repo;
  const std::string base = CommitFileAndDirectory(repo);
  const std::string a_blob = repo.Git({"rev-parse", base + ":a.txt"});
  using K = RegisteredError::Kind;
  struct Case {
    std::string name;
    std::string patch;
    K kind;
    std::string value;
  };
  // The rename has full similarity and so no hunk; its target alone causes the clash. In the case
  // of two new files the base is not involved: "new" and "new/x" exclude each other within one
  // patch.
  const Case cases[] = {
      {"file under a file", NewFilePatch("a.txt/x"), K::kFileExists, "a.txt"},
      {"file over a directory", NewFilePatch("dir"), K::kDirectoryExists, "dir"},
      {"rename onto a directory",
       "diff --git a/a.txt b/dir\nsimilarity index 100%\nrename from a.txt\nrename to dir\n", K::kDirectoryExists,
       "dir"},
      {"two new files that clash", NewFilePatch("new") + NewFilePatch("new/x"), K::kFileExists, "new"},
      {"a name taken for .git", NewFilePatch(".git\u200c/config"), K::kIndex, ""},
      {"another name taken for .git", NewFilePatch("git~1/config"), K::kIndex, ""},
  };
  for (const auto& c : cases) {
    Result res = RunApply(ApplyInput(repo.Path(), base, {Patch{Sig(), c.name, c.patch}}));
    ASSERT_TRUE(res.error.has_value()) << c.name << " gave " << repo.Tree(res.commit_id);
    EXPECT_EQ(res.commit_id, "") << c.name;
    EXPECT_THAT(res.error->Text(), ::testing::StartsWith("apply patch [1]: apply to tree: ")) << c.name;
    const repository_tools::gitbridge::RegisteredError* found = FindRegistered(*res.error, c.kind);
    ASSERT_NE(found, nullptr) << c.name << ": " << res.error->Text();
    if (!c.value.empty()) { EXPECT_EQ(found->value(), c.value) << c.name; }
    EXPECT_TRUE(GitRefusesToApply(repo, base, c.patch)) << c.name;
  }
  // A file removed in the same patch leaves room for a directory of that name, for git as for us.
  const std::string replace = "diff --git a/a.txt b/a.txt\ndeleted file mode 100644\nindex " + a_blob + ".." +
                              std::string(40, '0') + "\n--- a/a.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-1\n" +
                              NewFilePatch("a.txt/x");
  Result res = RunApply(ApplyInput(repo.Path(), base, {Patch{Sig(), "replace", replace}}));
  ASSERT_FALSE(res.error.has_value()) << res.error->Text();
  EXPECT_EQ(repo.Git({"ls-tree", "-r", "--name-only", res.commit_id}), "a.txt/x\ndir/b.txt");
  EXPECT_FALSE(GitRefusesToApply(repo, base, replace));
  EXPECT_EQ(repo.Fsck(), "");
}

TEST(ApplyTest, DatesOutsideWhatACommitHoldsAreRefused) {
  Repo repo;
  repo.Write("a.txt", "1\n");
  const std::string base = repo.Commit("base");
  Result res = RunApply(ApplyInput(repo.Path(), base, {Patch{Sig(253402300799, 0), "far", NewFilePatch("x")}}));
  ASSERT_TRUE(res.error.has_value());
  // The upper end in the message, 2106-02-07T06:28:15Z, is 4294967295 seconds, the last value the
  // commit test accepts. The patch applies, and the refusal comes when its commit is created.
  EXPECT_EQ(res.error->Text(),
            "apply patch [1]: create commit: signature time 253402300799 is outside the range a commit can hold "
            "(1970-01-01T00:00:00Z to 2106-02-07T06:28:15Z)");
  EXPECT_NE(FindRegistered(*res.error, RegisteredError::Kind::kInvalidArgument), nullptr);
}

// A repository where the first patch only applies through the fallback.
struct FallbackRepo {
  Repo repo;
  std::string parent;
  Patch patch;

  FallbackRepo() {
    repo.Write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
    const std::string base = repo.Commit("base");
    repo.Write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\nnine\n");
    const std::string edit = repo.Commit("edit");
    repo.Git({"checkout", "-q", "-b", "other", base});
    repo.Write("a.txt", "1\n2\n3\n4\n5\nsix\n7\n8\n9\n");
    parent = repo.Commit("other");
    patch = Patch{Sig(), "edit", FormatPatches(repo, base, edit).at(0)};
  }
};

TEST(ApplyTest, TemporaryDirectoriesOfKilledRunsAreSweptByTheNext) {
  FallbackRepo f;
  // The first is the helper's TMPDIR and must hold nothing but its directories, since they are
  // counted. The script, its pid file and the input go into the second.
  testsupport::TempDir tmp, scratch;
  // A git that never finishes, so that the helper can be killed inside the fallback.
  const std::string pid_file = scratch.Join("git.pid");
  const std::string slow_git = scratch.Join("slow-git");
  // The pid is written under another name and then moved into place, so once the file exists it is
  // complete. The exec keeps the shell's pid, so the number written is also that of the sleeping
  // process to be killed later.
  testsupport::WriteFile(slow_git, "#!/bin/sh\necho $$ > " + pid_file + ".tmp\nmv " + pid_file + ".tmp " + pid_file +
                                       "\nexec sleep 600\n");
  ASSERT_EQ(RunProgram({"chmod", "+x", slow_git}).status, 0);
  const std::string input = scratch.Join("input");
  testsupport::WriteFile(input, ApplyInput(f.repo.Path(), f.parent, {f.patch}));
  {
    // Through exec the helper takes the place of the shell, so the signal sent below hits the
    // helper itself and not a shell in front of it.
    testsupport::Process helper({"/bin/sh", "-c",
                                 std::string("exec ") + GITBRIDGE_PATH + " apply -git-binary-path " + slow_git +
                                     " < " + input},
                                {"TMPDIR=" + tmp.Path()});
    // Waits until the slow git reports itself, which shows that the helper is inside the fallback
    // with its directory made. The limit turns a helper that never gets there into a failure
    // instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::access(pid_file.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(::access(pid_file.c_str(), F_OK), 0);
    // SIGKILL cannot be caught, so the helper gets no chance to clean up. The git it started is a
    // separate process that lives on, and is killed by its own pid.
    helper.Signal(SIGKILL);
    helper.Wait(std::chrono::seconds(30));
    ::kill(std::stoi(testsupport::ReadFile(pid_file)), SIGKILL);
  }
  ASSERT_EQ(LeftoverDirs(tmp.Path()), 1);
  const std::string killed = Trim(RunProgram({"sh", "-c", "ls -d " + tmp.Path() + "/tavrin-gitbridge*"}).out);
  // Other directories of the same name: one too young to judge, one whose run still holds it.
  const std::string young = tmp.Join("tavrin-gitbridgeYOUNG1");
  const std::string held = tmp.Join("tavrin-gitbridgeHELD01");
  ASSERT_EQ(RunProgram({"mkdir", young, held}).status, 0);
  // Stands in for a run still at work by holding an exclusive lock on the directory. Close-on-exec
  // keeps the programs started below from inheriting the descriptor and with it the lock.
  const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // Makes both old enough to be considered. The killed run's directory is only moments old, and
  // for the held one the lock must be the sole reason it is spared.
  for (const std::string& dir : {killed, held}) {
    ASSERT_EQ(RunProgram({"touch", "-d", "2 minutes ago", dir}).status, 0);
  }

  // An ordinary run with the real git and the same TMPDIR. It has to do its own work and also
  // clear away what the killed run left.
  ProgramResult raw = RunProgram({GITBRIDGE_PATH, "apply", "-git-binary-path", "/usr/bin/git"},
                                 ApplyInput(f.repo.Path(), f.parent, {f.patch}), {"TMPDIR=" + tmp.Path()});
  ASSERT_EQ(raw.status, 0) << raw.err;
  Result r = ReadBinary<Result>(raw.out);
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(f.repo.Git({"show", r.commit_id + ":a.txt"}), "1\n2\n3\n4\n5\nsix\n7\n8\nnine");
  EXPECT_NE(::access(killed.c_str(), F_OK), 0) << killed;
  EXPECT_EQ(::access(young.c_str(), F_OK), 0);
  EXPECT_EQ(::access(held.c_str(), F_OK), 0);
  // The two are the young and the held directory; the run's own one is gone as well.
  EXPECT_EQ(LeftoverDirs(tmp.Path()), 2);
  ::close(lock);
}

}  // namespace apply
