#include <string>
#include <vector>

#include "pillar/librarylog/librarylog.h"
#include "repository-tools/cmd/tavrin-hooks/hooks.h"
#include "repository-tools/internal/log/hook_logger.h"

int main(int argc, char** argv) {
  // First, so that every way out can be logged.
  repository_tools::log::HookLogger logger;
  // Git shows the hook's standard error to the pushing user: the RPC library's own lines go to the hook log.
  pillar::librarylog::Route(logger.Logger());
  std::vector<std::string> args(argv, argv + argc);
  base::Result<int> status = repository_tools::cmd::tavrin_hooks::Run(args, logger);
  if (!status) logger.Fatal(status.error());
  return *status;
}
