/*
 * Runs backups and restores end to end against real git repositories on disk, with a fake storage
 * server on a Unix socket answering the remote calls. The path rules and the bundle check are
 * tested alone, without a server. The other tests share a fixture that builds one live repository;
 * they back it up, change or damage something, and then compare references, file bytes and the
 * calls the server recorded with what they were before. Faults come from the fake's broken stream,
 * from bytes rewritten in the backup tree, and from files planted beside the backup. `git` and
 * `tar` must be on the machine.
 */
#include "repository-tools/internal/backup/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/scoped_fd.h"
#include "pillar/log/sinks.h"
#include "repository-service.pb.h"
#include "repository-tools/internal/backup/bundle.h"
#include "shared.pb.h"
#include "tests/support/fake_storage.h"
#include "tests/support/git_repo.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace repository_tools::backup {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeStorageServer;
namespace fs = std::filesystem;

// Makes a new deadline at each call, so the 120 seconds bound one backup or restore and not the
// whole test.
base::Context Ctx() { return base::WithTimeout(base::Context::Background(), 120s).first; }

// One lower-case ".git" is cut from the end, no more: "x.git.git" keeps "x.git" and "X.GIT" stays
// whole. Dots and doubled slashes are resolved, so "a//./c/../d.git" under "b" gives
// "b/a/d.bundle". A slash at the end of the root is not doubled, and an empty root gives a path
// without a leading slash, which keeps it relative to the current directory.
TEST(PathsForTest, LaysOutBundleAndArchive) {
  struct Case {
    const char* root;
    const char* relative;
    const char* bundle;
    const char* hooks;
  } cases[] = {
      {"/backups", "group/project.git", "/backups/group/project.bundle", "/backups/group/project/custom_hooks.tar"},
      {"/backups", "group/project", "/backups/group/project.bundle", "/backups/group/project/custom_hooks.tar"},
      {"/backups/", "x.git.git", "/backups/x.git.bundle", "/backups/x.git/custom_hooks.tar"},
      {"/backups", "X.GIT", "/backups/X.GIT.bundle", "/backups/X.GIT/custom_hooks.tar"},
      {"", "@hashed/ab/cd/abcd.git", "@hashed/ab/cd/abcd.bundle", "@hashed/ab/cd/abcd/custom_hooks.tar"},
      {"b", "a//./c/../d.git", "b/a/d.bundle", "b/a/d/custom_hooks.tar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto p = PathsFor(c.root, c.relative);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->bundle, c.bundle);
    EXPECT_EQ(p->custom_hooks, c.hooks);
  }
}

// Looking at the first component is not enough: "a/../../b.git" starts inside the tree, returns to
// the root at the first ".." and is above it at the second. "." stays inside but names the root
// itself, which leaves no name for a bundle. The message quotes the path as it was given, not as
// it was resolved.
TEST(PathsForTest, RefusesPathsThatLeaveTheTree) {
  for (const char* relative : {"../../etc/passwd", "/etc/passwd", "", ".", "a/../..", "a/../../b.git", ".."}) {
    SCOPED_TRACE(relative);
    auto p = PathsFor("/backups", relative);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "relative path leaves the backup directory: \"" + std::string(relative) + "\"");
  }
}

// The storage service reads a name up to its first NUL: "group/alpha.git\0/../beta.git" would be alpha there
// and beta here.
TEST(PathsForTest, RefusesControlCharacters) {
  // `relative` is a `std::string` built with a length so that the NUL survives: 15 bytes of
  // "group/alpha.git", the NUL and 12 bytes of "/../beta.git" make 28. Built from the literal
  // alone it would end after 15 bytes and be a valid path.
  struct Case {
    std::string relative;
    std::string quoted;
  } cases[] = {
      {std::string("group/alpha.git\0/../beta.git", 28), R"("group/alpha.git\x00/../beta.git")"},
      {"group/alpha\n.git", R"("group/alpha\n.git")"},
      {"group/\x1b[31malpha.git", R"("group/\x1b[31malpha.git")"},
      {"group/alpha\x7f.git", R"("group/alpha\x7f.git")"},
  };
  for (const Case& c : cases) {
    // Traces the quoted form because the raw one would put a NUL or a terminal escape into the
    // test output.
    SCOPED_TRACE(c.quoted);
    auto p = PathsFor("/backups", c.relative);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "relative path has a control character: " + c.quoted);
  }
  // The bytes of "ü" and "ï" in UTF-8 are 0x80 or higher, which is negative in a signed `char`. A
  // check that compared them with 0x20 without a cast would take them for control characters and
  // refuse the name.
  EXPECT_TRUE(PathsFor("/backups", "group/ünïcode project.git"));
}

// A storage with one repository of a few commits, a tag and custom hooks, all made by `git`.
class BackupTest : public ::testing::Test {
 protected:
  // The live repository lies at the storage root joined with the relative path set in `repo_`, so
  // the tests can inspect on disk what the server serves. The two must change together, as must
  // the token given to the fake and the one in `server_`.
  void SetUp() override {
    storage_ = dir_.Join("storage");
    // Only named here, not created: the skip test relies on its absence to show that nothing was
    // written.
    backups_ = dir_.Join("backups");
    fs::create_directories(storage_);
    // The working copy in "work" stays after this call. Later tests commit there and push to
    // `origin`, which moves the live repository past its backup.
    testsupport::GitRepo::MakeBareWithHistory(storage_ + "/group/project.git", dir_.Join("work"), 5);
    fs::create_directories(storage_ + "/group/project.git/custom_hooks/pre-receive.d");
    testsupport::WriteFile(storage_ + "/group/project.git/custom_hooks/pre-receive.d/check", "#!/bin/sh\nexit 0\n");
    fake_ = std::make_unique<FakeStorageServer>(FakeStorageServer::Options{.token = "backup token", .storage_root = storage_});
    fake_->RegisterRepositoryService();
    fake_->ServeUnix(dir_.Join("storage.socket"));
    server_ = ServerInfo{.address = fake_->address(), .token = "backup token"};
    repo_.set_storage_name("default");
    repo_.set_relative_path("group/project.git");
  }

  // One line per reference with the object ID it points to, so equal text means the same names on
  // the same objects. The exit status is not looked at: a repository git can't open gives the same
  // empty text as one without references, so a caller that compares two results should know that
  // the first is not empty.
  std::string Refs(const std::string& path) {
    return testsupport::RunProgram({"git", "-C", path, "for-each-ref"}).out;
  }

  // Members are destroyed in reverse order: the pool goes before the server it talks to, and the
  // directory goes last because the socket and the repositories lie in it. Keep new members that
  // use files or connections below the ones they depend on.
  testsupport::TempDir dir_;
  std::string storage_;
  std::string backups_;
  std::unique_ptr<FakeStorageServer> fake_;
  ServerInfo server_;
  tavrin::Repository repo_;
  client::Pool pool_;
};

TEST_F(BackupTest, RoundTripRestoresAnIdenticalRepository) {
  const std::string live = storage_ + "/group/project.git";
  const std::string refs = Refs(live);
  ASSERT_FALSE(refs.empty());
  Filesystem backups(backups_, pool_);
  ASSERT_TRUE(backups.BackupRepository(Ctx(), server_, repo_));
  // Run inside the live repository because `git bundle verify` needs one in which to look up a
  // bundle's prerequisites.
  EXPECT_EQ(testsupport::RunProgram({"git", "bundle", "verify", backups_ + "/group/project.bundle"}, {}, {}, live).status, 0);
  EXPECT_TRUE(fs::is_regular_file(backups_ + "/group/project/custom_hooks.tar"));

  // Drops the whole storage tree, so what the restore brings back can only come from the backup
  // files.
  fs::remove_all(storage_);
  fs::create_directories(storage_);
  auto restored = backups.RestoreRepository(Ctx(), server_, repo_, false);
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(Refs(live), refs);
  // Matching references say only where history begins; `fsck` walks the objects behind them and
  // finds missing or damaged ones.
  EXPECT_EQ(testsupport::RunProgram({"git", "-C", live, "fsck", "--strict"}).status, 0);
  EXPECT_EQ(testsupport::ReadFile(live + "/custom_hooks/pre-receive.d/check"), "#!/bin/sh\nexit 0\n");
  // No temporary file is left beside the backup.
  for (const auto& e : fs::recursive_directory_iterator(backups_)) {
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(BackupTest, RepositoriesWithoutBranchesOrMissingAreSkipped) {
  // A valid repository whose HEAD names a branch that has no commit yet, so it has no branches,
  // unlike "missing.git", which isn't there at all.
  ASSERT_EQ(testsupport::RunProgram({"git", "init", "-q", "--bare", storage_ + "/empty.git"}).status, 0);
  Filesystem backups(backups_, pool_);
  for (const char* relative : {"empty.git", "missing.git"}) {
    SCOPED_TRACE(relative);
    tavrin::Repository repo;
    repo.set_storage_name("default");
    repo.set_relative_path(relative);
    auto r = backups.BackupRepository(Ctx(), server_, repo);
    ASSERT_FALSE(r);
    // `SameAs` asks for the bare error without a prefix, while the restore tests use `Is`, which
    // also looks through wrapping.
    EXPECT_TRUE(r.error().SameAs(ErrSkipped()));
  }
  // Even the root directory is absent: the question about branches has to be answered before any
  // directory is made.
  EXPECT_FALSE(fs::exists(backups_));
}

// The storage service answers whether a repository has branches from its files: packed ones count too.
TEST_F(BackupTest, RepositoryWithOnlyPackedBranchesIsBackedUp) {
  const std::string live = storage_ + "/group/project.git";
  // Moves the branches into the single `packed-refs` file and prunes their loose files. The
  // assertion below makes sure `refs/heads` is really empty, or the test would pass on loose
  // branches alone.
  ASSERT_EQ(testsupport::RunProgram({"git", "-C", live, "pack-refs", "--all", "--prune"}).status, 0);
  ASSERT_TRUE(fs::is_empty(live + "/refs/heads"));
  Filesystem backups(backups_, pool_);
  auto r = backups.BackupRepository(Ctx(), server_, repo_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(testsupport::RunProgram({"git", "bundle", "verify", backups_ + "/group/project.bundle"}, {}, {}, live).status, 0);
}

TEST_F(BackupTest, FailedStreamKeepsThePreviousBackup) {
  Filesystem backups(backups_, pool_);
  ASSERT_TRUE(backups.BackupRepository(Ctx(), server_, repo_));
  const std::string bundle = backups_ + "/group/project.bundle";
  const std::string before = testsupport::ReadFile(bundle);
  ASSERT_FALSE(before.empty());

  // Moves the live repository on, so a second bundle would differ from the first. Without the new
  // commit, equal bytes at the end would not tell a kept file from a replaced one.
  testsupport::GitRepo::Commit(dir_.Join("work"), "one more");
  testsupport::RunProgram({"git", "-C", dir_.Join("work"), "push", "-q", "origin", "main"});
  fake_->SetBundleFailAfter(0);
  auto r = backups.BackupRepository(Ctx(), server_, repo_);
  ASSERT_FALSE(r);
  // The error names the final path, not the temporary file that was being written.
  EXPECT_TRUE(r.error().Text().starts_with("backup: write bundle: write file \"" + bundle + "\": ")) << r.error().Text();
  EXPECT_NE(r.error().Text().find("stream broken by the test"), std::string::npos) << r.error().Text();
  EXPECT_EQ(testsupport::ReadFile(bundle), before);
  for (const auto& e : fs::recursive_directory_iterator(backups_)) {
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// The custom hooks are fetched while the bundle streams; when the bundle fails, the archive of the previous
// backup stays, whether the hooks changed or went away since.
TEST_F(BackupTest, FailedBundleKeepsThePreviousCustomHooksArchive) {
  const std::string hooks = storage_ + "/group/project.git/custom_hooks";
  const std::string archive = backups_ + "/group/project/custom_hooks.tar";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"hooks changed", [&] { testsupport::WriteFile(hooks + "/pre-receive.d/check", "#!/bin/sh\nexit 1\n"); }},
      {"hooks removed", [&] { fs::remove_all(hooks); }},
  };
  // Both cases run on the same repository and backup tree, so each round first puts the original
  // hook back. The first case leaves a changed script, which would otherwise be the starting point
  // of the second.
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    fs::create_directories(hooks + "/pre-receive.d");
    testsupport::WriteFile(hooks + "/pre-receive.d/check", "#!/bin/sh\nexit 0\n");
    Filesystem backups(backups_, pool_);
    ASSERT_TRUE(backups.BackupRepository(Ctx(), server_, repo_));
    const std::string before = testsupport::ReadFile(archive);
    ASSERT_FALSE(before.empty());

    change();
    // The fault lasts for one bundle stream: the backup further down succeeds without switching it
    // off.
    fake_->SetBundleFailAfter(0);
    auto r = backups.BackupRepository(Ctx(), server_, repo_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("backup: write bundle: ")) << r.error().Text();
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(testsupport::ReadFile(archive), before);
    for (const auto& e : fs::recursive_directory_iterator(backups_)) {
      EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
    }

    // Once the bundle goes through again, the archive follows the hooks.
    ASSERT_TRUE(backups.BackupRepository(Ctx(), server_, repo_));
    // With changed hooks the new archive must differ from the old one. With the hooks gone their
    // stream has no bytes, and the old archive must be removed so that a later restore doesn't
    // bring deleted hooks back.
    if (fs::exists(hooks)) {
      EXPECT_NE(testsupport::ReadFile(archive), before);
    } else {
      EXPECT_FALSE(fs::exists(archive));
    }
  }
}

TEST_F(BackupTest, MissingBundleLeavesTheRepositoryAlone) {
  const std::string live = storage_ + "/group/project.git";
  const std::string refs = Refs(live);
  Filesystem backups(backups_, pool_);
  auto r = backups.RestoreRepository(Ctx(), server_, repo_, false);
  ASSERT_FALSE(r);
  // The result carries the "restore: " prefix and the path, so only `Is` finds the skip error
  // inside it.
  EXPECT_TRUE(base::Is(r.error(), ErrSkipped()));
  EXPECT_EQ(r.error().Text(),
            "restore: repository skipped: bundle does not exist: \"" + backups_ + "/group/project.bundle\"");
  EXPECT_EQ(Refs(live), refs);
  for (const auto& call : fake_->Calls()) EXPECT_NE(call.method, "/tavrin.RepositoryService/RemoveRepository");
}

// Bundles the storage service would refuse only once the repository is gone: each is refused before any
// call, with the reason, and the live repository stays as it was.
TEST_F(BackupTest, BadBundleLeavesTheRepositoryUntouched) {
  const std::string live = storage_ + "/group/project.git";
  const std::string refs = Refs(live);
  const std::string path = backups_ + "/group/project.bundle";
  Filesystem backups(backups_, pool_);
  ASSERT_TRUE(backups.BackupRepository(Ctx(), server_, repo_));
  const std::string good = testsupport::ReadFile(path);
  // The header ends with an empty line and the pack follows at once. `blank` is the newline that
  // ends the last reference, `blank + 1` the empty line and `blank + 2` the "P" of "PACK". A cut
  // at `blank - 5` therefore falls inside the last reference line, and `substr(blank + 1)` keeps
  // the empty line and the pack but no references.
  const size_t blank = good.find("\n\nPACK");
  ASSERT_NE(blank, std::string::npos);
  const size_t pack = blank + 2;
  const size_t middle = pack + (good.size() - pack) / 2;
  const size_t second_line = good.find('\n') + 1;
  // The first reference line without its newline: 40 hexadecimal digits, a space and the name. The
  // header cases below are built from it.
  const std::string first_ref = good.substr(second_line, good.find('\n', second_line) - second_line);

  // Returns a copy with one byte replaced, so damage from one case doesn't carry over into the
  // next.
  auto changed = [&](size_t at, char to) {
    std::string b = good;
    b[at] = to;
    return b;
  };
  // Filled from a generator with a fixed start, so each run sees the same bytes. The top byte of
  // each state is used because the low bits of such a generator repeat after a few steps.
  std::string noise(100000, '\0');
  uint32_t x = 99;
  for (char& c : noise) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  // A pack ends with a checksum over everything before it, so a cut, a changed byte and appended
  // bytes all fail in the same way. The header is checked first and has its own messages: four
  // bytes of signature, four of version and four of object count, big-endian. Thus `pack + 7` is
  // the low byte of the version and `pack + 11` that of the count, and a cut at `pack + 8` leaves
  // the signature and version without the count.
  const std::string kChecksum = "pack: checksum does not match its content (truncated or corrupted)";
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;  // empty: any reason saying it is no git bundle
  } cases[] = {
      {"empty", "", "empty file"},
      {"random bytes", noise, ""},
      {"text", "not a bundle at all\n", ""},
      {"cut in the signature", good.substr(0, 10), R"(not a git bundle: it begins with "# v2 git b")"},
      {"cut in the references", good.substr(0, blank - 5), "bundle header: truncated before the blank line that ends it"},
      {"cut after the header", good.substr(0, pack), "pack: truncated after 0 bytes"},
      {"cut in the pack header", good.substr(0, pack + 8), "pack: truncated after 8 bytes"},
      {"cut in the middle", good.substr(0, middle), kChecksum},
      {"last byte missing", good.substr(0, good.size() - 1), kChecksum},
      {"byte changed in an object", changed(middle, static_cast<char>(good[middle] ^ 0x40)), kChecksum},
      {"byte changed in the checksum", changed(good.size() - 1, static_cast<char>(good.back() ^ 1)), kChecksum},
      {"object count changed", changed(pack + 11, static_cast<char>(good[pack + 11] + 1)), kChecksum},
      {"bytes after the pack", good + "trailing", kChecksum},
      {"pack version 4", changed(pack + 7, 4), "pack: unsupported version 4"},
      {"no pack signature", changed(pack, 'K'), R"(pack: no pack signature, got "KACK")"},
      {"unknown version", "# v4 git bundle\n" + good.substr(second_line),
       R"(not a git bundle: it begins with "# v4 git bundle")"},
      {"unknown capability", "# v3 git bundle\n@sparse\n" + good.substr(second_line),
       R"(bundle header: unknown capability "sparse")"},
      {"capability in a v2 bundle", "# v2 git bundle\n@object-format=sha1\n" + good.substr(second_line),
       R"(bundle header: invalid line "@object-format=sha1")"},
      {"object ID not hexadecimal", changed(second_line, 'g'),
       "bundle header: invalid line \"g" + first_ref.substr(1) + "\""},
      {"reference without a name", "# v2 git bundle\n" + first_ref.substr(0, 40) + "\n" + good.substr(second_line),
       "bundle header: invalid line \"" + first_ref.substr(0, 40) + "\""},
      {"no references", "# v2 git bundle\n" + good.substr(blank + 1), "bundle lists no references"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(path, c.bytes);
    // A damaged bundle must not pass for a missing one: with `always_create` that would replace
    // the live repository with an empty one.
    for (bool always_create : {false, true}) {
      auto r = backups.RestoreRepository(Ctx(), server_, repo_, always_create);
      ASSERT_FALSE(r);
      const std::string prefix = "restore: restore bundle: \"" + path + "\": ";
      if (c.reason.empty()) {
        EXPECT_TRUE(r.error().Text().starts_with(prefix + "not a git bundle: it begins with \"")) << r.error().Text();
      } else {
        EXPECT_EQ(r.error().Text(), prefix + c.reason);
      }
      // A caller that passes over skipped repositories must still see a damaged backup as a
      // failure.
      EXPECT_FALSE(base::Is(r.error(), ErrSkipped()));
    }
    EXPECT_EQ(Refs(live), refs);
  }
  // Equal references could also come from a repository that was removed and built again; the
  // recorded calls rule that out. This has to run before the good restore below, which does
  // replace the repository.
  for (const auto& call : fake_->Calls()) {
    EXPECT_NE(call.method, "/tavrin.RepositoryService/RemoveRepository");
    EXPECT_NE(call.method, "/tavrin.RepositoryService/CreateRepository");
  }
  EXPECT_EQ(testsupport::RunProgram({"git", "-C", live, "fsck", "--strict"}).status, 0);

  // The bundle as it was written still restores.
  testsupport::WriteFile(path, good);
  // Puts the live repository ahead of the bundle, so the restore has something to undo. Otherwise
  // the references would match even if it did nothing.
  testsupport::GitRepo::Commit(dir_.Join("work"), "later");
  ASSERT_EQ(testsupport::RunProgram({"git", "-C", dir_.Join("work"), "push", "-q", "origin", "main"}).status, 0);
  ASSERT_NE(Refs(live), refs);
  auto r = backups.RestoreRepository(Ctx(), server_, repo_, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Refs(live), refs);
}

// Every form git writes passes the check: the two header versions and both object formats.
TEST(CheckBundleTest, AcceptsTheBundlesGitWrites) {
  testsupport::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> init;
    std::vector<std::string> bundle;
  } cases[] = {
      {"v2", {}, {}},
      {"v3", {}, {"--version=3"}},
      {"sha256", {"--object-format=sha256"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = dir.Join(c.name);
    std::vector<std::string> init = {"git", "init", "-q"};
    init.insert(init.end(), c.init.begin(), c.init.end());
    init.push_back(work);
    ASSERT_EQ(testsupport::RunProgram(init).status, 0);
    testsupport::GitRepo::Commit(work, "first");
    // An annotated tag is an object of its own, so the bundle lists a reference that doesn't point
    // straight at a commit. The commit after it gives HEAD a parent, which the incremental bundle
    // below needs.
    testsupport::GitRepo::Run(work, {"tag", "-a", "-m", "release", "v1"});
    testsupport::GitRepo::Commit(work, "second");
    std::vector<std::string> create = {"git", "-C", work, "bundle", "create", "-q"};
    create.insert(create.end(), c.bundle.begin(), c.bundle.end());
    // The options must come before the file name; git reads what follows the name as the revisions
    // to pack.
    create.insert(create.end(), {work + ".bundle", "--all"});
    ASSERT_EQ(testsupport::RunProgram(create).status, 0);
    const std::string bytes = testsupport::ReadFile(work + ".bundle");
    // The SHA-256 case asks for no version and still gets v3: the object format is stated in a
    // capability line, which a v2 header cannot hold.
    EXPECT_TRUE(bytes.starts_with(c.name == "v2" ? "# v2 git bundle\n" : "# v3 git bundle\n")) << bytes.substr(0, 40);

    base::ScopedFd fd(::open((work + ".bundle").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto checked = CheckBundle(fd.Get());
    EXPECT_TRUE(checked) << checked.error().Text();
    // The check leaves the descriptor where it was, for the upload that follows.
    EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 0);

    // A prerequisite line with its comment: an incremental bundle is well formed too.
    const std::string incremental = work + "-incremental.bundle";
    // The range leaves out the first commit, so git records it as a prerequisite, on a line that
    // starts with "-". The assertion below confirms that such a line is there before the check is
    // tried on it.
    ASSERT_EQ(testsupport::RunProgram({"git", "-C", work, "bundle", "create", "-q", incremental, "HEAD~1..HEAD"})
                  .status,
              0);
    ASSERT_NE(testsupport::ReadFile(incremental).find("\n-"), std::string::npos);
    base::ScopedFd inc(::open(incremental.c_str(), O_RDONLY | O_CLOEXEC));
    auto inc_checked = CheckBundle(inc.Get());
    EXPECT_TRUE(inc_checked) << inc_checked.error().Text();
  }
}

// No backup runs here: the archive is made by hand and no bundle is put beside it, so the tree has
// hooks but no history.
TEST_F(BackupTest, MissingBundleWithAlwaysCreateMakesAnEmptyRepositoryWithItsHooks) {
  fs::create_directories(backups_ + "/group/project");
  // `-C` makes the entry names start at "custom_hooks" instead of carrying the path of the storage
  // directory.
  ASSERT_EQ(testsupport::RunProgram({"tar", "-C", storage_ + "/group/project.git", "-cf",
                                     backups_ + "/group/project/custom_hooks.tar", "custom_hooks"})
                .status,
            0);
  const std::string live = storage_ + "/group/project.git";
  // Removed so that the script found at the end must come from the archive.
  fs::remove_all(live + "/custom_hooks");
  Filesystem backups(backups_, pool_);
  auto r = backups.RestoreRepository(Ctx(), server_, repo_, true);
  ASSERT_TRUE(r) << r.error().Text();
  // Empty text alone could also mean that there is no repository; the hook file checked next lies
  // inside it and shows that it was created.
  EXPECT_EQ(Refs(live), "");
  EXPECT_TRUE(fs::is_regular_file(live + "/custom_hooks/pre-receive.d/check"));
}

TEST_F(BackupTest, EmptyCustomHooksStreamLeavesNoArchive) {
  Filesystem backups(backups_, pool_);
  ASSERT_TRUE(backups.BackupRepository(Ctx(), server_, repo_));
  const std::string archive = backups_ + "/group/project/custom_hooks.tar";
  ASSERT_TRUE(fs::exists(archive));
  fs::remove_all(storage_ + "/group/project.git/custom_hooks");
  ASSERT_TRUE(backups.BackupRepository(Ctx(), server_, repo_));
  EXPECT_FALSE(fs::exists(archive));
  // Only the archive goes; its directory stays even when nothing is left in it.
  EXPECT_TRUE(fs::is_directory(backups_ + "/group/project"));
  for (const auto& e : fs::recursive_directory_iterator(backups_)) {
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// A killed backup leaves its temporary files beside the target; the next backup of the same repository
// removes them, but not those of a backup that is still writing, nor files of other names.
TEST_F(BackupTest, NextBackupRemovesStaleTemporaryFiles) {
  Filesystem backups(backups_, pool_);
  ASSERT_TRUE(backups.BackupRepository(Ctx(), server_, repo_));
  const std::string group = backups_ + "/group";
  // Leftovers of both targets, the bundle and the archive, which lie in different directories.
  // Each has the target's name, ".tmp-" and exactly eight hexadecimal digits.
  const std::vector<std::string> stale = {group + "/project.bundle.tmp-0123abcd", group + "/project.bundle.tmp-ffffffff",
                                          group + "/project/custom_hooks.tar.tmp-00000000"};
  // Each name misses the pattern in one way: letters that are not hexadecimal, nine digits instead
  // of eight, no digits, or a different target. Matching on the prefix alone would delete some of
  // them.
  const std::vector<std::string> kept = {
      group + "/project.bundle.tmp-held0000",  // not the eight hexadecimal digits of a temporary file
      group + "/project.bundle.tmp-0123abcd0",  group + "/other.bundle.tmp-0123abcd",
      group + "/project.bundle.tmp-",           group + "/project/other.tar.tmp-00000000",
  };
  for (const std::string& f : stale) testsupport::WriteFile(f, "partial bundle");
  for (const std::string& f : kept) testsupport::WriteFile(f, "someone else's");
  // One that a backup running beside this one still writes: it holds the lock on it.
  const std::string running = group + "/project.bundle.tmp-89abcdef";
  testsupport::WriteFile(running, "being written");
  // A `flock` lock belongs to the open file, not to the process, so it also blocks another
  // descriptor opened by the same process. That lets this test stand in for a second backup
  // without starting one.
  base::ScopedFd held(::open(running.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);

  auto sink = std::make_shared<pillar::log::TestSink>();
  auto r = backups.BackupRepository(Ctx(), server_, repo_, pillar::log::NewTestLogger(sink));
  ASSERT_TRUE(r) << r.error().Text();
  for (const std::string& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  for (const std::string& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(running));
  // One line for the whole run, not one per file: two bundle leftovers and one archive leftover
  // make three. The locked file and the kept ones are not counted.
  EXPECT_EQ(sink->Lines(), std::vector<std::string>{R"({"level":"info","msg":"removed stale temporary files","count":3})"});

  // Nothing stale: nothing logged.
  held.Reset();
  fs::remove(running);
  auto quiet = std::make_shared<pillar::log::TestSink>();
  ASSERT_TRUE(backups.BackupRepository(Ctx(), server_, repo_, pillar::log::NewTestLogger(quiet)));
  EXPECT_EQ(quiet->Lines(), std::vector<std::string>{});
}

TEST_F(BackupTest, BundleTravelsInPiecesWithTheRepositoryFirst) {
  Filesystem backups(backups_, pool_);
  ASSERT_TRUE(backups.BackupRepository(Ctx(), server_, repo_));
  // A bundle of 100,000 bytes: the server checks only that it is a bundle git can clone.
  fs::remove_all(storage_ + "/group/project.git");
  auto r = backups.RestoreRepository(Ctx(), server_, repo_, false);
  ASSERT_TRUE(r) << r.error().Text();
  for (const auto& call : fake_->Calls()) {
    if (call.method != "/tavrin.RepositoryService/CreateRepositoryFromBundle") continue;
    ASSERT_FALSE(call.data_pieces.empty());
    // An upper bound, since the last piece is usually shorter: 70,000 bytes could travel as
    // 32,768, 32,768 and 4,464.
    for (size_t n : call.data_pieces) EXPECT_LE(n, 32768u);
  }
}

TEST_F(BackupTest, WrongTokenAndEmptyAddressFail) {
  Filesystem backups(backups_, pool_);
  auto bad = backups.BackupRepository(Ctx(), ServerInfo{.address = fake_->address(), .token = "wrong"}, repo_);
  ASSERT_FALSE(bad);
  // The server's status code must survive the wrapping on its way up, so that a caller can tell a
  // refused token from other failures without reading the text.
  EXPECT_EQ(bad.error().Code(), base::StatusCode::kPermissionDenied) << bad.error().Text();
  auto empty = backups.BackupRepository(Ctx(), ServerInfo{}, repo_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "backup: isEmpty: address is empty");
}

}  // namespace
}  // namespace repository_tools::backup
