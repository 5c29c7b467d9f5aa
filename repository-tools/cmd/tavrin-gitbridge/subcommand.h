#pragma once

#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "repository-tools/internal/flag/flag.h"

namespace repository_tools::gitbridge::cmd {

// One subcommand: its option set (bound to the subcommand's fields), then its run over the standard streams.
class Subcommand {
 public:
  virtual ~Subcommand() = default;
  virtual std::unique_ptr<flag::FlagSet> Flags() = 0;
  virtual base::Result<void> Run(const base::Context& ctx, std::istream& in, std::ostream& out) = 0;
};

std::unique_ptr<Subcommand> NewCommitSubcommand();
std::unique_ptr<Subcommand> NewMergeSubcommand();
std::unique_ptr<Subcommand> NewConflictsSubcommand();
std::unique_ptr<Subcommand> NewResolveSubcommand();
std::unique_ptr<Subcommand> NewCherryPickSubcommand();
std::unique_ptr<Subcommand> NewRevertSubcommand();


}  // namespace repository_tools::gitbridge::cmd
