#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "repository-tools/cmd/tavrin-hooks/hooks.h"

namespace repository_tools::cmd::tavrin_hooks {

// `tavrin-hooks check <config_path>`: loads the storage service's configuration and asks the web
// application's internal API whether it is reachable, printing the answer on standard output. Returns the
// exit status: 0 after the answer, 1 after a dated failure line on standard error.
base::Result<int> Check(const std::vector<std::string>& args, Stdio stdio);

}  // namespace repository_tools::cmd::tavrin_hooks
