/*
 * Pins the git package's contract from outside: which object IDs it accepts, what the subcommand
 * table holds, how configuration pairs and rev-list arguments become arguments or failures, and
 * which patterns and counters exist. The table tests read the shared process-wide table through
 * its lookup functions, and the start-up check is driven to failure on a local copy. Failures are
 * compared by exact text and, for argument errors, also by the error they wrap, so a change of
 * wording or of wrapping fails here.
 */
#include "repository-tools/internal/git/git.h"

#include <gtest/gtest.h>

#include <set>

#include "pillar/metrics/metrics.h"

namespace repository_tools::git {
namespace {

// Each sample goes through both the function and the pattern, so the two cannot drift apart. The
// samples with a newline, a space or a 41st digit fail only because the whole text must match, not
// a part of it.
TEST(ObjectIDTest, ExactlyFortyLowerCaseHexDigits) {
  const std::string good = "0123456789abcdef0123456789abcdef01234567";
  const std::pair<std::string, bool> kCases[] = {
      {good, true},
      {std::string(kZeroOID), true},
      {"0123456789ABCDEF0123456789abcdef01234567", false},
      {good + "\n", false},
      {" " + good, false},
      {good.substr(1), false},
      {good + "8", false},
      {"g123456789abcdef0123456789abcdef01234567", false},
      {"", false},
  };
  for (const auto& [id, want] : kCases) {
    EXPECT_EQ(IsObjectID(id), want) << id;
    EXPECT_EQ(std::regex_match(id, ObjectIDRegex()), want) << id;
  }
  EXPECT_EQ(kErrInvalidObjectID.Text(), "invalid object ID");
}

TEST(CommandTableTest, FlagsAndForcedConfiguration) {
  const auto& table = CommandDescriptions();
  // Adding or removing a subcommand means changing this number as well.
  EXPECT_EQ(table.size(), 47u);
  struct Case {
    std::string_view name;
    unsigned flags;
  };
  // The numbers are sums of the flag bits: 3 is no reference updates plus no end-of-options, 5 is
  // no reference updates plus packfiles, and 6 is no end-of-options plus packfiles. A 0 means the
  // command may update references and supports end-of-options.
  const Case kCases[] = {
      {"commit", 0}, {"update-ref", 0}, {"cat-file", 1}, {"show-ref", 1}, {"checkout", 2},
      {"remote", 2}, {"archive", 3},    {"version", 3},   {"bundle", 5},   {"upload-pack", 5},
      {"clone", 6},
  };
  for (const Case& c : kCases) {
    const CommandDescription* d = LookupCommand(c.name);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->flags, c.flags) << c.name;
  }
  EXPECT_EQ(LookupCommand("filter-branch"), nullptr);
  EXPECT_TRUE(LookupCommand("fetch")->MayUpdateRef());
  EXPECT_FALSE(LookupCommand("log")->MayUpdateRef());
  EXPECT_FALSE(LookupCommand("config")->SupportsEndOfOptions());
  EXPECT_TRUE(LookupCommand("repack")->MayGeneratePackfiles());
  EXPECT_FALSE(LookupCommand("clone")->SupportsEndOfOptions());

  std::vector<std::string> receive;
  // Joined in table order, so the comparison covers order as well as content. The key
  // receive.hideRefs repeats, once for each prefix, which is why the options are a list and not a
  // map.
  for (const ConfigPair& p : LookupCommand("receive-pack")->opts) receive.push_back(p.key + "=" + p.value);
  EXPECT_EQ(receive, (std::vector<std::string>{
                         "core.alternateRefsCommand=exit 0 #", "receive.fsckObjects=true",
                         "receive.fsck.badTimezone=ignore", "receive.advertisePushOptions=true",
                         "receive.hideRefs=refs/environments/", "receive.hideRefs=refs/keep-around/",
                         "receive.hideRefs=refs/merge-requests/", "receive.hideRefs=refs/pipelines/"}));
  EXPECT_EQ(LookupCommand("init")->opts[0].value, "master");
  EXPECT_EQ(LookupCommand("upload-pack")->opts.size(), 2u);
  EXPECT_TRUE(LookupCommand("commit")->opts.empty());
  // Walks the whole table so that a validator added to another command, or lost from rev-list, is
  // noticed.
  for (const auto& [name, d] : table) {
    EXPECT_EQ(d.validate_positional_args != nullptr, name == "rev-list") << name;
  }
}

TEST(CommandTableTest, StartUpCheck) {
  // Plain auto makes a copy, which can be edited without touching the shared table.
  auto table = CommandDescriptions();
  EXPECT_TRUE(CheckCommandDescriptions(table).has_value());
  // The last option is the hidden prefix refs/pipelines/, so removing it must make the check name
  // exactly that prefix. This depends on the option order pinned in the test above.
  table["receive-pack"].opts.pop_back();
  EXPECT_EQ(CheckCommandDescriptions(table).error().Text(),
            "command description of receive-pack is missing hidden ref \"refs/pipelines/\"");
  table.erase("receive-pack");
  EXPECT_EQ(CheckCommandDescriptions(table).error().Text(),
            "could not find command description of git-receive-pack(1)");
}

TEST(ConfigPairTest, ArgumentForms) {
  ConfigPair p{.key = "receive.hideRefs", .value = "refs/pipelines/"};
  EXPECT_EQ(p.GlobalArgs().value(), (std::vector<std::string>{"-c", "receive.hideRefs=refs/pipelines/"}));
  EXPECT_EQ(p.OptionArgs().value(), (std::vector<std::string>{"receive.hideRefs", "refs/pipelines/"}));
  // A key needs at least one dot between section and name, so both argument forms refuse this one.
  ConfigPair bad{.key = "nodot", .value = "x"};
  for (const auto& r : {bad.GlobalArgs(), bad.OptionArgs()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "config key \"nodot\" failed regexp validation: invalid argument");
    EXPECT_TRUE(base::Is(r.error(), kErrInvalidArg));
  }
  // The option form allows middle sections of any characters; the global form does not.
  ConfigPair sub{.key = "url.https://example.com/.insteadOf", .value = "x"};
  EXPECT_TRUE(sub.OptionArgs().has_value());
  EXPECT_FALSE(sub.GlobalArgs().has_value());
}

TEST(RevListArgsTest, DashesOnlyForAllAndNot) {
  EXPECT_TRUE(ValidateRevListArgs({"--all", "--not", "HEAD", "refs/heads/main"}).has_value());
  // HEAD passes and the second argument fails, which shows that checking goes on past the first.
  // The added "rev-list: " prefix must keep the wrapped error recognisable.
  base::Result<void> r = ValidateRevListArgs({"HEAD", "--output=/etc/passwd"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "rev-list: positional arg \"--output=/etc/passwd\" cannot start with dash '-': invalid argument");
  EXPECT_TRUE(base::Is(r.error(), kErrInvalidArg));
}

TEST(PackageValuesTest, PatternsRefTypesAndCounters) {
  // These seven characters are the values of RefUpdateType, the blank for a fast-forward included.
  for (char c : std::string(" +-t*!=")) EXPECT_TRUE(Valid(c)) << c;
  for (char c : std::string("xT?")) EXPECT_FALSE(Valid(c)) << c;
  EXPECT_TRUE(std::regex_search("--all", FlagRegex()));
  EXPECT_FALSE(std::regex_search("---x", FlagRegex()));
  EXPECT_TRUE(std::regex_match("create-branch", ActionRegex()));
  // The object ID and size lines sit inside a longer text, so they are found only if the patterns
  // anchor at line ends and not just at the ends of the text.
  std::string pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(64, 'a') +
                        "\nsize 12345\n";
  EXPECT_TRUE(std::regex_search(pointer, LfsOidLineRegex()));
  EXPECT_TRUE(std::regex_search(pointer, LfsSizeLineRegex()));
  EXPECT_FALSE(std::regex_search("size 12x\n", LfsSizeLineRegex()));
  // Label names are given in full for each family, and the metric names are then looked up in the
  // same default registry that the counters belong to.
  BadBitmapRequestCount().Family().Add({{"method", "m"}, {"bitmaps", "0"}});
  GitProtocolRequests().Family().Add({{"grpc_service", "s"}, {"grpc_method", "m"}, {"git_protocol", "v2"}});
  std::set<std::string> names;
  for (const auto& f : pillar::metrics::DefaultRegistry().Collect()) names.insert(f.name);
  EXPECT_TRUE(names.contains("tavrin_bad_bitmap_request_total"));
  EXPECT_TRUE(names.contains("tavrin_git_protocol_requests_total"));
}

}  // namespace
}  // namespace repository_tools::git
