#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "pillar/errortracking/errortracking.h"
#include "pillar/log/logger.h"

namespace agent_server::tool::grpctool {

// Reports an error met while serving a request: nothing when it only says that the request was cancelled
// or timed out; `msg` at info level with the error when a user can fix it; otherwise `msg` at error level
// with the error, and "<msg>: <error>" to `tracker`, tagged with the correlation ID of `ctx`.
void HandleProcessingError(const base::Context& ctx, const pillar::log::Logger& log,
                           pillar::errortracking::Tracker& tracker, std::string_view msg, const base::Error& err);

// Reports a failed send on a stream (`msg` at debug level with the error, unless the request was
// cancelled) and returns what the call ends with: Unavailable "gRPC send failed".
base::Error HandleSendError(const pillar::log::Logger& log, std::string_view msg, const base::Error& err);

}  // namespace agent_server::tool::grpctool
