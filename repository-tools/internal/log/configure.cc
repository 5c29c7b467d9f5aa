/*
 * Gives a list of loggers one format and one level, then lines gRPC's own filter up with them.
 * Configure settles the encoder and level, sets each logger, and calls RouteRpcLibraryLogs last,
 * because that function reads the level back from RpcLibraryLogger.
 */
#include "repository-tools/internal/log/configure.h"

#include <grpc/support/log.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/strings.h"
#include "pillar/librarylog/librarylog.h"
#include "pillar/log/text_encoder.h"
#include "repository-tools/internal/log/loggers.h"

namespace repository_tools::log {

using pillar::log::Level;

Level MapGrpcLogLevel(Level level) {
  const char* env = std::getenv(kRpcSeverityVariable);
  const std::string value = env != nullptr ? env : "";
  // The variable wins in both directions: with "error" configured, "INFO" still gives info. Other
  // spellings, such as "Info", fall through to the configured level.
  if (value == "INFO" || value == "info") return Level::kInfo;
  if (value == "ERROR" || value == "error") return Level::kError;
  if (value == "WARNING" || value == "warning") return Level::kWarn;
  return level == Level::kInfo ? Level::kWarn : level;
}

void RouteRpcLibraryLogs() {
  // The library filters before calling us: let through what the logger would write. It has no warning
  // severity, so a warning level takes its errors only.
  const Level level = RpcLibraryLogger().GetLevel();
  gpr_log_severity min = GPR_LOG_SEVERITY_ERROR;
  if (level == Level::kDebug) {
    min = GPR_LOG_SEVERITY_DEBUG;
  } else if (level == Level::kInfo) {
    min = GPR_LOG_SEVERITY_INFO;
  }
  gpr_set_log_verbosity(min);
  // The lambda looks the logger up when it is called instead of capturing one here.
  pillar::librarylog::Route([] { return RpcLibraryLogger().Get(); });
}

void Configure(std::span<pillar::log::SettableLogger* const> loggers, std::string_view format,
               std::string_view level) {
  std::shared_ptr<const pillar::log::Encoder> encoder;
  if (format == "json") {
    encoder = std::make_shared<pillar::log::SortedJsonEncoder>(pillar::log::TimeLayout::kMillisUtc);
  } else if (format == "text") {
    encoder = std::make_shared<pillar::log::TextEncoder>(pillar::log::TimeLayout::kMillisUtc);
  } else if (!format.empty()) {
    pillar::log::Fatal(pillar::log::StandardLogger().Get(), "invalid logger format",
                       {pillar::log::Field::String("format", std::string(format))});
  }
  auto parsed = ParseLevel(level);
  const Level lvl = parsed ? *parsed : Level::kInfo;
  bool routes_rpc_library = false;
  for (pillar::log::SettableLogger* logger : loggers) {
    if (logger == &RpcLibraryLogger()) {
      logger->SetLevel(MapGrpcLogLevel(lvl));
      routes_rpc_library = true;
    } else {
      logger->SetLevel(lvl);
    }
    // The encoder is null only for an empty format. Otherwise one object is shared by the whole
    // list.
    if (encoder) logger->SetEncoder(encoder);
  }
  // A list without the RPC logger leaves the library's verbosity and routing as they were.
  if (routes_rpc_library) RouteRpcLibraryLogs();
}

}  // namespace repository_tools::log
