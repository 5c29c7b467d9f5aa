/*
 * Decides how loudly a failure is reported. Processing errors pass through three filters in order,
 * ending in the error tracker, while send errors are at most a debug line and become a fixed
 * status.
 */
#include "agent-server/internal/tool/grpctool/handle_errors.h"

#include <string>

#include "agent-server/internal/tool/errz/errz.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "pillar/rpc/status.h"

namespace agent_server::tool::grpctool {

void HandleProcessingError(const base::Context& ctx, const pillar::log::Logger& log,
                           pillar::errortracking::Tracker& tracker, std::string_view msg, const base::Error& err) {
  // Tested before the user mark, so a cancellation is dropped even if a user error wraps it.
  if (RequestCanceled(err)) return;
  if (errz::IsUserError(err)) {
    log.Info(msg, {pillar::log::Field::Err(err)});
    return;
  }
  log.Error(msg, {pillar::log::Field::Err(err)});
  tracker.Capture(base::Wrap(err, std::string(msg)), {pillar::errortracking::WithContext(ctx)});
}

base::Error HandleSendError(const pillar::log::Logger& log, std::string_view msg, const base::Error& err) {
  if (!RequestCanceled(err)) log.Debug(msg, {pillar::log::Field::Err(err)});
  // The cause stays in the log; the returned status carries only fixed text.
  return pillar::rpc::NewStatusError(base::StatusCode::kUnavailable, "gRPC send failed");
}

}  // namespace agent_server::tool::grpctool
