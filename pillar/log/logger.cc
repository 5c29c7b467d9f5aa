/*
 * Implements the logger as a handle on an immutable, shared `Core`. Deriving a child copies the
 * core, changes the copy and wraps it anew, so loggers can be shared between threads without a
 * lock. `Log` checks the threshold, gathers views into an `Entry`, has it encoded into a
 * per-thread buffer and passes that to the sink.
 */
#include "pillar/log/logger.h"

#include <climits>
#include <utility>

namespace pillar::log {

namespace {

// A threshold above every level: what a no-op logger holds.
constexpr int kOff = INT_MAX;

// Records larger than this are not kept as the thread's reusable buffer.
constexpr size_t kMaxKeptBuffer = 64 * 1024;

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  // Reached only by a value cast from outside the enumeration.
  return "unknown";
}

// A default core is the no-op logger: encoder and sink are null, and only the `kOff` threshold
// keeps `Log` from using them.
struct Logger::Core {
  int min_level = kOff;
  std::shared_ptr<const Encoder> encoder;
  std::shared_ptr<Sink> sink;
  std::string name;
  std::vector<Field> fields;
};

Logger::Logger(Level level, std::shared_ptr<const Encoder> encoder, std::shared_ptr<Sink> sink)
    : core_(std::make_shared<const Core>(
          Core{static_cast<int>(level), std::move(encoder), std::move(sink), std::string(), {}})) {}

Logger Logger::Nop() {
  // Never destroyed, so no-op loggers still work while static objects are torn down.
  static const auto& nop = *new std::shared_ptr<const Core>(std::make_shared<const Core>());
  return Logger(nop);
}

Logger Logger::With(std::initializer_list<Field> fields) const { return With(std::vector<Field>(fields)); }

Logger Logger::With(std::vector<Field> fields) const {
  if (core_->min_level == kOff || fields.empty()) return *this;
  Core core = *core_;
  core.fields.reserve(core.fields.size() + fields.size());
  for (Field& f : fields) {
    if (f.GetKind() != Field::Kind::kSkip) core.fields.push_back(std::move(f));
  }
  return Logger(std::make_shared<const Core>(std::move(core)));
}

Logger Logger::Named(std::string_view name) const {
  if (core_->min_level == kOff || name.empty()) return *this;
  Core core = *core_;
  // "a" and then "b" gives "a.b".
  if (!core.name.empty()) core.name += '.';
  core.name += name;
  return Logger(std::make_shared<const Core>(std::move(core)));
}

Logger Logger::WithLevel(Level level) const {
  // Lowering the threshold of a no-op core would make `Log` call its null encoder.
  if (core_->min_level == kOff) return *this;
  Core core = *core_;
  core.min_level = static_cast<int>(level);
  return Logger(std::make_shared<const Core>(std::move(core)));
}

bool Logger::Enabled(Level level) const { return static_cast<int>(level) >= core_->min_level; }

const std::string& Logger::Name() const { return core_->name; }

// The span points into the core, so it is valid only while a logger holding that core lives.
std::span<const Field> Logger::Fields() const { return core_->fields; }

void Logger::Log(Level level, std::string_view msg, std::span<const Field> fields) const {
  if (!Enabled(level)) return;
  Entry entry{
      .level = level,
      .time = std::chrono::system_clock::now(),
      .logger_name = core_->name,
      .message = msg,
      .logger_fields = core_->fields,
      .fields = fields,
  };
  // One buffer per thread spares an allocation per entry; encoders never log, so it is never re-entered.
  thread_local std::string buffer;
  buffer.clear();
  core_->encoder->Encode(entry, buffer);
  // The record is a view of the buffer, which the thread's next entry overwrites.
  core_->sink->Write(buffer);
  // Clearing keeps the capacity, so the swap is what releases the memory of an oversized record.
  if (buffer.capacity() > kMaxKeptBuffer) std::string().swap(buffer);
}

}  // namespace pillar::log
