/*
 * Tests configuration validation against real directories, hook files and a trial socket. The
 * fixture builds a configuration that passes, and each test then breaks or varies it, either on a
 * copy or on the fixture's own object when the partly completed result matters. Environment
 * variables, the logger's output and the list of extra checks belong to the whole process, so
 * tests that change them put them back.
 */
#include "repository-tools/internal/tavrin/config/validate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "pillar/log/sinks.h"
#include "pillar/log/standard_logger.h"
#include "pillar/log/text_encoder.h"
#include "tests/support/temp_dir.h"

namespace repository_tools::tavrin::config {
namespace {

using namespace std::chrono_literals;

// A configuration that passes every step, over real directories in a temporary directory.
class ValidateTest : public testing::Test {
 protected:
  // Fixing the git binary through the environment keeps the results independent of the machine's
  // PATH. The hook switch is cleared so that a value inherited from the caller cannot skip the
  // hook check.
  void SetUp() override {
    ::setenv("TAVRIN_TESTING_GIT_BINARY", "/usr/bin/git", 1);
    ::unsetenv("TAVRIN_TESTING_NO_GIT_HOOKS");
    // "repos" and "repos2" share a text prefix on purpose, so each passing run also shows that
    // sibling directories are not taken for nested ones.
    for (const char* d : {"repos", "repos2", "shell", "ruby/git-hooks", "bin", "internal"}) {
      std::filesystem::create_directories(dir_.Join(d));
    }
    for (const char* hook : {"pre-receive", "post-receive", "update"}) {
      std::string path = dir_.Join(std::string("ruby/git-hooks/") + hook);
      // The hooks are never run; they need only exist and, through the chmod below, be executable.
      testsupport::WriteFile(path, "#!/bin/sh\n");
      ::chmod(path.c_str(), 0755);
    }
    // Validation only looks at whether this is set, so no socket has to exist there.
    cfg_.socket_path = dir_.Join("tavrin.socket");
    cfg_.storages = {{"default", dir_.Join("repos")}, {"second", dir_.Join("repos2")}};
    cfg_.varnel_shell.dir = dir_.Join("shell");
    cfg_.ruby.dir = dir_.Join("ruby");
    cfg_.bin_dir = dir_.Join("bin");
    cfg_.internal_socket_dir = dir_.Join("internal");
    // The duration is ten minutes in nanoseconds, and "default" has to match a storage name given
    // above.
    cfg_.daily_maintenance = {12, 0, {600'000'000'000}, {"default"}, false};
  }
  // The variable would otherwise stay set for later tests in the same process.
  void TearDown() override { ::unsetenv("TAVRIN_TESTING_GIT_BINARY"); }

  testsupport::TempDir dir_;
  Cfg cfg_;
};

TEST_F(ValidateTest, PassesAndCompletes) {
  // A relative path that need not exist: it should come back joined to the working directory.
  cfg_.ruby.rugged_git_config_search_path = "etc";
  cfg_.pack_objects_cache.enabled = true;
  ASSERT_TRUE(cfg_.Validate().has_value());
  EXPECT_EQ(cfg_.git.bin_path, "/usr/bin/git");
  EXPECT_EQ(cfg_.ruby.graceful_restart_timeout.Value(), 10min);
  // 200 * 1024 * 1024, the default for an unset value.
  EXPECT_EQ(cfg_.ruby.max_rss, 209715200);
  EXPECT_EQ(cfg_.ruby.restart_delay.Value(), 5min);
  EXPECT_EQ(cfg_.ruby.num_workers, 2);
  EXPECT_EQ(cfg_.ruby.rugged_git_config_search_path, std::filesystem::current_path().string() + "/etc");
  // No cache directory was configured, so it is derived from the first storage, "default".
  EXPECT_EQ(cfg_.pack_objects_cache.dir, dir_.Join("repos") + "/+tavrin/PackObjectsCache");
  EXPECT_EQ(cfg_.pack_objects_cache.max_age.Value(), 5min);
  // The trial socket is gone again.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("internal")));
}

// Each row breaks the valid configuration in one place and expects the error of the step that
// guards it. The earlier steps still pass, so the text also shows how far validation got.
TEST_F(ValidateTest, FailuresInStepOrder) {
  struct Case {
    std::string_view name;
    std::function<void(Cfg&)> change;
    std::string want;  // the whole text, or its beginning when it ends in "..."
  };
  // The row functions capture this string and the fixture by reference, so it must outlive the
  // loop below.
  std::string repos = dir_.Join("repos");
  const Case kCases[] = {
      {"only tls listener", [](Cfg& c) { c.socket_path.clear(); c.tls_listen_addr = "x:1"; },
       "invalid listener config: at least one of socket_path and listen_addr must be set"},
      {"no storages", [](Cfg& c) { c.storages.clear(); },
       "no storage configurations found. Are you using the right format?"},
      {"empty name", [&](Cfg& c) { c.storages[0].name.clear(); }, "empty storage name in {Name: Path:" + repos + "}"},
      {"empty path", [](Cfg& c) { c.storages[0].path.clear(); }, "empty storage path in {Name:default Path:}"},
      {"missing path", [&](Cfg& c) { c.storages[0].path = repos + "/nope"; },
       "storage {Name:default Path:" + repos + "/nope} path must exist: stat " + repos + "/nope: No such file..."},
      {"file path", [&](Cfg& c) { c.storages[1].path = dir_.Join("ruby/git-hooks/update"); }, "storage {Name:second..."},
      {"duplicate name", [](Cfg& c) { c.storages[1].name = "default"; }, "storage \"default\" is defined more than once"},
      {"nested", [&](Cfg& c) { std::filesystem::create_directories(repos + "/b"); c.storages[1].path = repos + "/b"; },
       "storage paths may not nest: \"second\" and \"default\""},
      {"config key with assignment", [](Cfg& c) { c.git.config = {{"core.x=y", "1"}}; },
       "invalid configuration key \"core.x=y\": key cannot contain assignment"},
      {"config key without section", [](Cfg& c) { c.git.config = {{"core", ""}}; },
       "invalid configuration key \"core\": key must contain at least one section"},
      {"config key dot", [](Cfg& c) { c.git.config = {{".core.x", "1"}}; },
       "invalid configuration key \".core.x\": key must not start or end with a dot"},
      {"config empty value", [](Cfg& c) { c.git.config = {{"core.autocrlf", ""}}; }, "invalid configuration value: \"\""},
      {"no shell dir", [](Cfg& c) { c.varnel_shell.dir.clear(); }, "varnel-shell.dir is not set"},
      {"no ruby dir", [](Cfg& c) { c.ruby.dir.clear(); }, "tavrin-ruby.dir is not set"},
      {"bin dir is a file", [&](Cfg& c) { c.bin_dir = dir_.Join("ruby/git-hooks/update"); },
       "not a directory: \"" + dir_.Join("ruby/git-hooks/update") + "\""},
      {"socket dir missing", [&](Cfg& c) { c.internal_socket_dir = dir_.Join("none"); }, "InternalSocketDir: stat ..."},
      {"socket dir is a file", [&](Cfg& c) { c.internal_socket_dir = dir_.Join("ruby/git-hooks/update"); },
       "InternalSocketDir " + dir_.Join("ruby/git-hooks/update") + " is not a directory"},
      {"socket path too long", [&](Cfg& c) {
         // The name alone has 100 characters; "/test-" and ".sock" add 11, which already exceeds
         // the 108 bytes Linux gives a socket path. As a directory name it is still valid.
         c.internal_socket_dir = dir_.Join(std::string(100, 'x'));
         // The directory has to exist, or the stat check would fail before the trial socket is
         // tried.
         std::filesystem::create_directories(c.internal_socket_dir);
       }, "socket could not be created in " + dir_.Join(std::string(100, 'x')) + ": ..."},
      {"unknown maintenance storage", [](Cfg& c) { c.daily_maintenance.storages = {"default", "x"}; },
       "daily maintenance specified storage \"x\" does not exist in configuration"},
      {"hour", [](Cfg& c) { c.daily_maintenance.hour = 24; },
       "daily maintenance specified hour '24' outside range (0-23)"},
      {"minute", [](Cfg& c) { c.daily_maintenance.minute = 60; },
       "daily maintenance specified minute '60' outside range (0-59)"},
      {"duration", [](Cfg& c) { c.daily_maintenance.duration.ns = (24h + 1s).count() * 1'000'000'000; },
       "daily maintenance specified duration 24h0m1s must be less than 24 hours"},
      {"negative duration", [](Cfg& c) { c.daily_maintenance.duration.ns = -60'000'000'000; },
       "daily maintenance specified duration -1m0s must not be negative"},
      {"cgroups mountpoint", [](Cfg& c) { c.cgroups.count = 1; }, "cgroups mountpoint cannot be empty"},
      {"cgroups root", [](Cfg& c) { c.cgroups = {.count = 1, .mountpoint = "/sys"}; },
       "cgroups hierarchy root cannot be empty"},
      {"cgroups cpu", [](Cfg& c) { c.cgroups = {1, "/sys", "t", {true, 0}, {}}; },
       "cgroups CPU shares has to be greater than zero"},
      {"cgroups memory", [](Cfg& c) { c.cgroups = {1, "/sys", "t", {}, {true, -2}}; },
       "cgroups memory limit has to be greater than zero or equal to -1"},
      {"cache max age", [](Cfg& c) { c.pack_objects_cache = {true, "/c", {-1}}; },
       "pack_objects_cache.max_age cannot be negative"},
      {"cache relative", [](Cfg& c) { c.pack_objects_cache = {true, "c", {}}; },
       "pack_objects_cache: storage directory must be absolute path"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Validation writes defaults into its object, so each row starts from a fresh copy.
    // Directories made by a row do remain on disk for the later ones.
    Cfg cfg = cfg_;
    c.change(cfg);
    base::Result<void> r = cfg.Validate();
    // An assertion returns from the test, so a row that wrongly passes ends the table, whereas a
    // wrong text below lets the next rows run.
    ASSERT_FALSE(r.has_value());
    // Drops the three dots and requires the error to begin with the rest: "InternalSocketDir: stat
    // ..." matches any text starting with "InternalSocketDir: stat ". This suits messages with
    // system text or random names in them.
    if (c.want.size() > 3 && c.want.ends_with("...")) {
      EXPECT_EQ(r.error().Text().rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

// Values just inside the limits, which must pass: two names for one path, a duration of exactly 24
// hours (86'400 seconds), one CPU share, a memory limit of -1, and zero limits when the cgroup
// count is zero.
TEST_F(ValidateTest, AcceptedEdges) {
  const std::function<void(Cfg&)> kChanges[] = {
      [](Cfg& c) { c.listen_addr = "localhost:1"; c.socket_path.clear(); },
      [](Cfg& c) { c.storages[1].path = c.storages[0].path; },
      [](Cfg& c) { c.daily_maintenance.duration.ns = 86'400'000'000'000; },
      [](Cfg& c) { c.daily_maintenance.disabled = true; },
      [](Cfg& c) { c.cgroups = {1, "/sys", "t", {true, 1}, {true, -1}}; },
      [](Cfg& c) { c.cgroups = {0, "", "", {true, 0}, {true, 0}}; },
      [](Cfg& c) { c.internal_socket_dir.clear(); },
  };
  for (const auto& change : kChanges) {
    Cfg cfg = cfg_;
    change(cfg);
    base::Result<void> r = cfg.Validate();
    // The message is evaluated only on failure, so error() is not called on a successful result.
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  }
}

TEST_F(ValidateTest, HooksAreCheckedTogether) {
  // Removing the directory takes the three scripts with it; the empty one made next leaves every
  // hook missing.
  std::filesystem::remove_all(dir_.Join("ruby/git-hooks"));
  std::filesystem::create_directories(dir_.Join("ruby/git-hooks"));
  // Runs on the fixture's own object, because the settings completed before the failure are
  // examined below.
  base::Result<void> r = cfg_.Validate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "No such file or directory, No such file or directory, No such file or directory");
  // The steps before the hooks completed their settings.
  EXPECT_EQ(cfg_.ruby.max_rss, 209715200);
  EXPECT_EQ(cfg_.git.bin_path, "/usr/bin/git");

  ::setenv("TAVRIN_TESTING_NO_GIT_HOOKS", "1", 1);
  // The same object is validated again, which shows that already completed settings are accepted
  // as input.
  EXPECT_TRUE(cfg_.Validate().has_value());
  ::unsetenv("TAVRIN_TESTING_NO_GIT_HOOKS");
}

// The storage step fails before the git, ruby and bin directory steps, so their settings must
// still be as SetUp left them.
TEST_F(ValidateTest, EarlyFailureLeavesLaterSettingsAlone) {
  cfg_.storages.clear();
  std::string bin_dir = cfg_.bin_dir;
  ASSERT_FALSE(cfg_.Validate().has_value());
  EXPECT_EQ(cfg_.git.bin_path, "");
  EXPECT_EQ(cfg_.ruby.max_rss, 0);
  EXPECT_EQ(cfg_.bin_dir, bin_dir);
}

TEST_F(ValidateTest, GitPathFromTheEnvironmentOrPath) {
  ::setenv("TAVRIN_TESTING_GIT_BINARY", "", 1);
  // An empty variable still counts as set, so PATH is not searched and the path stays empty.
  ASSERT_TRUE(cfg_.Validate().has_value());
  EXPECT_EQ(cfg_.git.bin_path, "");

  ::unsetenv("TAVRIN_TESTING_GIT_BINARY");
  auto sink = std::make_shared<pillar::log::TestSink>();
  pillar::log::StandardLogger().SetOutput(sink);
  // The copy still has an empty bin_path after the run above, so with the variable gone the search
  // of PATH is reached. A git executable must be on the test machine's PATH.
  Cfg cfg = cfg_;
  base::Result<void> r = cfg.SetGitPath();
  // Output is restored before the assertions, since a failing one returns at once and would leave
  // the logger writing to the test's sink.
  pillar::log::StandardLogger().SetOutput(pillar::log::FdSink::Stderr());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(cfg.git.bin_path.ends_with("/git")) << cfg.git.bin_path;
  EXPECT_NE(sink->Text().find("msg=\"git path not configured. Using default path resolution\" resolvedPath=" +
                              cfg.git.bin_path),
            std::string::npos)
      << sink->Text();
}

TEST_F(ValidateTest, ExtraChecksRunLast) {
  ValidationHooks().push_back([](const Cfg&) -> base::Result<void> { return base::Fail("extra check"); });
  base::Result<void> r = cfg_.Validate();
  // Cleared before the assertions for the same reason: the list is shared by the process, and a
  // leftover hook would fail every later validation. This empties the whole list, not just the
  // entry added here.
  ValidationHooks().clear();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "extra check");
}

}  // namespace
}  // namespace repository_tools::tavrin::config
