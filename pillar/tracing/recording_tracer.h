#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pillar/tracing/tracer.h"

namespace pillar::tracing {

// The text-map key of a span context ("VARNEL_TRACE", environment style) and its HTTP header and RPC
// metadata key ("varnel-trace"). The value is 32 hexadecimal digits of trace ID, "-", 16 of span ID, "-"
// and "01" for a sampled trace or "00".
inline constexpr std::string_view kTextMapKey = "VARNEL_TRACE";
inline constexpr std::string_view kHttpHeaderKey = "varnel-trace";

struct RecordingTracerOptions {
  // Required.
  std::string service_name;
  // "const" (param 0: record nothing, otherwise everything), "probabilistic" (param: the share of traces
  // recorded), "ratelimiting" and "remote" (everything is recorded: there is no agent to ask); "" is "const"
  // with param 1.
  std::string sampler_type;
  double sampler_param = 1;
  // Writes a plain line on standard error for each finished span.
  bool debug = false;
  // Where spans would be reported. Spans never leave the process; the settings are kept for the record.
  std::string http_endpoint;
  std::string udp_endpoint;
  // How many finished spans are kept (the oldest are dropped first).
  size_t max_kept_spans = 1024;
};

// A span as it was when it finished.
struct FinishedSpan {
  std::string service_name;
  std::string operation_name;
  SpanContext context;
  // 0 for the first span of a trace.
  uint64_t parent_span_id = 0;
  std::vector<std::pair<std::string, TagValue>> tags;
  struct Log {
    std::chrono::system_clock::time_point time;
    std::vector<LogField> fields;
  };
  std::vector<Log> logs;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point finish;
};

// A tracer that keeps its sampled, finished spans in memory: spans are not exported anywhere. Thread-safe.
class RecordingTracer : public Tracer, public std::enable_shared_from_this<RecordingTracer> {
 public:
  // Fails with "no service name provided" or "unknown sampler type: x".
  static base::Result<std::shared_ptr<RecordingTracer>> Create(RecordingTracerOptions options);

  std::shared_ptr<Span> StartSpan(std::string operation_name, StartSpanOptions options = {}) override;
  base::Result<void> Inject(const SpanContext& context, Format format, const TextMapWriter& carrier) override;
  base::Result<SpanContext> Extract(Format format, const TextMapReader& carrier) override;

  const RecordingTracerOptions& Options() const { return options_; }
  // The kept spans, oldest first.
  std::vector<FinishedSpan> FinishedSpans() const;

  // Called by the tracer's spans.
  void Record(FinishedSpan span);

  explicit RecordingTracer(RecordingTracerOptions options);

 private:
  bool Sample();

  const RecordingTracerOptions options_;
  mutable base::Mutex mu_;
  std::mt19937_64 random_ ABSL_GUARDED_BY(mu_);
  std::deque<FinishedSpan> finished_ ABSL_GUARDED_BY(mu_);
};

}  // namespace pillar::tracing
