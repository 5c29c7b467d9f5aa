#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"
#include "repository-tools/internal/blackbox/config.h"

namespace repository_tools::blackbox {

// Registers the eight gauges of the prober ("tavrin_blackbox_git_http_...", label "probe") in the process's
// default registry. Once per process, before `Run`; a second call changes nothing.
void RegisterGauges();

// Listens on the configured address, then runs the probe loop on a task of its own beside the metrics
// listener on that address. Returns only when listening or serving fails, with that error.
base::Result<void> Run(const Config& config);

// Runs the probes in configuration order, sleeping `SleepDuration` after each round, until `ctx` ends. A
// probe that takes longer than `SleepDuration` is cut off and logged as failed.
void ProbeLoop(const base::Context& ctx, const Config& config);

}  // namespace repository_tools::blackbox
