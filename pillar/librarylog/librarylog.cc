#include "pillar/librarylog/librarylog.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "pillar/log/sinks.h"

namespace pillar::librarylog {
namespace {

using pillar::log::Level;

struct Target {
  base::Mutex mu;
  std::function<pillar::log::Logger()> logger ABSL_GUARDED_BY(mu);
};

// Never destroyed: the RPC library's threads may log while the process exits.
Target& TheTarget() {
  static auto& target = *new Target;
  return target;
}

void Forward(gpr_log_func_args* args) {
  Level level = Level::kError;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = Level::kDebug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = Level::kInfo;
  const std::string_view msg = args->message != nullptr ? args->message : "";
  std::function<pillar::log::Logger()> logger;
  {
    Target& target = TheTarget();
    base::MutexLock lock(&target.mu);
    logger = target.logger;
  }
  if (logger) logger().Log(level, msg, {});
}

}  // namespace

void Route(std::function<pillar::log::Logger()> logger) {
  {
    Target& target = TheTarget();
    base::MutexLock lock(&target.mu);
    target.logger = std::move(logger);
  }
  gpr_set_log_function(Forward);
}

void Route(pillar::log::Logger logger) {
  Route([logger = std::move(logger)] { return logger; });
}

void Quietly(const std::function<void()>& fn) {
  // Between two of our records, so that none is cut in two by the switch.
  pillar::log::FdSink::HoldStderr([&fn] {
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0 || ::dup2(null, STDERR_FILENO) < 0) {
      // Nowhere to send it: the call runs all the same, as it would without us.
      if (saved >= 0) ::close(saved);
      if (null >= 0) ::close(null);
      fn();
      return;
    }
    ::close(null);
    fn();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  });
}

}  // namespace pillar::librarylog
