#pragma once

#include <functional>

#include "pillar/log/logger.h"

namespace pillar::librarylog {

// What the libraries we link write on their own is kept off the bare standard error, so that a program's
// log stream holds only its own records and a hook's standard error (which git shows to the pushing user)
// only our texts.

// The RPC library's log messages go to the logger `logger` returns at the time of each message, at their
// own severity (debug, info or error). Which severities the library hands over stays its own setting
// (GRPC_VERBOSITY, or what the caller sets), errors only by default. Call at start, before the first RPC; a
// later call replaces the logger. Thread-safe.
void Route(std::function<pillar::log::Logger()> logger);

// The same, always to `logger`.
void Route(pillar::log::Logger logger);

// Runs `fn`, a library call that writes a line of its own straight to standard error (the CPU profiler's
// report when a profile stops, "PROFILE: interrupts/evictions/bytes = ..."), with standard error sent
// nowhere meanwhile. Records of our loggers logged meanwhile wait and come out afterwards; what other code
// writes to standard error directly in that moment is lost. `fn` must be short.
void Quietly(const std::function<void()>& fn);

}  // namespace pillar::librarylog
