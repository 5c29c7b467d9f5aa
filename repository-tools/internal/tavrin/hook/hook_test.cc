/*
 * Checks the exact text of the deletion prefix and which pack and index names the packfile
 * patterns match.
 */
#include "repository-tools/internal/tavrin/hook/hook.h"

#include <gtest/gtest.h>

#include <regex>

#include "repository-tools/internal/git/packfile/packfile.h"

namespace repository_tools::tavrin::hook {
namespace {

TEST(PackageValuesTest, ForceDeletionPrefixAndPackfileNames) {
  // Two 40-digit IDs, each with its space: 2 * (40 + 1) = 82.
  EXPECT_EQ(ForceDeletionPrefix().size(), 82u);
  EXPECT_EQ(ForceDeletionPrefix(), std::string(40, '0') + " " + std::string(40, '0') + " ");

  std::string hash(40, 'a');
  std::smatch m;
  std::string idx = "objects/pack/pack-" + hash + ".idx";
  ASSERT_TRUE(std::regex_match(idx, m, git::packfile::IdxFileRegex()));
  EXPECT_EQ(m[1].str(), "objects/pack/pack-");
  EXPECT_EQ(m[2].str(), hash);
  EXPECT_TRUE(std::regex_match("/r/pack-" + hash + ".pack", git::packfile::PackFileRegex()));
  // A bare name with no directory before it does not match, nor does one with text after ".pack".
  EXPECT_FALSE(std::regex_match("pack-" + hash + ".pack", git::packfile::PackFileRegex()));
  EXPECT_FALSE(std::regex_match("/r/pack-" + hash + ".pack.tmp", git::packfile::PackFileRegex()));
}

}  // namespace
}  // namespace repository_tools::tavrin::hook
