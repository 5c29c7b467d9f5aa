/*
 * Drives a `FlagSet` from the outside: each test defines options, parses a list of arguments and
 * compares the bound values, the arguments left over and the text written to a captured stream.
 * The two table tests share `Define`, so they run over the same four options and one usage text
 * covers every error case. Each case builds its own set, because parsed values and the record of
 * given options stay in the set. The exit test needs a child process, since there `Parse` itself
 * ends the program.
 */
#include "repository-tools/internal/flag/flag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace repository_tools::flag {
namespace {

using namespace std::chrono_literals;

struct Options {
  bool* version;
  std::string* path;
  int64_t* count;
  std::chrono::nanoseconds* sleep;
};

// The returned pointers lead to values the set stores, so the result must not be used after `set`
// is gone. The count has a default that is not zero and a backquoted word in its description,
// which the usage test relies on.
Options Define(FlagSet& set) {
  return Options{
      .version = set.Bool("version", false, "Print version and exit"),
      .path = set.String("path", "", "repository backup path"),
      .count = set.Int("count", 3, "how many `times`"),
      .sleep = set.Duration("sleep", 0s, "pause between probes"),
  };
}

TEST(FlagSetTest, ParsesEveryOptionForm) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    bool version;
    std::string path;
    int64_t count;
    std::vector<std::string> rest;
  };
  // In the first case "-path" takes "/b", and parsing stops at "x", which stays in `rest` with all
  // that follows it. The prefix picks the base of an integer: "0x10" gives 16 and "010" gives 8.
  // Untouched options keep their defaults, hence the 3 in most rows.
  const Case kCases[] = {
      {"separate value", {"-path", "/b", "x"}, false, "/b", 3, {"x"}},
      {"equals", {"-path=/b"}, false, "/b", 3, {}},
      {"two dashes", {"--path", "/b", "--version"}, true, "/b", 3, {}},
      {"bool alone", {"-version", "rest"}, true, "", 3, {"rest"}},
      {"bool false", {"-version=false"}, false, "", 3, {}},
      {"bool does not take the next argument", {"-version", "false"}, true, "", 3, {"false"}},
      {"stops at a non-option", {"prog", "-version"}, false, "", 3, {"prog", "-version"}},
      {"dash alone is positional", {"-", "-version"}, false, "", 3, {"-", "-version"}},
      {"double dash ends options", {"--", "-version"}, false, "", 3, {"-version"}},
      {"hex int", {"-count", "0x10"}, false, "", 16, {}},
      {"octal int", {"-count=010"}, false, "", 8, {}},
      {"negative int", {"-count", "-2"}, false, "", -2, {}},
      {"value may look like an option", {"-path", "-version"}, false, "-version", 3, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FlagSet set("t", ErrorHandling::kContinueOnError);
    std::ostringstream out;
    set.SetOutput(out);
    Options o = Define(set);
    ASSERT_TRUE(set.Parse(c.args).has_value()) << out.str();
    EXPECT_EQ(*o.version, c.version);
    EXPECT_EQ(*o.path, c.path);
    EXPECT_EQ(*o.count, c.count);
    EXPECT_EQ(set.Args(), c.rest);
    // A successful parse must write nothing; messages and usage belong to failures.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(FlagSetTest, ErrorTextsAndUsage) {
  // The order is by name, not by definition: version is defined first and printed last. The
  // backquoted word replaces the kind, so count shows "times" instead of "int", and only count has
  // a default worth printing.
  const std::string kUsage =
      "Usage of tavrin-backup:\n"
      "  -count times\n"
      "    \thow many times (default 3)\n"
      "  -path string\n"
      "    \trepository backup path\n"
      "  -sleep duration\n"
      "    \tpause between probes\n"
      "  -version\n"
      "    \tPrint version and exit\n";
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string message;  // before the usage; empty for a help request
  };
  // Messages name the option with a single dash however it was typed: "--nope=1" is reported as
  // "-nope". Bad syntax is the exception and repeats the argument whole.
  const Case kCases[] = {
      {"unknown", {"-x"}, "flag provided but not defined: -x"},
      {"unknown long", {"--nope=1"}, "flag provided but not defined: -nope"},
      {"missing value", {"-path"}, "flag needs an argument: -path"},
      {"bad int", {"-count", "many"}, "invalid value \"many\" for flag -count: parse error"},
      {"int range", {"-count", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -count: value out of range"},
      {"bad duration", {"-sleep=soon"}, "invalid value \"soon\" for flag -sleep: parse error"},
      {"bad bool", {"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {"bad syntax", {"---x"}, "bad flag syntax: ---x"},
      {"bad syntax equals", {"-=x"}, "bad flag syntax: -=x"},
      {"help", {"-h"}, ""},
      {"long help", {"--help"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FlagSet set("tavrin-backup", ErrorHandling::kContinueOnError);
    std::ostringstream out;
    set.SetOutput(out);
    // The pointers are dropped because only the definitions matter here, for the lookup and for
    // the usage text.
    Define(set);
    base::Result<void> r = set.Parse(c.args);
    ASSERT_FALSE(r.has_value());
    if (c.message.empty()) {
      EXPECT_TRUE(base::Is(r.error(), kErrHelp));
      EXPECT_EQ(out.str(), kUsage);
    } else {
      EXPECT_EQ(r.error().Text(), c.message);
      // The order is fixed: the message on its own line, then the usage.
      EXPECT_EQ(out.str(), c.message + "\n" + kUsage);
    }
  }
}

// An empty set name shortens the heading to "Usage:". The one-letter boolean keeps its description
// on the same line, while "n" has a kind to show and moves it to the next. A second description
// line gets the same indent, text defaults are quoted, and 90s prints as 1m30s.
TEST(FlagSetTest, DefaultsShownUnlessZero) {
  FlagSet set("", ErrorHandling::kContinueOnError);
  std::ostringstream out;
  set.SetOutput(out);
  set.Bool("v", true, "verbose");
  set.String("name", "a b", "a name\nover two lines");
  set.Duration("wait", 90s, "how long");
  set.Uint("n", 0, "a count");
  set.Usage();
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  -n uint\n"
            "    \ta count\n"
            "  -name string\n"
            "    \ta name\n"
            "    \tover two lines (default \"a b\")\n"
            "  -v\tverbose (default true)\n"
            "  -wait duration\n"
            "    \thow long (default 1m30s)\n");
}

TEST(FlagSetTest, ExitOnErrorStatuses) {
  // Exit status 7 is reached only if `Parse` returns, which tells a normal return apart from the
  // statuses 0 and 2 that `Parse` exits with.
  auto run = [](std::vector<std::string> args) {
    FlagSet set("tool", ErrorHandling::kExitOnError);
    set.Bool("version", false, "Print version and exit");
    (void)set.Parse(std::move(args));
    std::exit(7);
  };
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "Usage of tool:");
  EXPECT_EXIT(run({"-x"}), testing::ExitedWithCode(2), "flag provided but not defined: -x");
  EXPECT_EXIT(run({"-version"}), testing::ExitedWithCode(7), "");
}

TEST(FlagSetTest, RecordsWhichOptionsWereGiven) {
  FlagSet set("t", ErrorHandling::kContinueOnError);
  std::string bound = "before";
  set.StringVar(&bound, "dir", "default", "a directory");
  // The definition itself overwrites the caller's variable, before anything is parsed.
  EXPECT_EQ(bound, "default");
  ASSERT_TRUE(set.Parse({"-dir", "/x"}).has_value());
  EXPECT_EQ(bound, "/x");
  EXPECT_TRUE(set.IsSet("dir"));
  // The recorded default stays as it was although the bound variable has changed.
  EXPECT_EQ(set.Lookup("dir")->default_value, "default");
  EXPECT_EQ(set.Lookup("missing"), nullptr);
}

}  // namespace
}  // namespace repository_tools::flag
