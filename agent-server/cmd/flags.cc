/*
 * Parses long command-line options into variables owned by the caller and renders the matching
 * usage text. Declaring an option stores its default in the target at once and records a `Flag`;
 * `Parse` then walks the arguments once, finds each `Flag` by name and writes through its pointer.
 * Which of the two pointers is set decides whether an option is a switch or takes a string.
 * Options must be declared before `Parse`, and those read before an error keep their new values.
 */
#include "agent-server/cmd/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace agent_server::cmd {

const base::Error kErrHelp("pflag: help requested");

namespace {

// Accepts exactly these spellings; "yes" or "tRUE" is an error rather than false.
base::Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return base::Fail(fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", text));
}

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), output_(output) {}

void FlagSet::BoolVar(bool* target, std::string name, bool default_value, std::string usage) {
  *target = default_value;
  // A false default leaves the text empty, and `Usage` then prints no "(default ...)" part.
  flags_.push_back(Flag{.name = std::move(name),
                        .usage = std::move(usage),
                        .bool_target = target,
                        .default_text = default_value ? "true" : ""});
}

void FlagSet::StringVar(std::string* target, std::string name, std::string default_value, std::string usage) {
  *target = default_value;
  flags_.push_back(Flag{.name = std::move(name),
                        .usage = std::move(usage),
                        .string_target = target,
                        .default_text = default_value.empty() ? "" : fmt::format("\"{}\"", default_value)});
}

// The pointer goes into `flags_`, so it holds only until another option is declared.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

base::Result<void> FlagSet::Parse(std::span<const std::string> args) {
  // Makes a second `Parse` start with no arguments left from the first; the bound targets are not
  // reset.
  positional_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" are positional.
    if (arg.size() < 2 || arg[0] != '-') {
      positional_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      positional_.insert(positional_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg[1] != '-') {
      // Only -h is known in short form; every option of this set is long.
      std::string_view shorts = std::string_view(arg).substr(1);
      // Only the first letter counts, so "-hx" asks for help too, and "-xyz" is reported as 'x' in
      // -xyz.
      if (shorts[0] == 'h') {
        output_ << Usage();
        return base::Fail(kErrHelp);
      }
      return base::Fail(fmt::format("unknown shorthand flag: '{}' in {}", shorts[0], arg));
    }
    std::string_view body = std::string_view(arg).substr(2);
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Splits at the first '=', so "--name=a=b" gives the value "a=b". "--name=" gives an empty
    // value, which differs from having none.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Fail(fmt::format("bad flag syntax: {}", arg));
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Reached only when no option named "help" was declared, so a declared one takes precedence.
      if (name == "help") {
        output_ << Usage();
        return base::Fail(kErrHelp);
      }
      return base::Fail(fmt::format("unknown flag: --{}", name));
    }
    if (flag->bool_target != nullptr) {
      // A bare switch does not look at the next argument: "--version false" sets true and leaves
      // "false" positional.
      if (!value) {
        *flag->bool_target = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b) {
        return base::Fail(fmt::format("invalid argument \"{}\" for \"--{}\" flag: {}", *value, name, b.error().Text()));
      }
      *flag->bool_target = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return base::Fail(fmt::format("flag needs an argument: --{}", name));
      // Takes the next argument whatever it looks like, even "--version", and moves `i` so that it
      // is not parsed again.
      value = args[++i];
    }
    *flag->string_target = std::string(*value);
  }
  return base::Ok();
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorts pointers, leaving `flags_` in declaration order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::string> heads;
  size_t width = 0;
  for (const Flag* f : sorted) {
    std::string head = "      --" + f->name;
    if (f->string_target != nullptr) head += " string";
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (size_t i = 0; i < sorted.size(); ++i) {
    out += heads[i];
    // Pads to the widest head plus three spaces: with a widest head of 33 characters, a head of 15
    // gets 33 - 15 + 3 = 21.
    out.append(width - heads[i].size() + 3, ' ');
    out += sorted[i]->usage;
    if (!sorted[i]->default_text.empty()) out += fmt::format(" (default {})", sorted[i]->default_text);
    out += '\n';
  }
  return out;
}

}  // namespace agent_server::cmd
