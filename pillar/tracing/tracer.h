#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pillar::tracing {

// What `Extract` fails with when the carrier holds no span context.
extern const base::Error kErrSpanContextNotFound;
// What `Extract` fails with when the carrier's span context cannot be read.
extern const base::Error kErrSpanContextCorrupted;

using TagValue = std::variant<std::string, int64_t, double, bool>;

struct LogField {
  std::string key;
  TagValue value;
  friend bool operator==(const LogField&, const LogField&) = default;
};

// What identifies a span across process boundaries. A plain value type.
struct SpanContext {
  uint64_t trace_id_high = 0;
  uint64_t trace_id_low = 0;
  uint64_t span_id = 0;
  bool sampled = false;

  bool IsValid() const { return (trace_id_high != 0 || trace_id_low != 0) && span_id != 0; }
  // 32 lower-case hexadecimal digits.
  std::string TraceIdString() const;
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

class Tracer;

// One timed operation with tags and log records. Thread-safe; `Finish` ends it once (later calls, and
// changes after it, are ignored).
class Span {
 public:
  virtual ~Span() = default;
  virtual SpanContext Context() const = 0;
  virtual void SetTag(std::string key, TagValue value) = 0;
  virtual void LogFields(std::vector<LogField> fields) = 0;
  virtual void Finish() = 0;
  // The tracer that started the span; it outlives the span.
  virtual Tracer& GetTracer() const = 0;
};

struct StartSpanOptions {
  // The parent; a new trace when empty or invalid.
  std::optional<SpanContext> child_of;
  std::vector<std::pair<std::string, TagValue>> tags;
};

// How a span context is written into a carrier of text pairs.
enum class Format {
  // Keys fit for process environments; compared without regard to case when read.
  kTextMap,
  // Keys fit for HTTP headers and RPC metadata; compared without regard to case when read.
  kHttpHeaders,
};

using TextMapWriter = std::function<void(std::string key, std::string value)>;
// Calls `visit` for every pair of the carrier.
using TextMapReader =
    std::function<void(const std::function<void(std::string_view key, std::string_view value)>& visit)>;

// Starts spans and carries their contexts across process boundaries. Thread-safe.
class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual std::shared_ptr<Span> StartSpan(std::string operation_name, StartSpanOptions options = {}) = 0;
  virtual base::Result<void> Inject(const SpanContext& context, Format format, const TextMapWriter& carrier) = 0;
  // Fails with `kErrSpanContextNotFound` or `kErrSpanContextCorrupted`.
  virtual base::Result<SpanContext> Extract(Format format, const TextMapReader& carrier) = 0;
};

// A tracer that records nothing: its spans carry an invalid context, injection writes nothing and
// extraction finds nothing.
class NopTracer : public Tracer {
 public:
  std::shared_ptr<Span> StartSpan(std::string operation_name, StartSpanOptions options = {}) override;
  base::Result<void> Inject(const SpanContext& context, Format format, const TextMapWriter& carrier) override;
  base::Result<SpanContext> Extract(Format format, const TextMapReader& carrier) override;
};

// Releases what a tracer holds when the program ends.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Result<void> Close() = 0;
};

// A closer that does nothing and never fails.
class NopCloser : public Closer {
 public:
  base::Result<void> Close() override { return base::Ok(); }
};

// The process-wide tracer: a `NopTracer` unless replaced. Thread-safe.
std::shared_ptr<Tracer> GlobalTracer();
// Replaces the process-wide tracer and returns the one it replaces. Meant for `main` before threads start,
// and for tests.
std::shared_ptr<Tracer> SetGlobalTracer(std::shared_ptr<Tracer> tracer);

// A child of `ctx` whose current span is `span`.
base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span);
// The current span of `ctx`, or null.
std::shared_ptr<Span> SpanFromContext(const base::Context& ctx);

// A child of the context's span (a new trace when it has none), started by `tracer`, and a context that
// holds it.
std::pair<std::shared_ptr<Span>, base::Context> StartSpanFromContext(const base::Context& ctx, Tracer& tracer,
                                                                     std::string operation_name,
                                                                     StartSpanOptions options = {});

}  // namespace pillar::tracing
