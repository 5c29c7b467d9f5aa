#pragma once

#include <memory>
#include <string_view>

#include "pillar/log/logger.h"

namespace pillar::log {

// The process-wide plain logger, for libraries that report outside any structured logger (a tracer
// driver's warnings, say): each message becomes "2006/01/02 15:04:05 message" in local time on a line of
// standard error. Thread-safe.
void PrintStd(std::string_view message);

// Sends `PrintStd` lines to `sink` instead and returns the sink it replaces. Meant for `main` before threads
// start, and for tests.
std::shared_ptr<Sink> SetStdOutput(std::shared_ptr<Sink> sink);

}  // namespace pillar::log
