#pragma once

#include <vector>

#include "pillar/log/standard_logger.h"

namespace repository_tools::log {

// The process-wide logger of the repository tools: the shared service library's standard logger.
pillar::log::SettableLogger& DefaultLogger();
// The logger meant for the RPC library's own messages: text at info until configured.
pillar::log::SettableLogger& RpcLibraryLogger();
// The loggers the log configuration sets up, in this order: `DefaultLogger`, `RpcLibraryLogger`.
std::vector<pillar::log::SettableLogger*> Loggers();

// Sends both loggers of `Loggers` to standard output, the start-up setting of the tools whose output is
// their log (the backup tool, the clone prober). The hook relay never calls it: its standard output carries
// git's data.
void UseStandardOutput();

}  // namespace repository_tools::log
