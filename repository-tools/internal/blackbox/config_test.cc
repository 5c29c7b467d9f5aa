/*
 * Checks `ParseConfig` on TOML texts written inline: a full file, the default sleep, the error for
 * each faulty input and the masking of passwords. They need neither files nor a network, because
 * parsing a probe's URL does not contact it.
 */
#include "repository-tools/internal/blackbox/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace repository_tools::blackbox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseConfig, ReadsEveryKey) {
  base::Result<Config> c = ParseConfig(R"(
prometheus_listen_addr = "127.0.0.1:9236"
sleep = 5

[logging]
format = "json"
level = "debug"

[[probe]]
name = "first"
url = "https://varnel.example.com/group/project.git"
user = "probe"
password = "secret"

[[probe]]
name = "second"
url = "HTTP://127.0.0.1:8080/repo.git"
)");
  // A fatal assertion, since the lines below dereference the result. The one on the number of
  // probes guards the indexing in the same way.
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->PrometheusListenAddr, "127.0.0.1:9236");
  EXPECT_EQ(c->SleepDuration, std::chrono::seconds(5));
  EXPECT_EQ(c->Logging.format, "json");
  EXPECT_EQ(c->Logging.level, "debug");
  ASSERT_EQ(c->Probes.size(), 2u);
  EXPECT_EQ(c->Probes[0].Name, "first");
  EXPECT_EQ(c->Probes[0].User, "probe");
  EXPECT_EQ(c->Probes[0].Password, "secret");
  // The URL is kept as written, while its upper-case scheme still passes the check for http.
  EXPECT_EQ(c->Probes[1].URL, "HTTP://127.0.0.1:8080/repo.git");
  EXPECT_EQ(c->Probes[1].User, "");
}

TEST(ParseConfig, ZeroOrNoSleepMeansFifteenMinutes) {
  // The empty string leaves the key out, so both the written zero and the missing key are covered.
  for (const char* sleep : {"sleep = 0\n", ""}) {
    base::Result<Config> c = ParseConfig(std::string("prometheus_listen_addr = \":9236\"\n") + sleep +
                                         "[[probe]]\nname = \"p\"\nurl = \"http://h/r\"\n");
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->SleepDuration, std::chrono::seconds(900)) << sleep;
  }
}

TEST(ParseConfig, ChecksInOrder) {
  const std::string ok_probe = "[[probe]]\nname = \"a\"\nurl = \"http://h/r\"\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // Several cases break two rules at once to pin down which is reported. The first has no address
  // and a negative sleep, and the address wins. In the fifth, the first probe's ftp scheme is
  // reported before the second probe's missing name, which shows that each probe is checked
  // completely before the next. The last two fail in reading the TOML, before any value check.
  const Case cases[] = {
      {"sleep = -1\n" + ok_probe, "missing prometheus_listen_addr"},
      {"prometheus_listen_addr = \":1\"\nsleep = -1\n", "sleep time is less than 0"},
      {"prometheus_listen_addr = \":1\"\n", "must define at least one probe"},
      {"prometheus_listen_addr = \":1\"\n" + ok_probe + "[[probe]]\nurl = \"ftp://h/r\"\n",
       "all probes must have a 'name' attribute"},
      {"prometheus_listen_addr = \":1\"\n[[probe]]\nname = \"a\"\nurl = \"ftp://h/r\"\n[[probe]]\nurl = \"x\"\n",
       "unsupported probe URL scheme: ftp://h/r"},
      {"prometheus_listen_addr = \":1\"\n[[probe]]\nname = \"a\"\nurl = \"http://h:port/r\"\n", "parse "},
      {"prometheus_listen_addr = \":1\"\nsleep = \"ten\"\n" + ok_probe, "cannot load a TOML string"},
      {"prometheus_listen_addr = \n", "toml: line 1"},
  };
  for (const Case& c : cases) {
    base::Result<Config> got = ParseConfig(c.text);
    ASSERT_FALSE(got) << c.text;
    // Compares a part of the text, because some errors carry a prefix such as "toml" or details
    // after the expected words.
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error)) << c.text;
  }
}

TEST(ParseConfig, UnsupportedSchemeMasksThePassword) {
  base::Result<Config> got =
      ParseConfig("prometheus_listen_addr = \":1\"\n[[probe]]\nname = \"a\"\nurl = \"ftp://me:hunter2@h/r\"\n");
  ASSERT_FALSE(got);
  // The user name stays visible; the next check makes sure that the password does not appear
  // anywhere in the message.
  EXPECT_THAT(got.error().Text(), HasSubstr("unsupported probe URL scheme: ftp://me:"));
  EXPECT_THAT(got.error().Text(), Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace repository_tools::blackbox
