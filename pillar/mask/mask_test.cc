/*
 * Pins down which parameter names URL masks and what it must leave alone, using a table of inputs
 * and complete expected outputs. CompileRegexpFromStrings is checked separately, with a list that
 * compiles and one that does not.
 */
#include "pillar/mask/mask.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace pillar::mask {
namespace {

struct Case {
  std::string_view name;
  std::string_view in;
  std::string_view want;
};

TEST(MaskTest, URL) {
  // Near misses stand beside the hits. "tokens" and "keys" fail patterns tied to the end of the
  // name, "notes" and "authorization_header" fail those tied to both ends, and "x_signature_v2"
  // matches because its pattern has no anchor. An empty value is still replaced, but a bare name
  // without "=" is not touched. The "no_query" row shows that URL keeps "user:pw", as only
  // URLAndUser replaces the user part.
  const Case kCases[] = {
      {"private_token", "https://h/p?private_token=abc", "https://h/p?private_token=[FILTERED]"},
      {"case_insensitive", "https://h/p?Access_Token=abc", "https://h/p?Access_Token=[FILTERED]"},
      {"password", "https://h/p?db_password=abc", "https://h/p?db_password=[FILTERED]"},
      {"secret", "https://h/p?client_secret=abc", "https://h/p?client_secret=[FILTERED]"},
      {"key", "https://h/p?api_key=abc", "https://h/p?api_key=[FILTERED]"},
      {"authorization", "https://h/p?authorization=abc", "https://h/p?authorization=[FILTERED]"},
      {"jwt_upper", "https://h/p?JWT=abc", "https://h/p?JWT=[FILTERED]"},
      {"tokens_not", "https://h/p?tokens=abc", "https://h/p?tokens=abc"},
      {"authorization_header_not", "https://h/p?authorization_header=abc", "https://h/p?authorization_header=abc"},
      {"keys_not", "https://h/p?keys=abc", "https://h/p?keys=abc"},
      {"note", "https://h/p?note=abc", "https://h/p?note=[FILTERED]"},
      {"notes_not", "https://h/p?notes=abc", "https://h/p?notes=abc"},
      {"signature_anywhere", "https://h/p?x_signature_v2=abc", "https://h/p?x_signature_v2=[FILTERED]"},
      {"sentry_dsn", "https://h/p?sentry_dsn=abc", "https://h/p?sentry_dsn=[FILTERED]"},
      {"mixed", "https://h/p?a=1&token=t&b=2", "https://h/p?a=1&token=[FILTERED]&b=2"},
      {"bare_name", "https://h/p?token&a=1", "https://h/p?token&a=1"},
      {"empty_part", "https://h/p?a=1&&b=2", "https://h/p?a=1&&b=2"},
      {"empty_value", "https://h/p?token=", "https://h/p?token=[FILTERED]"},
      {"first_equals_splits", "https://h/p?secret=a=b", "https://h/p?secret=[FILTERED]"},
      {"value_kept_encoded", "https://h/p?q=a%20b+c", "https://h/p?q=a%20b+c"},
      {"no_query", "https://user:pw@h:8080/a/b#frag", "https://user:pw@h:8080/a/b#frag"},
      {"fragment_kept", "https://h/p?token=x#frag", "https://h/p?token=[FILTERED]#frag"},
      {"invalid", "http://[::1", "<invalid URL>"},
      {"invalid_escape_in_host", "http://a b/", "<invalid URL>"},
      // Names written with percent escapes are matched decoded as well.
      {"escaped_underscore", "https://h/p?private%5Ftoken=abc", "https://h/p?private%5Ftoken=[FILTERED]"},
      {"escaped_letters", "https://h/p?%70assword=abc", "https://h/p?%70assword=[FILTERED]"},
      {"escaped_not_sensitive", "https://h/p?na%6De=abc", "https://h/p?na%6De=abc"},
      {"bad_escape_in_name", "https://h/p?x%zz=abc", "https://h/p?x%zz=abc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole text also catches a change outside the masked value, such as "%20" or
    // "+" being rewritten.
    EXPECT_EQ(URL(c.in), c.want);
  }
}

TEST(MaskTest, CompileRegexpFromStrings) {
  // One pattern is tied to both ends and the other only to the end, which shows that anchors bind
  // to their own alternative after joining.
  const std::string_view patterns[] = {"^a$", "b$"};
  auto re = CompileRegexpFromStrings(patterns);
  // The lines below dereference the pointer, so the test has to stop here if it is null.
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->pattern(), "(?i)^a$|b$");
  EXPECT_TRUE(re2::RE2::PartialMatch("A", *re));
  // "xxB" matches through "b$" with the case ignored. In "ab c" the "a" does not stand alone and
  // the "b" is not last, so neither alternative matches.
  EXPECT_TRUE(re2::RE2::PartialMatch("xxB", *re));
  EXPECT_FALSE(re2::RE2::PartialMatch("ab c", *re));

  const std::string_view bad[] = {"(unclosed"};
  EXPECT_EQ(CompileRegexpFromStrings(bad), nullptr);
}

}  // namespace
}  // namespace pillar::mask
