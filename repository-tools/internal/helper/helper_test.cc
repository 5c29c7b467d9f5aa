#include "repository-tools/internal/helper/helper.h"

#include <gtest/gtest.h>

#include <string>

namespace repository_tools::helper {
namespace {

TEST(ErrEmptyMetadataTest, IsASentinel) {
  EXPECT_EQ(kErrEmptyMetadata.Text(), "empty metadata");
  EXPECT_TRUE(base::Is(base::Wrap(kErrEmptyMetadata, "read call"), kErrEmptyMetadata));
  EXPECT_FALSE(base::Is(base::Error("empty metadata"), kErrEmptyMetadata));
}

TEST(HostPatternTest, FindsTheCredentialsOfAUrl) {
  struct Case {
    std::string text;
    bool found;
    std::string scheme, user, host;
  };
  const Case cases[] = {
      {"https://user:p%40ss@example.com/group/project.git", true, "https://", "user:p%40ss@", "example.com"},
      {"fatal: unable to access 'HTTP://Oauth2:Tok-en_1~@Git.Example.COM:8080/x'", true, "HTTP://", "Oauth2:Tok-en_1~@",
       "Git.Example.COM"},
      {"ssh+git://deploy@[::1]/repo", true, "ssh+git://", "deploy@", "[::1]"},
      {"git.v2://a!$&'()*+,;=b@host_name", true, "git.v2://", "a!$&'()*+,;=b@", "host_name"},
      // No user information, or no scheme: nothing to hide.
      {"https://example.com/group/project.git", false, "", "", ""},
      {"user:secret@example.com", false, "", "", ""},
      {"1http://user@example.com", true, "http://", "user@", "example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::smatch m;
    ASSERT_EQ(std::regex_search(c.text, m, HostPattern()), c.found);
    if (!c.found) continue;
    EXPECT_EQ(m[1].str(), c.scheme);
    EXPECT_EQ(m[2].str(), c.user);
    EXPECT_EQ(m[3].str(), c.host);
  }
}

}  // namespace
}  // namespace repository_tools::helper
