#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "pillar/log/initialize.h"
#include "pillar/log/logger.h"
#include "pillar/log/standard_logger.h"

namespace repository_tools::log {

// The RPC library's severity variable: "INFO"/"info", "WARNING"/"warning" or "ERROR"/"error".
inline constexpr char kRpcSeverityVariable[] = "GRPC_GO_LOG_SEVERITY_LEVEL";

using pillar::log::ParseLevel;

// Sets the format and level of every logger in `loggers`, once at start before the tool's tasks run.
//  - format "json" or "text" gives each logger that encoder, with times in UTC as "2006-01-02T15:04:05.000Z";
//    "" keeps each logger's encoder; anything else writes the fatal entry "invalid logger format" (field
//    "format") through the standard logger and ends the process with status 1.
//  - the level is parsed by name; a name that does not parse, "" included, means info.
//  - the RPC library's logger (`RpcLibraryLogger()`, told apart by identity) takes `MapGrpcLogLevel` of the
//    level, and the RPC library's own messages are routed into it.
void Configure(std::span<pillar::log::SettableLogger* const> loggers, std::string_view format,
               std::string_view level);

// The RPC library logger's level for a configured `level`: the level the severity variable names, else
// `level` with info raised to warning.
pillar::log::Level MapGrpcLogLevel(pillar::log::Level level);

// Sends the RPC library's own log messages to `RpcLibraryLogger()` from now on, at the severities its level
// lets through.
void RouteRpcLibraryLogs();

}  // namespace repository_tools::log
