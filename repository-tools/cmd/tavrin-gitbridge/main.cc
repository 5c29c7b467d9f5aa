// tavrin-gitbridge: one libgit2 operation on one repository per process, for the storage service.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>

#include "base/strings.h"
#include "repository-tools/cmd/tavrin-gitbridge/git2.h"
#include "repository-tools/cmd/tavrin-gitbridge/subcommand.h"

namespace repository_tools::gitbridge::cmd {
namespace {

// Flushes std::cout first, so result bytes already written leave before the message, then ends the
// process with status 1. The checks in Main rely on it never returning: they have no else branch.
[[noreturn]] void Fatal(const std::string& text) {
  std::cout.flush();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

// The table is built on the first call and never freed, so no destructor runs for it at exit. It
// holds factories, so just the chosen subcommand is constructed.
const std::map<std::string, std::function<std::unique_ptr<Subcommand>()>>& Subcommands() {
  static const auto* table = new std::map<std::string, std::function<std::unique_ptr<Subcommand>()>>{
      {"apply", NewApplySubcommand},
      {"cherry-pick", NewCherryPickSubcommand},
      {"commit", NewCommitSubcommand},
      {"conflicts", NewConflictsSubcommand},
      {"merge", NewMergeSubcommand},
      {"rebase", NewRebaseSubcommand},
      {"resolve", NewResolveSubcommand},
      {"revert", NewRevertSubcommand},
      {"submodule", NewSubmoduleSubcommand},
  };
  return *table;
}

int Main(int argc, char** argv) {
  InitLibgit2();
  std::ios::sync_with_stdio(false);

  std::vector<std::string> args(argv, argv + argc);
  // The program's own option set defines nothing; parsing stops at once at the program path.
  flag::FlagSet top("tavrin-gitbridge", flag::ErrorHandling::kExitOnError);
  (void)top.Parse(args);
  // Arg(0) is the program path, so a subcommand name needs two arguments. For "tavrin-gitbridge
  // merge -request X", Arg(1) is "merge" and that subcommand's own flag set parses "-request" and
  // "X".
  if (top.NArg() < 2) Fatal("missing subcommand");
  const std::string name = top.Arg(1);
  auto found = Subcommands().find(name);
  if (found == Subcommands().end()) Fatal("unknown subcommand: " + base::Quote(name));

  std::unique_ptr<Subcommand> sub = found->second();
  std::unique_ptr<flag::FlagSet> flags = sub->Flags();
  (void)flags->Parse(std::vector<std::string>(top.Args().begin() + 2, top.Args().end()));
  // Checked before Run, so a stray word stops the process before the repository is opened.
  if (flags->NArg() > 0) Fatal(flags->Name() + ": trailing arguments");

  if (auto ok = sub->Run(base::Context::Background(), std::cin, std::cout); !ok) {
    Fatal(name + ": " + ok.error().Text());
  }
  std::cout.flush();
  return 0;
}

}  // namespace
}  // namespace repository_tools::gitbridge::cmd

int main(int argc, char** argv) { return repository_tools::gitbridge::cmd::Main(argc, argv); }
