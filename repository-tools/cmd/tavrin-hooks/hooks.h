#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "repository-tools/internal/log/hook_logger.h"

// `tavrin-hooks`, the git hook relay: git runs it as the update, pre-receive, post-receive,
// reference-transaction and pack-objects hooks, and it hands each hook to the storage service.
namespace repository_tools::cmd::tavrin_hooks {

// Standard input, output and error of the relay. The descriptors are not owned.
struct Stdio {
  int in = 0;
  int out = 1;
  int err = 2;
};

// Runs the subcommand of `args` (the program's path first) and returns the process's exit status, or the
// error that ends it through the hook logger's fatal path.
base::Result<int> Run(const std::vector<std::string>& args, const log::HookLogger& logger, Stdio stdio = {});

}  // namespace repository_tools::cmd::tavrin_hooks
