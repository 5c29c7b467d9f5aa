/*
 * Hands out the two process-wide loggers and can move both to standard output. Loggers fixes which
 * ones are set up together, and UseStandardOutput goes through that list.
 */
#include "repository-tools/internal/log/loggers.h"

#include <unistd.h>

#include <memory>

#include "pillar/log/sinks.h"
#include "pillar/log/text_encoder.h"

namespace repository_tools::log {

pillar::log::SettableLogger& DefaultLogger() { return pillar::log::StandardLogger(); }

pillar::log::SettableLogger& RpcLibraryLogger() {
  // Built on first use and never destroyed, so code that logs during process exit still finds it.
  static auto& logger = *new pillar::log::SettableLogger(
      pillar::log::Level::kInfo, std::make_shared<pillar::log::TextEncoder>(), pillar::log::FdSink::Stderr());
  return logger;
}

std::vector<pillar::log::SettableLogger*> Loggers() { return {&DefaultLogger(), &RpcLibraryLogger()}; }

void UseStandardOutput() {
  static const auto& stdout_sink =
      *new std::shared_ptr<pillar::log::Sink>(std::make_shared<pillar::log::FdSink>(STDOUT_FILENO));
  for (pillar::log::SettableLogger* l : Loggers()) l->SetOutput(stdout_sink);
}

}  // namespace repository_tools::log
