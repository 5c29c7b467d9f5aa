/*
 * Checks what HookLogger leaves in its file and on standard error. The fatal calls end the
 * process, so they run in child processes, and the parent then reads the file they wrote.
 */
#include "repository-tools/internal/log/hook_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "tests/support/temp_dir.h"

namespace repository_tools::log {
namespace {

TEST(HookLoggerTest, FatalRunsAppendToOneFileCreatedWith0644) {
  testsupport::TempDir dir;
  // With a usual mask of 022, a file requested as 0666 would also end up as 0644. A zero mask
  // shows the mode the code really asks for.
  mode_t old_mask = ::umask(0);
  // Each round is a new process that opens the file afresh, so two entries prove that the second
  // run did not truncate it.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EXIT(HookLogger(dir.Path()).Fatalf("error when getting hooks payload: boom"), testing::ExitedWithCode(1),
                "^error executing git hook\n$");
  }
  ::umask(old_mask);
  std::string path = dir.Join(kHookLogFileName);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string text = testsupport::ReadFile(path);
  std::regex entry(R"(time="[^"]+" level=fatal msg="error when getting hooks payload: boom"\n)");
  auto n = std::distance(std::sregex_iterator(text.begin(), text.end(), entry), std::sregex_iterator());
  EXPECT_EQ(n, 2) << text;
}

TEST(HookLoggerTest, MissingOrUnsetDirectoryLogsNowhere) {
  testsupport::TempDir dir;
  std::string missing = dir.Join("missing");
  EXPECT_EXIT(HookLogger(missing).Fatalf("x"), testing::ExitedWithCode(1), "^error executing git hook\n$");
  // Opening creates a missing file but not a missing directory, so the logger falls back to
  // discarding.
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EXIT(HookLogger("").Fatal(base::Error("y")), testing::ExitedWithCode(1), "^error executing git hook\n$");
}

TEST(HookLoggerTest, ErrorEntriesWithFields) {
  testsupport::TempDir dir;
  {
    HookLogger logger(dir.Path());
    logger.Errorf("plain");
    logger.Logger().Error("PackObjectsHook RPC failed", {pillar::log::Field::String("args", "[git pack-objects]")});
  }
  std::string text = testsupport::ReadFile(dir.Join(kHookLogFileName));
  EXPECT_NE(text.find("level=error msg=plain\n"), std::string::npos) << text;
  EXPECT_NE(text.find("level=error msg=\"PackObjectsHook RPC failed\" args=\"[git pack-objects]\"\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace repository_tools::log
