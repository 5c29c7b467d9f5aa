/*
 * Runs the backup program as a child process on real git repositories behind a fake storage
 * service, and judges it by exit status, log lines, files on disk and the calls the service saw.
 * The suite builds the repositories once and each test works on its own copy. A test starts the
 * service first, since the input objects carry its address, then feeds those objects to the
 * program's standard input. Failures are arranged from outside, by damaged files, odd names or a
 * broken stream, and the repositories are then checked with git itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_storage.h"
#include "tests/support/git_repo.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace backuptest {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeStorageServer;
using testsupport::GitRepo;
using testsupport::ProgramResult;
using testsupport::RunProgram;

// Given to the server and written into the input objects, so the two sides agree.
constexpr char kToken[] = "storage token";

// The log lines of a run, each as its level and message.
std::vector<std::string> Messages(const std::string& out) {
  // The message is either one bare word or a quoted text in which a backslash takes the next
  // character with it, so an escaped quote does not end the message early.
  static const std::regex kLine(R"re(level=(\w+) msg=("(?:[^"\\]|\\.)*"|\S+))re");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, kLine)) {
      // Kept rather than skipped, so that stray output makes a comparison with the expected list
      // fail.
      lines.push_back("unparsed: " + line);
      continue;
    }
    std::string msg = m[2].str();
    // Only the outer quotes go. Escapes inside stay as logged, which is why some expected messages
    // contain a backslash before a quote.
    if (msg.front() == '"') msg = msg.substr(1, msg.size() - 2);
    lines.push_back(m[1].str() + ": " + msg);
  }
  return lines;
}

// The line of `out` whose message is `msg`.
std::string LineOf(const std::string& out, const std::string& msg) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("msg=\"" + msg + "\"") != std::string::npos) return line;
  }
  return "";
}

// A storage with two repositories made by git, one with custom hooks, served by the fake storage service.
// The repositories are made once and copied for each test.
class BackupProgramTest : public testing::Test {
 protected:
  // Building history with git is slow next to copying files, so it happens once. The tests must
  // treat this directory as read-only, because the next test copies from it.
  static void SetUpTestSuite() {
    made_ = new testsupport::TempDir;
    const std::string storage = made_->Join("storage");
    GitRepo::MakeBareWithHistory(storage + "/group/alpha.git", made_->Join("alpha-work"), 6);
    GitRepo::MakeBareWithHistory(storage + "/group/beta.git", made_->Join("beta-work"), 3);
    // A second branch in beta, so that the comparison of refs covers more than main.
    GitRepo::Run(made_->Join("beta-work"), {"checkout", "-q", "-b", "feature"});
    GitRepo::Commit(made_->Join("beta-work"), "on a feature branch");
    GitRepo::Run(made_->Join("beta-work"), {"push", "-q", "origin", "feature"});
    fs::create_directories(storage + "/group/alpha.git/custom_hooks");
    // Only alpha has a hook, so the tests can check both that its archive is written and that beta
    // gets none.
    testsupport::WriteFile(storage + "/group/alpha.git/custom_hooks/pre-receive", "#!/bin/sh\nexit 0\n");
  }
  static void TearDownTestSuite() {
    delete made_;
    made_ = nullptr;
  }

  void SetUp() override {
    storage_ = dir_.Join("storage");
    backups_ = dir_.Join("backups");
    fs::copy(made_->Join("storage"), storage_, fs::copy_options::recursive);
    // The work tree is copied too, so that new commits of one test do not reach the others.
    fs::copy(made_->Join("alpha-work"), dir_.Join("alpha-work"), fs::copy_options::recursive);
  }

  // Commits in the work tree of alpha and pushes to this test's copy of the repository.
  void CommitToAlpha(const std::string& message) {
    GitRepo::Commit(dir_.Join("alpha-work"), message);
    // The target is given as a path, because origin is whatever the copied configuration says and
    // need not be this test's copy.
    GitRepo::Run(dir_.Join("alpha-work"), {"push", "-q", storage_ + "/group/alpha.git", "main"});
  }

  // Must run before Object() or CallMethods(), which both use the server. The service works on
  // this test's storage, so what the program restores can be inspected there directly.
  void Serve(bool tcp) {
    fake_ = std::make_unique<FakeStorageServer>(FakeStorageServer::Options{.token = kToken, .storage_root = storage_});
    fake_->RegisterRepositoryService();
    if (tcp) {
      fake_->ServeTcp();
    } else {
      fake_->ServeUnix(dir_.Join("storage.sock"));
    }
  }

  // An input object for the repository at `relative_path`, with `extra` members appended.
  std::string Object(const std::string& relative_path, const std::string& extra = "") const {
    return R"({"address":")" + fake_->address() + R"(","token":")" + kToken +
           R"(","storage_name":"default","relative_path":")" + relative_path +
           R"(","vn_project_path":"group/project")" + extra + "}";
  }

  // Runs in the test's directory, so files written to a relative place land there and go away with
  // it.
  ProgramResult Backup(std::vector<std::string> args, const std::string& input) const {
    args.insert(args.begin(), TAVRIN_BACKUP_BIN);
    return RunProgram(args, input, {}, dir_.Path());
  }

  // Each line holds an object id, a type and a ref name, so equal output before and after a
  // restore means the same refs at the same objects.
  std::string Refs(const std::string& relative_path) const {
    return RunProgram({"git", "-C", storage_ + "/" + relative_path, "for-each-ref"}).out;
  }

  // Returns git's exit status, 0 when the objects are sound. Unreachable objects are no fault
  // here, so their report is turned off.
  int Fsck(const std::string& relative_path) const {
    return RunProgram({"git", "-C", storage_ + "/" + relative_path, "fsck", "--strict", "--no-dangling"}).status;
  }

  std::vector<std::string> CallMethods() const {
    std::vector<std::string> out;
    // Keeps what follows the last slash of the full method name. Without a slash rfind gives npos,
    // and adding 1 wraps to 0, which keeps the whole name.
    for (const auto& c : fake_->Calls()) out.push_back(c.method.substr(c.method.rfind('/') + 1));
    return out;
  }

  static testsupport::TempDir* made_;
  testsupport::TempDir dir_;
  std::string storage_;
  std::string backups_;
  // Declared after dir_, so it is destroyed first, while its socket and storage still exist.
  std::unique_ptr<FakeStorageServer> fake_;
};

testsupport::TempDir* BackupProgramTest::made_ = nullptr;

TEST_F(BackupProgramTest, RoundTripRestoresIdenticalRepositoriesOverUnixAndTcp) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    Serve(tcp);
    const std::string alpha_refs = Refs("group/alpha.git");
    const std::string beta_refs = Refs("group/beta.git");
    // Makes sure that the branch exists before the backup; otherwise two lists that both lack it
    // would compare as equal.
    ASSERT_NE(beta_refs.find("refs/heads/feature"), std::string::npos);
    // The input is a run of JSON objects. Here a newline separates them; other tests put them side
    // by side or use a space.
    const std::string input = Object("group/alpha.git") + "\n" + Object("group/beta.git");

    ProgramResult create = Backup({"create", "-path", backups_}, input);
    ASSERT_EQ(create.status, 0) << create.out << create.err;
    EXPECT_EQ(Messages(create.out), (std::vector<std::string>{"info: started backup", "info: completed backup",
                                                              "info: started backup", "info: completed backup"}));
    EXPECT_NE(create.out.find("relative_path=group/alpha.git storage_name=default vn_project_path=group/project"),
              std::string::npos)
        << create.out;
    EXPECT_EQ(create.err, "");
    EXPECT_TRUE(fs::is_regular_file(backups_ + "/group/alpha.bundle"));
    EXPECT_TRUE(fs::is_regular_file(backups_ + "/group/alpha/custom_hooks.tar"));
    EXPECT_TRUE(fs::is_regular_file(backups_ + "/group/beta.bundle"));
    // A repository without hooks leaves no archive behind, not even an empty one.
    EXPECT_FALSE(fs::exists(backups_ + "/group/beta/custom_hooks.tar"));

    // With the storage wiped, what the checks below find can come only from the backup files.
    fs::remove_all(storage_);
    fs::create_directories(storage_);
    // Uses two dashes and an equals sign where the backup above used one dash and a separate
    // argument; both forms must work.
    ProgramResult restore = Backup({"restore", "--path=" + backups_}, input);
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_EQ(Messages(restore.out), (std::vector<std::string>{"info: started restore", "info: completed restore",
                                                               "info: started restore", "info: completed restore"}));
    EXPECT_EQ(Refs("group/alpha.git"), alpha_refs);
    EXPECT_EQ(Refs("group/beta.git"), beta_refs);
    EXPECT_EQ(Fsck("group/alpha.git"), 0);
    EXPECT_EQ(Fsck("group/beta.git"), 0);
    EXPECT_EQ(testsupport::ReadFile(storage_ + "/group/alpha.git/custom_hooks/pre-receive"), "#!/bin/sh\nexit 0\n");
    // Exactly one authorization value for each call, so it is neither left out nor added twice.
    for (const auto& call : fake_->Calls()) EXPECT_EQ(call.metadata.Get("authorization").size(), 1u) << call.method;
    // Stops this server before the next round starts one over TCP. That round backs up the
    // repositories just restored, and the removal of the old backups makes sure that its files are
    // its own.
    fake_.reset();
    fs::remove_all(backups_);
  }
}

TEST_F(BackupProgramTest, KeysMatchWithoutCaseAndUnknownOnesAreIgnored) {
  Serve(false);
  // Mixes upper and lower case in the keys and adds an unknown key with a nested object and array,
  // which the parser has to skip as a whole. The project path is left out, so the backup must also
  // work without it.
  const std::string input = R"({"Address":")" + fake_->address() + R"(","TOKEN":")" + kToken +
                            R"(","Storage_Name":"default","RELATIVE_PATH":"group/beta.git","always_create":true,)"
                            R"("unknown":{"nested":[1,2]}})";
  ProgramResult create = Backup({"create", "-path", backups_}, input);
  ASSERT_EQ(create.status, 0) << create.out;
  EXPECT_EQ(Messages(create.out), (std::vector<std::string>{"info: started backup", "info: completed backup"}));
  EXPECT_TRUE(fs::is_regular_file(backups_ + "/group/beta.bundle"));
}

TEST_F(BackupProgramTest, WithoutPathTheTreeIsLaidOutInTheWorkingDirectory) {
  Serve(false);
  ProgramResult create = Backup({"create"}, Object("group/beta.git"));
  ASSERT_EQ(create.status, 0) << create.out;
  // Without the flag, the same layout begins at the working directory that Backup() sets.
  EXPECT_TRUE(fs::is_regular_file(dir_.Join("group/beta.bundle")));
}

// A repository whose bundle is several pieces long, so that a stream can break after some of them.
TEST_F(BackupProgramTest, StreamBrokenHalfWayKeepsThePreviousBundle) {
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 400 * 1024; ++i) {
    // A fixed seed gives the same bytes on each run, and unsigned overflow is well defined. The
    // top byte is used because the low bits of such a generator repeat after short periods; git
    // could compress them and the bundle would be too small.
    x = x * 1103515245 + 12345;
    noise.push_back(static_cast<char>(x >> 24));
  }
  testsupport::WriteFile(dir_.Join("alpha-work/noise.bin"), noise);
  GitRepo::Run(dir_.Join("alpha-work"), {"add", "noise.bin"});
  CommitToAlpha("noise");
  Serve(false);

  ASSERT_EQ(Backup({"create", "-path", backups_}, Object("group/alpha.git")).status, 0);
  const std::string bundle = backups_ + "/group/alpha.bundle";
  const std::string before = testsupport::ReadFile(bundle);
  // 400 KiB of noise must leave a bundle above 3 * 128 KiB = 393216 bytes, so that the break set
  // below, at 262144, falls inside the stream and not after its end.
  ASSERT_GT(before.size(), 3u * 128 * 1024);

  // Gives the second bundle new content, so that finding the old bytes afterwards means the old
  // file was really kept.
  CommitToAlpha("after the first backup");
  fake_->SetBundleFailAfter(2 * 128 * 1024);
  ProgramResult create =
      Backup({"create", "-path", backups_}, Object("group/alpha.git") + Object("group/beta.git"));
  // One failed repository makes the run end with 1, but the next one is still backed up first.
  EXPECT_EQ(create.status, 1);
  EXPECT_EQ(Messages(create.out),
            (std::vector<std::string>{"info: started backup", "error: backup failed", "info: started backup",
                                      "info: completed backup", "fatal: create: 1 failures encountered"}));
  EXPECT_NE(LineOf(create.out, "backup failed").find("stream broken by the test"), std::string::npos) << create.out;
  EXPECT_EQ(testsupport::ReadFile(bundle), before);
  // The whole tree is searched, since an interrupted write must not leave its temporary file
  // beside the bundle.
  for (const auto& e : fs::recursive_directory_iterator(backups_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
  // The bundle that was kept still restores.
  EXPECT_EQ(RunProgram({"git", "bundle", "verify", bundle}, {}, {}, storage_ + "/group/alpha.git").status, 0);
}

TEST_F(BackupProgramTest, MissingBundleLeavesTheRepositoryAndIsNoFailure) {
  Serve(false);
  const std::string refs = Refs("group/alpha.git");
  // No backup was made before, so there is no bundle to find. That counts as a skip: a warning and
  // exit status 0.
  ProgramResult restore = Backup({"restore", "-path", backups_}, Object("group/alpha.git"));
  EXPECT_EQ(restore.status, 0) << restore.out;
  EXPECT_EQ(Messages(restore.out), (std::vector<std::string>{"info: started restore", "warning: skipped restore"}));
  // The path is quoted inside an error that the log quotes again, so its quotes appear with
  // backslashes in the output.
  EXPECT_NE(LineOf(restore.out, "skipped restore")
                .find("error=\"restore: repository skipped: bundle does not exist: \\\"" + backups_ +
                      "/group/alpha.bundle\\\"\""),
            std::string::npos)
      << restore.out;
  EXPECT_EQ(Refs("group/alpha.git"), refs);
  EXPECT_EQ(Fsck("group/alpha.git"), 0);
  // The missing bundle is noticed before the service is asked for anything, so the existing
  // repository is in no danger of being removed first.
  EXPECT_EQ(CallMethods(), std::vector<std::string>{});
}

// A bundle cut short (as a full disk or a killed copy leaves it) is refused before the repository is
// removed; the other repository of the run still restores.
TEST_F(BackupProgramTest, TruncatedBundleIsRefusedAndTheRepositoryStays) {
  Serve(false);
  const std::string input = Object("group/alpha.git") + Object("group/beta.git");
  ASSERT_EQ(Backup({"create", "-path", backups_}, input).status, 0);
  const std::string bundle = backups_ + "/group/alpha.bundle";
  const std::string whole = testsupport::ReadFile(bundle);
  // Keeps the first two thirds: the header with the refs can still be read, but the pack has lost
  // its end, where git stores the checksum of the content. Only a check of the whole pack finds
  // this.
  testsupport::WriteFile(bundle, whole.substr(0, whole.size() * 2 / 3));
  const std::string refs = Refs("group/alpha.git");

  ProgramResult restore = Backup({"restore", "-path", backups_}, input);
  EXPECT_EQ(restore.status, 1);
  EXPECT_EQ(Messages(restore.out),
            (std::vector<std::string>{"info: started restore", "error: restore failed", "info: started restore",
                                      "info: completed restore", "fatal: restore: 1 failures encountered"}));
  EXPECT_NE(LineOf(restore.out, "restore failed")
                .find("error=\"restore: restore bundle: \\\"" + bundle +
                      "\\\": pack: checksum does not match its content (truncated or corrupted)\""),
            std::string::npos)
      << restore.out;
  // Unchanged refs show that the check comes before the removal. With the order reversed, the
  // repository would be gone and the bundle useless.
  EXPECT_EQ(Refs("group/alpha.git"), refs);
  EXPECT_EQ(Fsck("group/alpha.git"), 0);
  EXPECT_EQ(Fsck("group/beta.git"), 0);
}

// The storage service reads a name only up to a NUL: this one would be alpha there and beta in the tree.
TEST_F(BackupProgramTest, NamesWithControlCharactersAreRefusedBeforeAnyCall) {
  Serve(false);
  for (const char* sub : {"create", "restore"}) {
    SCOPED_TRACE(sub);
    ProgramResult run = Backup({sub, "-path", backups_}, Object(R"(group/alpha.git\u0000/../beta.git)") +
                                                             Object(R"(group/beta\u001b.git)"));
    EXPECT_EQ(run.status, 1);
    // The program shows the NUL as \x00 inside quotes, and the log escapes quotes and backslashes
    // once more, hence the doubled backslash.
    EXPECT_NE(run.out.find("relative path has a control character: \\\"group/alpha.git\\\\x00/../beta.git\\\""),
              std::string::npos)
        << run.out;
    const bool create = std::string(sub) == "create";
    const std::string started = create ? "info: started backup" : "info: started restore";
    const std::string failed = create ? "error: backup failed" : "error: restore failed";
    EXPECT_EQ(Messages(run.out), (std::vector<std::string>{started, failed, started, failed,
                                                           "fatal: " + std::string(sub) + ": 2 failures encountered"}));
  }
  // Covers both rounds of the loop: neither subcommand reached the service, and create did not
  // even make the backup directory.
  EXPECT_EQ(CallMethods(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(backups_));
  EXPECT_EQ(Fsck("group/alpha.git"), 0);
  EXPECT_EQ(Fsck("group/beta.git"), 0);
}

// What killed backups left beside the bundle and the archive goes with the next backup of the repository.
TEST_F(BackupProgramTest, NextBackupRemovesWhatAKilledOneLeft) {
  Serve(false);
  ASSERT_EQ(Backup({"create", "-path", backups_}, Object("group/alpha.git")).status, 0);
  // Two leftovers beside the bundle and one beside the archive, which lies in a directory of its
  // own. A count of 3 therefore needs both places to be cleaned.
  const std::vector<std::string> stale = {backups_ + "/group/alpha.bundle.tmp-1f2e3d4c",
                                          backups_ + "/group/alpha.bundle.tmp-00c0ffee",
                                          backups_ + "/group/alpha/custom_hooks.tar.tmp-a1b2c3d4"};
  for (const std::string& f : stale) testsupport::WriteFile(f, std::string(4096, 'p'));
  ProgramResult create = Backup({"create", "-path", backups_}, Object("group/alpha.git") + Object("group/beta.git"));
  ASSERT_EQ(create.status, 0) << create.out;
  // The removal is reported once for alpha. Beta had no leftovers, so its lines are the usual two.
  EXPECT_EQ(Messages(create.out),
            (std::vector<std::string>{"info: started backup", "info: removed stale temporary files",
                                      "info: completed backup", "info: started backup", "info: completed backup"}));
  EXPECT_NE(LineOf(create.out, "removed stale temporary files").find("count=3"), std::string::npos) << create.out;
  EXPECT_NE(LineOf(create.out, "removed stale temporary files").find("relative_path=group/alpha.git"),
            std::string::npos)
      << create.out;
  for (const std::string& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  // The cleaning must not touch the finished bundle, so git checks it afterwards.
  EXPECT_EQ(RunProgram({"git", "bundle", "verify", backups_ + "/group/alpha.bundle"}, {}, {}, storage_ + "/group/alpha.git")
                .status,
            0);
}

TEST_F(BackupProgramTest, EmptyRepositoryIsSkippedAndAlwaysCreateRestoresAnEmptyOne) {
  // A fresh bare repository has no refs, so there is nothing to put in a bundle.
  ASSERT_EQ(RunProgram({"git", "init", "-q", "--bare", storage_ + "/group/empty.git"}).status, 0);
  Serve(false);
  ProgramResult create = Backup({"create", "-path", backups_}, Object("group/empty.git"));
  EXPECT_EQ(create.status, 0);
  EXPECT_EQ(Messages(create.out), (std::vector<std::string>{"info: started backup", "warning: skipped backup"}));
  // An empty repository is an expected case, so its warning has no error field, unlike the skip
  // for a missing bundle. The check of the messages above shows that the line is there.
  EXPECT_EQ(LineOf(create.out, "skipped backup").find("error="), std::string::npos) << create.out;
  EXPECT_FALSE(fs::exists(backups_));

  // Removed, so that the repository found below must have been made by the restore. No bundle
  // exists either; always_create alone turns the skip into a new empty repository.
  fs::remove_all(storage_ + "/group/empty.git");
  ProgramResult restore =
      Backup({"restore", "-path", backups_}, Object("group/empty.git", R"(,"always_create":true)"));
  EXPECT_EQ(restore.status, 0) << restore.out;
  EXPECT_EQ(Messages(restore.out), (std::vector<std::string>{"info: started restore", "info: completed restore"}));
  EXPECT_EQ(RunProgram({"git", "-C", storage_ + "/group/empty.git", "rev-parse", "--is-bare-repository"}).out,
            "true\n");
}

TEST_F(BackupProgramTest, PathsLeavingTheBackupTreeAreRefusedAndCounted) {
  Serve(false);
  // A bundle outside the tree that a restore must not read.
  fs::create_directories(backups_);
  // A valid bundle exactly where ../outside.git would lead if it were simply joined to the backup
  // directory. A restore that followed the path would succeed here, so the refusal is not just a
  // missing file.
  ASSERT_EQ(RunProgram({"git", "-C", storage_ + "/group/beta.git", "bundle", "create", dir_.Join("outside.bundle"),
                        "--all"})
                .status,
            0);
  for (const char* sub : {"create", "restore"}) {
    SCOPED_TRACE(sub);
    // Four ways to name a bad place: a step up at the start, an absolute path, steps up that only
    // outweigh the first part later, and no name at all. Each counts as one failure and does not
    // stop the ones after it.
    const std::string input = Object("../outside.git") + Object("/etc/passwd") + Object("group/../../outside") +
                              Object("");
    ProgramResult run = Backup({sub, "-path", backups_}, input);
    EXPECT_EQ(run.status, 1);
    const std::string failed = std::string(sub) == "create" ? "error: backup failed" : "error: restore failed";
    const std::string started = std::string(sub) == "create" ? "info: started backup" : "info: started restore";
    EXPECT_EQ(Messages(run.out),
              (std::vector<std::string>{started, failed, started, failed, started, failed, started, failed,
                                        "fatal: " + std::string(sub) + ": 4 failures encountered"}));
    EXPECT_NE(run.out.find("relative path leaves the backup directory: \\\"../outside.git\\\""), std::string::npos)
        << run.out;
  }
  EXPECT_EQ(CallMethods(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir_.Join("outside")));
  EXPECT_TRUE(fs::is_directory(storage_ + "/group/beta.git"));
  std::vector<std::string> written;
  for (const auto& e : fs::directory_iterator(dir_.Path())) written.push_back(e.path().filename().string());
  // The order of a directory listing is unspecified, so it is sorted before the comparison. The
  // full list shows that nothing new was written beside the backup directory.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"alpha-work", "backups", "outside.bundle", "storage", "storage.sock"}));
}

TEST_F(BackupProgramTest, UnreadableInputStopsTheRunAfterTheObjectsBeforeIt) {
  Serve(false);
  struct Case {
    std::string bad;
    std::string error;
  } cases[] = {
      {R"({"address":)", "fatal: create: [json.exception.parse_error.101] parse error"},
      {R"({"address" "x"})", "fatal: create: [json.exception.parse_error.101] parse error"},
      {R"([1, 2])", "fatal: create: json: cannot read array into server repository"},
      {R"({"relative_path": 7})",
       R"(fatal: create: json: cannot read number into field \"relative_path\" of server repository (want string))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    // Two good objects come before the bad text and one after it. The input is handled as it is
    // read, so the first two are backed up and the last is not reached.
    ProgramResult run = Backup({"create", "-path", backups_}, Object("group/alpha.git") + " " +
                                                                  Object("group/beta.git") + "\n" + c.bad +
                                                                  Object("group/beta.git"));
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> messages = Messages(run.out);
    // Stops the test here if the count is wrong, because the lines below take the first four and
    // the fifth.
    ASSERT_EQ(messages.size(), 5u) << run.out;
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 4),
              (std::vector<std::string>{"info: started backup", "info: completed backup", "info: started backup",
                                        "info: completed backup"}));
    // Only the start is compared, since the parser adds details of its own after it.
    EXPECT_TRUE(messages[4].starts_with(c.error)) << messages[4];
    // Input that cannot be read ends the run at once, so the closing count of failures is not
    // printed.
    EXPECT_EQ(run.out.find("failures encountered"), std::string::npos);
  }
}

TEST_F(BackupProgramTest, EmptyAddressFailsThatRepositoryOnly) {
  Serve(false);
  // Bundles of both, so that the restore below gets as far as the storage service.
  ASSERT_EQ(Backup({"create", "-path", backups_}, Object("group/alpha.git") + Object("group/beta.git")).status, 0);
  // Leaves out address and token. The object still parses, so only this repository fails, not the
  // whole input.
  const std::string input = R"({"storage_name":"default","relative_path":"group/alpha.git"})" +
                            Object("group/beta.git");
  for (const char* sub : {"create", "restore"}) {
    SCOPED_TRACE(sub);
    ProgramResult run = Backup({sub, "-path", backups_}, input);
    EXPECT_EQ(run.status, 1);
    const bool create = std::string(sub) == "create";
    EXPECT_EQ(Messages(run.out),
              (std::vector<std::string>{create ? "info: started backup" : "info: started restore",
                                        create ? "error: backup failed" : "error: restore failed",
                                        create ? "info: started backup" : "info: started restore",
                                        create ? "info: completed backup" : "info: completed restore",
                                        "fatal: " + std::string(sub) + ": 1 failures encountered"}));
    // The closing quote is part of the search, so the error must end with these words.
    EXPECT_NE(LineOf(run.out, create ? "backup failed" : "restore failed").find("address is empty\""),
              std::string::npos)
        << run.out;
  }
  // The restore replaced beta from its bundle and left alpha alone.
  EXPECT_EQ(Fsck("group/alpha.git"), 0);
  EXPECT_EQ(Fsck("group/beta.git"), 0);
}

TEST_F(BackupProgramTest, CommandLine) {
  // No service is started: these runs end at the arguments or find no object in the input. That is
  // also why the path /b need not exist.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    // 0 for success and for help, 1 for a missing or unknown subcommand, 2 for a wrong flag. With
    // 1 the reason is a log line on standard output, with 2 it is text on standard error.
    int status;
    std::vector<std::string> messages;
    std::string err;  // a part of standard error
  } cases[] = {
      {{}, "", 1, {"fatal: missing subcommand"}, ""},
      {{"-path", "/b", "create"}, "", 1, {R"(fatal: unknown subcommand: \"-path\")"}, ""},
      {{"backup"}, "", 1, {R"(fatal: unknown subcommand: \"backup\")"}, ""},
      {{"create", "-bogus"}, "", 2, {}, "flag provided but not defined: -bogus"},
      {{"restore", "-path"}, "", 2, {}, "flag needs an argument: -path"},
      {{"create", "-h"}, "", 0, {}, "repository backup path"},
      {{"restore", "-help"}, "", 0, {}, "Usage of restore"},
      {{"create", "-path", "/b"}, "", 0, {}, ""},
      {{"restore", "-path", "/b", "left", "over"}, " \n\t ", 0, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProgramResult run = Backup(c.args, c.input);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(Messages(run.out), c.messages) << run.out;
    // An empty expected part is found at position 0 of whatever was printed, so those cases do not
    // restrict standard error.
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace backuptest
