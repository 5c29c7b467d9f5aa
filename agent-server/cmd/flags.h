#pragma once

#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent_server::cmd {

// What `FlagSet::Parse` fails with after -h or --help printed the usage text: "pflag: help requested".
extern const base::Error kErrHelp;

// A set of GNU-style long options (--name value, --name=value; a switch takes no value, or =true/=false),
// parsed in one pass with options and positional arguments interspersed; "--" ends the options. Errors are
// returned, never printed; only -h and --help print, the usage text, when they are not declared.
// Not thread-safe: declare, parse, then read.
class FlagSet {
 public:
  // `name` heads the usage text; `output` receives it (it must outlive the set).
  FlagSet(std::string name, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declares an option bound to `*target`, which takes `default_value` now. `target` must outlive `Parse`.
  void BoolVar(bool* target, std::string name, bool default_value, std::string usage);
  void StringVar(std::string* target, std::string name, std::string default_value, std::string usage);

  // Reads `args` (without the program name). Fails with "unknown flag: --x", "unknown shorthand flag: 'x'
  // in -x", "flag needs an argument: --x", "invalid argument ..." for a switch value that is no boolean,
  // or `kErrHelp`.
  [[nodiscard]] base::Result<void> Parse(std::span<const std::string> args);
  // The positional arguments, in order.
  const std::vector<std::string>& Args() const { return positional_; }

  // "Usage of <name>:" and one line per option, sorted by name.
  std::string Usage() const;
  const std::string& Name() const { return name_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool* bool_target = nullptr;
    std::string* string_target = nullptr;
    std::string default_text;
  };
  Flag* Find(std::string_view name);

  const std::string name_;
  std::ostream& output_;
  std::vector<Flag> flags_;
  std::vector<std::string> positional_;
};

}  // namespace agent_server::cmd
