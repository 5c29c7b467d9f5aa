/*
 * Checks the parser and the resolver together: small merged texts are parsed, and the resulting
 * lines, identifiers and resolved contents are compared. Most tests share the two sides below,
 * whose paths the markers in the texts must repeat exactly to count as markers. The resolve tests
 * take the section identifier from the parsed file instead of spelling it out, so just one test
 * pins its exact form. Our side's contents matter even where they are not compared, because they
 * decide the final line feed.
 */
#include "repository-tools/internal/git/conflict/parser.h"

#include <gtest/gtest.h>

namespace repository_tools::git::conflict {
namespace {

// The two paths differ, so a mix-up of the start and end markers would show.
const Entry kOur{"a.txt", 0100644, "one\ntwo-ours\nthree\n"};
const Entry kTheir{"b.txt", 0100644, "one\ntwo-theirs\nthree\n"};

// A merged file with one conflict in the middle.
const std::string kMerged =
    "one\n<<<<<<< a.txt\ntwo-ours\n=======\ntwo-theirs\n>>>>>>> b.txt\nthree\n";

TEST(ParseTest, FailuresAtTheLimitsAndMarkers) {
  struct Case {
    std::string name;
    std::string source;
    const base::Error* want;  // null: parses
  };
  const std::string filler_line(99, 'x');
  // Builds exactly `n` bytes from 100-byte lines and a rest without a line feed. For 204799 that
  // is 2047 lines and 99 times 'y'; for 204800 it is 2048 lines and no rest.
  auto sized = [&](size_t n) {
    std::string s;
    while (s.size() + 100 <= n) s += filler_line + "\n";
    s += std::string(n - s.size(), 'y');
    return s;
  };
  // The rows around the limit differ by one byte, since the limit itself is already refused. The
  // last row passes because its marker names c.txt, which is neither side's path, so it is plain
  // content.
  const Case cases[] = {
      {"empty", "", &kErrUnmergeableFile},
      {"just below the limit", sized(kFileLimit - 1), nullptr},
      {"at the limit", sized(kFileLimit), &kErrUnmergeableFile},
      {"one line longer than the first buffer", std::string(5000, 'z') + "\n", nullptr},
      {"never closed", "<<<<<<< a.txt\nx\n=======\ny\n", &kErrMissingEndDelimiter},
      {"never reaches the middle", "<<<<<<< a.txt\nx\n", &kErrMissingEndDelimiter},
      {"middle outside a conflict", "x\n=======\n", &kErrUnexpectedDelimiter},
      {"second start inside", "<<<<<<< a.txt\n<<<<<<< a.txt\n", &kErrUnexpectedDelimiter},
      {"end without middle", "<<<<<<< a.txt\nx\n>>>>>>> b.txt\n", &kErrUnexpectedDelimiter},
      {"start after the end of the file", "x\n\\ No newline at end of file\n<<<<<<< a.txt\ny\n", &kErrUnexpectedDelimiter},
      {"middle after the end of the file", "<<<<<<< a.txt\nx\n\\ No newline at end of file\n=======\n",
       &kErrUnexpectedDelimiter},
      {"end after the end of the file",
       "<<<<<<< a.txt\nx\n=======\ny\n\\ No newline at end of file\n>>>>>>> b.txt\n", &kErrUnexpectedDelimiter},
      {"markers of other files after the end", "x\n\\ No newline at end of file\n<<<<<<< c.txt\n", nullptr},
  };
  for (const auto& c : cases) {
    auto f = Parse(c.source, std::nullopt, kOur, kTheir);
    if (c.want == nullptr) {
      EXPECT_TRUE(f.has_value()) << c.name << ": " << f.error().Text();
    } else {
      ASSERT_FALSE(f.has_value()) << c.name;
      EXPECT_TRUE(base::Is(f.error(), *c.want)) << c.name << ": " << f.error().Text();
    }
  }
}

TEST(ParseTest, LinesKnowTheirSectionAndNumbers) {
  auto f = Parse(kMerged, std::nullopt, kOur, kTheir);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->path(), "a.txt");
  // The source has seven lines; the three markers are not stored.
  ASSERT_EQ(f->lines().size(), 4u);
  const auto& l = f->lines();
  EXPECT_EQ(l[0].payload, "one");
  EXPECT_EQ(l[0].section, Section::kNone);
  EXPECT_EQ(l[1].payload, "two-ours");
  EXPECT_EQ(l[1].section, Section::kNew);
  EXPECT_EQ(l[1].old_index, 2u);
  EXPECT_EQ(l[1].new_index, 2u);
  EXPECT_EQ(l[2].payload, "two-theirs");
  EXPECT_EQ(l[2].section, Section::kOld);
  EXPECT_EQ(l[2].old_index, 2u);
  EXPECT_EQ(l[2].new_index, 3u);
  EXPECT_EQ(l[3].old_index, 3u);
  EXPECT_EQ(l[3].new_index, 3u);
}

TEST(ParseTest, AncestorNamesTheFileAndSectionIDsHashIt) {
  // The ancestor's path differs from both sides, so the test shows which one is used. The hash
  // covers the path alone, without a line feed, and the suffix "_2_2" comes from the numbers of
  // the section's first line.
  Entry ancestor{"base.txt", 0100644, "one\ntwo\nthree\n"};
  auto f = Parse(kMerged, ancestor, kOur, kTheir);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->path(), "base.txt");
  // printf base.txt | sha1sum
  EXPECT_EQ(f->SectionID(f->lines()[1]), "c811755079064de1f0e4e08821a898cb3f9cb9d4_2_2");
}

// Markers are compared as whole lines, and the carriage return makes them differ. No conflict is
// opened, so the lack of an end marker is no error either.
TEST(ParseTest, MarkersWithCarriageReturnsAreContent) {
  auto f = Parse("<<<<<<< a.txt\r\nx\r\n=======\r\n", std::nullopt, kOur, kTheir);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->lines().size(), 3u);
  for (const auto& l : f->lines()) EXPECT_EQ(l.section, Section::kNone);
  EXPECT_EQ(f->lines()[0].payload, "<<<<<<< a.txt\r");
}

TEST(ResolveTest, HeadAndOriginPickTheSides) {
  auto f = Parse(kMerged, std::nullopt, kOur, kTheir);
  ASSERT_TRUE(f.has_value());
  const std::string id = f->SectionID(f->lines()[1]);
  auto head = f->Resolve({.sections = {{id, "head"}}});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, "one\ntwo-ours\nthree\n");
  auto origin = f->Resolve({.sections = {{id, "origin"}}});
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(*origin, "one\ntwo-theirs\nthree\n");
}

TEST(ResolveTest, MissingOrUnknownChoiceFails) {
  auto f = Parse(kMerged, std::nullopt, kOur, kTheir);
  ASSERT_TRUE(f.has_value());
  const std::string id = f->SectionID(f->lines()[1]);
  // The first map has no entry for the section, the second has one with an unknown word. Both end
  // in the same message.
  for (const auto& sections : std::vector<std::map<std::string, std::string>>{
           {{"other", "head"}}, {{id, "theirs"}}}) {
    auto r = f->Resolve({.sections = sections});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "Missing resolution for section ID: " + id);
  }
}

TEST(ResolveTest, EmptySectionsGiveTheContent) {
  auto f = Parse(kMerged, std::nullopt, kOur, kTheir);
  ASSERT_TRUE(f.has_value());
  // With no sections given, the parsed lines are ignored altogether.
  auto r = f->Resolve({.content = "whole new\n"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "whole new\n");
}

// The first two conflicts have no common line between them, so they form one group that starts at
// 1/1. The common line is 3/3, and the third conflict starts a new group at 4/4.
TEST(ResolveTest, AdjacentConflictsShareOneIdentifierSeparatedOnesDoNot) {
  const std::string adjacent =
      "<<<<<<< a.txt\no1\n=======\nt1\n>>>>>>> b.txt\n<<<<<<< a.txt\no2\n=======\nt2\n>>>>>>> b.txt\n"
      "common\n<<<<<<< a.txt\no3\n=======\nt3\n>>>>>>> b.txt\n";
  auto f = Parse(adjacent, std::nullopt, kOur, kTheir);
  ASSERT_TRUE(f.has_value());
  const std::string first = f->SectionID(f->lines()[0]);
  const auto& l = f->lines();
  const std::string second = f->SectionID(l[5]);  // the line after "common"
  EXPECT_NE(first, second);
  auto r = f->Resolve({.sections = {{first, "origin"}, {second, "head"}}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The single choice "origin" applies to both adjacent conflicts, giving t1 and t2.
  EXPECT_EQ(*r, "t1\nt2\ncommon\no3\n");
}

TEST(ResolveTest, FileWithoutMarkersIsJoinedWithTheOurSidesFinalLineFeed) {
  auto f = Parse("a\nb", std::nullopt, kOur, kTheir);
  ASSERT_TRUE(f.has_value());
  // The key matches nothing and need not: it only makes the map non-empty, so the lines are joined
  // instead of `content` being returned. Common lines are never looked up.
  auto r = f->Resolve({.sections = {{"x", "head"}}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "a\nb\n");
  Entry no_newline{"a.txt", 0100644, "a\nb"};
  auto g = Parse("a\nb\n", std::nullopt, no_newline, kTheir);
  ASSERT_TRUE(g.has_value());
  // The reverse case: the source ends in a line feed, but our side does not, so the result has
  // none.
  EXPECT_EQ(*g->Resolve({.sections = {{"x", "head"}}}), "a\nb");
}

// A line that merely starts with a backslash is content: it must survive resolving, with everything after it.
TEST(ResolveTest, BackslashLinesAreContent) {
  const std::string merged =
      "\\begin{document}\n<<<<<<< a.txt\nours\n=======\ntheirs\n>>>>>>> b.txt\n\\end{document}\n";
  auto f = Parse(merged, std::nullopt, kOur, kTheir);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  const std::string id = f->SectionID(f->lines()[1]);
  auto r = f->Resolve({.sections = {{id, "head"}}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "\\begin{document}\nours\n\\end{document}\n");
}

TEST(ResolveTest, NoNewlineMarkerOpensASectionAndIsDropped) {
  const std::string merged = "common\n\\ No newline at end of file\nafter\n";
  auto f = Parse(merged, std::nullopt, kOur, kTheir);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->lines()[1].section, Section::kNoNewline);
  EXPECT_EQ(f->lines()[2].section, Section::kNoNewline);
  const std::string id = f->SectionID(f->lines()[1]);
  // Lines from the marker on need a choice as conflict lines do, even though no conflict was
  // opened.
  EXPECT_FALSE(f->Resolve({.sections = {{"x", "head"}}}).has_value());
  auto r = f->Resolve({.sections = {{id, "head"}}});
  ASSERT_TRUE(r.has_value());
  // "after" goes with the marker, since it belongs to neither side. The line feed comes from our
  // side's contents.
  EXPECT_EQ(*r, "common\n");
}

}  // namespace
}  // namespace repository_tools::git::conflict
