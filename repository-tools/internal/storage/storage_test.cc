/*
 * Tests the path checks: the first test is purely lexical and needs no real directories, the
 * second builds a repository layout step by step in a temporary directory.
 */
#include "repository-tools/internal/storage/storage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace repository_tools::storage {
namespace {

TEST(ValidateRelativePathTest, StaysBelowTheRoot) {
  struct Case {
    std::string_view rel;
    std::string_view want;  // empty: escapes
  };
  // "../repos-old/x" becomes "/data/repos-old/x", which starts with "/data/repos" but not with
  // "/data/repos/", so it must fail. "../repos" leaves the root and comes back to it, which is
  // allowed.
  const Case kCases[] = {
      {"group/project.git", "group/project.git"},
      {"a/../b.git", "b.git"},
      {"", "."},
      {"/group/project.git", "group/project.git"},
      {"./x//y/", "x/y"},
      {"../other", ""},
      {"a/../../other", ""},
      {"../repos-old/x", ""},
      {"../repos", "."},
  };
  for (const Case& c : kCases) {
    base::Result<std::string> r = ValidateRelativePath("/data/repos", c.rel);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.rel;
      EXPECT_TRUE(base::Is(r.error(), kErrRelativePathEscapesRoot));
      EXPECT_EQ(r.error().Text(), "relative path escapes root directory");
    } else {
      ASSERT_TRUE(r.has_value()) << c.rel;
      EXPECT_EQ(*r, c.want) << c.rel;
    }
  }
  // Here the prefix stays "/"; adding a slash would make it "//" and reject "/etc/x".
  EXPECT_EQ(ValidateRelativePath("/", "etc/x").value(), "etc/x");
}

TEST(IsGitDirectoryTest, NeedsObjectsRefsAndHead) {
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir.Join("objects"));
  std::filesystem::create_directory(dir.Join("refs"));
  // HEAD is still missing at this point.
  EXPECT_FALSE(IsGitDirectory(dir.Path()));
  testsupport::WriteFile(dir.Join("HEAD"), "ref: refs/heads/main\n");
  EXPECT_TRUE(IsGitDirectory(dir.Path()));
  testsupport::WriteFile(dir.Join("packed-refs"), "");
  EXPECT_TRUE(IsGitDirectory(dir.Path()));
  EXPECT_FALSE(IsGitDirectory(""));
  EXPECT_FALSE(IsGitDirectory(dir.Join("missing")));
}

}  // namespace
}  // namespace repository_tools::storage
