/*
 * Checks path cleaning and joining as pure text, so none of the paths has to exist.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string_view>

namespace base {
namespace {

TEST(CleanPathTest, LexicalForms) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // In "a/../../b" the first ".." removes "a" and the second finds nothing left to remove, so it
  // stays: "../b".
  const Case kCases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/srv/a//b/", "/srv/a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/data/repos/../repos-old/x", "/data/repos-old/x"},
      {"./", "."},
  };
  for (const Case& c : kCases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(JoinPathTest, SkipsEmptyElementsAndCleans) {
  // A later element with a leading "/" does not start the path afresh.
  EXPECT_EQ(JoinPath({"/data/repos", "/group/project.git"}), "/data/repos/group/project.git");
  EXPECT_EQ(JoinPath({"", "hooks"}), "hooks");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/srv/a", "+tavrin", "PackObjectsCache"}), "/srv/a/+tavrin/PackObjectsCache");
  EXPECT_EQ(JoinPath({"a", "..", ".."}), "..");
}

}  // namespace
}  // namespace base
