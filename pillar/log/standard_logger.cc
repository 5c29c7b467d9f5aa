/*
 * Holds the current level, encoder and sink behind one mutex, together with a ready `Logger` built
 * from them. Each setter changes one part and rebuilds that logger under the same lock, so `Get`
 * only copies it and never sees a half-made change.
 */
#include "pillar/log/standard_logger.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "pillar/correlation/context.h"
#include "pillar/log/sinks.h"
#include "pillar/log/text_encoder.h"

namespace pillar::log {

// `current_` is built from the members, not the parameters, which have been moved from by then.
// This relies on `current_` being declared last in the class.
SettableLogger::SettableLogger(Level level, std::shared_ptr<const Encoder> encoder, std::shared_ptr<Sink> sink)
    : level_(level), encoder_(std::move(encoder)), sink_(std::move(sink)), current_(level_, encoder_, sink_) {}

Logger SettableLogger::Get() const {
  base::MutexLock lock(&mu_);
  return current_;
}

Level SettableLogger::GetLevel() const {
  base::MutexLock lock(&mu_);
  return level_;
}

void SettableLogger::SetLevel(Level level) {
  base::MutexLock lock(&mu_);
  level_ = level;
  RebuildLocked();
}

void SettableLogger::SetEncoder(std::shared_ptr<const Encoder> encoder) {
  base::MutexLock lock(&mu_);
  encoder_ = std::move(encoder);
  RebuildLocked();
}

std::shared_ptr<const Encoder> SettableLogger::GetEncoder() const {
  base::MutexLock lock(&mu_);
  return encoder_;
}

void SettableLogger::SetOutput(std::shared_ptr<Sink> sink) {
  base::MutexLock lock(&mu_);
  sink_ = std::move(sink);
  RebuildLocked();
}

void SettableLogger::RebuildLocked() { current_ = Logger(level_, encoder_, sink_); }

SettableLogger& StandardLogger() {
  static auto& logger = *new SettableLogger(Level::kInfo, std::make_shared<TextEncoder>(), FdSink::Stderr());
  return logger;
}

// Takes a snapshot of the settings, so a later `SetLevel` or `SetOutput` does not reach the
// returned logger.
Logger ContextLogger(const base::Context& ctx) {
  return StandardLogger().Get().With({Field::String("correlation_id", correlation::ExtractFromContext(ctx))});
}

void Fatal(const Logger& logger, std::string_view msg, std::initializer_list<Field> fields) {
  logger.Log(Level::kFatal, msg, std::span<const Field>(fields.begin(), fields.size()));
  std::cout.flush();
  std::fflush(stdout);
  // Other tasks may still run: skip static destructors, which they could be using.
  std::_Exit(1);
}

}  // namespace pillar::log
