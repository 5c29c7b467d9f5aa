#pragma once

#include <functional>
#include <vector>

#include "base/error.h"
#include "repository-tools/internal/tavrin/config/config.h"

namespace repository_tools::tavrin::config {

// The pack-objects cache's own failures, comparable by identity.
extern const base::Error kErrPackObjectsCacheNegativeMaxAge;
extern const base::Error kErrPackObjectsCacheNoStorages;
extern const base::Error kErrPackObjectsCacheRelativePath;

// Further checks `Validate` runs, in order, after its own. Add to it only before any validation runs.
using ValidationHook = std::function<base::Result<void>(const Cfg& cfg)>;
std::vector<ValidationHook>& ValidationHooks();

// Whether TAVRIN_TESTING_NO_GIT_HOOKS is exactly "1": the ruby hooks are then not checked.
bool SkipHooks();

}  // namespace repository_tools::tavrin::config
