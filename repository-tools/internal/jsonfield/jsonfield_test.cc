/*
 * Feeds text to StreamReader and checks the values it yields, how the stream ends and what stays
 * unread. ReadAll drains a stream into its values and an ending text, so a table can tell a clean
 * end from a parse failure. The last test calls Next itself, because it looks at the stream after
 * a single value.
 */
#include "repository-tools/internal/jsonfield/jsonfield.h"

#include <gtest/gtest.h>

#include <sstream>

namespace repository_tools::jsonfield {
namespace {

// Every value of the stream, then how it ended: "" for a clean end, else the error's text.
std::pair<std::vector<nlohmann::json>, std::string> ReadAll(const std::string& text) {
  std::istringstream in(text);
  StreamReader reader(in);
  std::vector<nlohmann::json> values;
  for (;;) {
    auto next = reader.Next();
    // A failed result is an error, while a good result that holds no value is the clean end.
    if (!next) return {values, next.error().Text()};
    if (!next->has_value()) return {values, ""};
    values.push_back(**next);
  }
}

TEST(StreamReaderTest, ReadsValuesSeparatedByWhiteSpaceOrNothing) {
  struct Case {
    std::string text;
    size_t values;
  } cases[] = {
      {"", 0},
      {" \n\t\r ", 0},
      {R"({"a":1})", 1},
      {R"({"a":1}{"a":2})", 2},
      {"{\"a\":1}\n\n  {\"a\":\n2}\n", 2},
      {R"({} [] {"x":"}{"})", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [values, err] = ReadAll(c.text);
    EXPECT_EQ(err, "");
    EXPECT_EQ(values.size(), c.values);
  }
  auto [values, err] = ReadAll(R"({"a":1}{"a":2})");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1]["a"], 2);
}

TEST(StreamReaderTest, MalformedOrCutInputFailsAfterTheGoodValues) {
  // The first object is complete in each text. In the last one the surplus brace is met only by
  // the second Next, so one value still comes out.
  for (const std::string text : {R"({"a":1} {"a":)", R"({"a":1} {"a" 1})", R"({"a":1} x)", R"({"a":1}})"}) {
    SCOPED_TRACE(text);
    auto [values, err] = ReadAll(text);
    EXPECT_EQ(values.size(), 1u);
    EXPECT_NE(err.find("parse error"), std::string::npos) << err;
  }
}

TEST(StreamReaderTest, LeavesWhatFollowsAValueInTheStream) {
  std::istringstream in(R"({"a":1}rest)");
  StreamReader reader(in);
  auto first = reader.Next();
  ASSERT_TRUE(first && first->has_value());
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "rest");
}

}  // namespace
}  // namespace repository_tools::jsonfield
