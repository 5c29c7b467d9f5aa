/*
 * Checks the option parser on its own, without running a process. `ParseArgs` declares one switch
 * and one string option, parses a list and returns values, positional arguments, error and printed
 * text together in a `Parsed`. The tests can thus check results and the absence of output at once.
 */
#include "agent-server/cmd/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace agent_server::cmd {
namespace {

struct Parsed {
  bool version = false;
  std::string file;
  std::vector<std::string> positional;
  std::string error;
  std::string output;
};

// `out` is created before `flags`, which keeps a reference to it. An empty `error` stands for
// success.
Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p;
  std::ostringstream out;
  FlagSet flags("ostrel", out);
  flags.BoolVar(&p.version, "version", false, "Print version and exit");
  flags.StringVar(&p.file, "configuration-file", "", "Optional configuration file to use (YAML)");
  if (auto r = flags.Parse(args); !r) p.error = r.error().Text();
  p.positional = flags.Args();
  p.output = out.str();
  return p;
}

TEST(FlagSetTest, ParsesLongOptionsInterspersedWithArguments) {
  struct Case {
    std::vector<std::string> args;
    bool version;
    std::string file;
    std::vector<std::string> positional;
  };
  // Among the edge cases, a string option takes "--version" as its value and leaves the switch
  // false, "--" turns even "-x" into a positional argument, and a lone "-" is an argument.
  const Case cases[] = {
      {{}, false, "", {}},
      {{"--version"}, true, "", {}},
      {{"--version=false"}, false, "", {}},
      {{"--version=true"}, true, "", {}},
      {{"--configuration-file", "a.yaml"}, false, "a.yaml", {}},
      {{"--configuration-file=a.yaml"}, false, "a.yaml", {}},
      {{"--configuration-file="}, false, "", {}},
      {{"x", "--configuration-file=a.yaml", "y", "--version", "z"}, true, "a.yaml", {"x", "y", "z"}},
      {{"--configuration-file", "--version"}, false, "--version", {}},
      {{"--", "--version", "-x"}, false, "", {"--version", "-x"}},
      {{"-"}, false, "", {"-"}},
  };
  for (const Case& c : cases) {
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.error, "") << c.args.size();
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.file, c.file);
    EXPECT_EQ(p.positional, c.positional);
    EXPECT_EQ(p.output, "");
  }
}

TEST(FlagSetTest, ReturnsErrorsWithoutPrinting) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // "--nope=1" is reported without its value, because the name is cut at '=' before the lookup.
  const Case cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--configuration-file"}, "flag needs an argument: --configuration-file"},
      {{"--version=maybe"},
       "invalid argument \"maybe\" for \"--version\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const Case& c : cases) {
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.output, "");
  }
}

TEST(FlagSetTest, HelpPrintsSortedUsage) {
  for (std::string arg : {"-h", "--help"}) {
    // The valid switch before the help option does not keep help from ending the parse with
    // `kErrHelp`. Options are declared in the other order, so the expected text also proves the
    // sorting.
    Parsed p = ParseArgs({"--version", arg});
    EXPECT_EQ(p.error, "pflag: help requested");
    EXPECT_EQ(p.output,
              "Usage of ostrel:\n"
              "      --configuration-file string   Optional configuration file to use (YAML)\n"
              "      --version                     Print version and exit\n");
  }
}

}  // namespace
}  // namespace agent_server::cmd
