#include "repository-tools/internal/backup/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "repository-service.pb.h"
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

base::Context Ctx() { return base::WithTimeout(base::Context::Background(), 120s).first; }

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

TEST(PathsForTest, RefusesPathsThatLeaveTheTree) {
  for (const char* relative : {"../../etc/passwd", "/etc/passwd", "", ".", "a/../..", "a/../../b.git", ".."}) {
    SCOPED_TRACE(relative);
    auto p = PathsFor("/backups", relative);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "relative path leaves the backup directory: \"" + std::string(relative) + "\"");
  }
}

// A storage with one repository of a few commits, a tag and custom hooks, all made by `git`.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = dir_.Join("storage");
    backups_ = dir_.Join("backups");
    fs::create_directories(storage_);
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

  std::string Refs(const std::string& path) {
    return testsupport::RunProgram({"git", "-C", path, "for-each-ref"}).out;
  }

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
  EXPECT_EQ(testsupport::RunProgram({"git", "bundle", "verify", backups_ + "/group/project.bundle"}, {}, {}, live).status, 0);
  EXPECT_TRUE(fs::is_regular_file(backups_ + "/group/project/custom_hooks.tar"));

  fs::remove_all(storage_);
  fs::create_directories(storage_);
  auto restored = backups.RestoreRepository(Ctx(), server_, repo_, false);
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(Refs(live), refs);
  EXPECT_EQ(testsupport::RunProgram({"git", "-C", live, "fsck", "--strict"}).status, 0);
  EXPECT_EQ(testsupport::ReadFile(live + "/custom_hooks/pre-receive.d/check"), "#!/bin/sh\nexit 0\n");
  // No temporary file is left beside the backup.
  for (const auto& e : fs::recursive_directory_iterator(backups_)) {
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(BackupTest, RepositoriesWithoutBranchesOrMissingAreSkipped) {
  ASSERT_EQ(testsupport::RunProgram({"git", "init", "-q", "--bare", storage_ + "/empty.git"}).status, 0);
  Filesystem backups(backups_, pool_);
  for (const char* relative : {"empty.git", "missing.git"}) {
    SCOPED_TRACE(relative);
    tavrin::Repository repo;
    repo.set_storage_name("default");
    repo.set_relative_path(relative);
    auto r = backups.BackupRepository(Ctx(), server_, repo);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrSkipped()));
  }
  EXPECT_FALSE(fs::exists(backups_));
}

// The storage service answers whether a repository has branches from its files: packed ones count too.
TEST_F(BackupTest, RepositoryWithOnlyPackedBranchesIsBackedUp) {
  const std::string live = storage_ + "/group/project.git";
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

  testsupport::GitRepo::Commit(dir_.Join("work"), "one more");
  testsupport::RunProgram({"git", "-C", dir_.Join("work"), "push", "-q", "origin", "main"});
  fake_->SetBundleFailAfter(0);
  auto r = backups.BackupRepository(Ctx(), server_, repo_);
  ASSERT_FALSE(r);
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
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    fs::create_directories(hooks + "/pre-receive.d");
    testsupport::WriteFile(hooks + "/pre-receive.d/check", "#!/bin/sh\nexit 0\n");
    Filesystem backups(backups_, pool_);
    ASSERT_TRUE(backups.BackupRepository(Ctx(), server_, repo_));
    const std::string before = testsupport::ReadFile(archive);
    ASSERT_FALSE(before.empty());

    change();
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
  EXPECT_TRUE(base::Is(r.error(), ErrSkipped()));
  EXPECT_EQ(r.error().Text(),
            "restore: repository skipped: bundle does not exist: \"" + backups_ + "/group/project.bundle\"");
  EXPECT_EQ(Refs(live), refs);
  for (const auto& call : fake_->Calls()) EXPECT_NE(call.method, "/tavrin.RepositoryService/RemoveRepository");
}

TEST_F(BackupTest, MissingBundleWithAlwaysCreateMakesAnEmptyRepositoryWithItsHooks) {
  fs::create_directories(backups_ + "/group/project");
  ASSERT_EQ(testsupport::RunProgram({"tar", "-C", storage_ + "/group/project.git", "-cf",
                                     backups_ + "/group/project/custom_hooks.tar", "custom_hooks"})
                .status,
            0);
  const std::string live = storage_ + "/group/project.git";
  fs::remove_all(live + "/custom_hooks");
  Filesystem backups(backups_, pool_);
  auto r = backups.RestoreRepository(Ctx(), server_, repo_, true);
  ASSERT_TRUE(r) << r.error().Text();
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
  EXPECT_TRUE(fs::is_directory(backups_ + "/group/project"));
  for (const auto& e : fs::recursive_directory_iterator(backups_)) {
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
  }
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
    for (size_t n : call.data_pieces) EXPECT_LE(n, 32768u);
  }
}

TEST_F(BackupTest, WrongTokenAndEmptyAddressFail) {
  Filesystem backups(backups_, pool_);
  auto bad = backups.BackupRepository(Ctx(), ServerInfo{.address = fake_->address(), .token = "wrong"}, repo_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), base::StatusCode::kPermissionDenied) << bad.error().Text();
  auto empty = backups.BackupRepository(Ctx(), ServerInfo{}, repo_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "backup: isEmpty: address is empty");
}

}  // namespace
}  // namespace repository_tools::backup
