#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pillar/tracing/sampler.h"
#include "pillar/tracing/tracer.h"

namespace pillar::tracing {

// The key under which a span context travels, in the tracing backend's own format, so that traces join
// with peers that use it: in HTTP headers, RPC metadata and text maps alike (read without regard to case).
// The value is "trace:span:parent:flags" in lower-case hexadecimal without leading zeros: the trace ID (up
// to 32 digits), the span ID, the parent's span ID ("0": peers do not read it) and the flags (1: sampled,
// 2: debug, which also samples). Percent-escapes in a value read are decoded.
inline constexpr std::string_view kContextKey = "uber-trace-id";

struct FinishedSpan;

// Takes the tracer's finished, sampled spans, for instance to send them to a collector. Thread-safe; never
// blocks.
class SpanReporter {
 public:
  virtual ~SpanReporter() = default;
  virtual void Report(FinishedSpan span) = 0;
};

struct RecordingTracerOptions {
  // Required.
  std::string service_name;
  // See `RecordingTracer::Create`.
  std::string sampler_type;
  double sampler_param = 1;
  // Decides for the "remote" type; null: the remote sampler's first probability, as before any answer.
  std::shared_ptr<Sampler> sampler;
  // Writes a plain line on standard error for each finished span.
  bool debug = false;
  // Where the driver reports spans: the collector's URL, or the agent's "host:port".
  std::string http_endpoint;
  std::string udp_endpoint;
  // How many finished spans are kept in memory (the oldest are dropped first).
  size_t max_kept_spans = 1024;
  // Where finished spans go besides; null for nowhere.
  std::shared_ptr<SpanReporter> reporter;
};

// The share of traces the "remote" sampler records until the sampling manager first answers.
inline constexpr double kRemoteInitialProbability = 0.001;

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

// A tracer that hands its sampled, finished spans to its reporter and keeps the latest in memory.
// Thread-safe.
class RecordingTracer : public Tracer, public std::enable_shared_from_this<RecordingTracer> {
 public:
  // Fails with "no service name provided" or "unknown sampler type: x".
  // Sampler types: "const" (param 0: record nothing, otherwise everything), "probabilistic" (param: the
  // share of traces recorded), "ratelimiting" (param: traces recorded per second at most), "remote" (the
  // options' sampler, which follows what the sampling manager says); "" is "const" with param 1. A child
  // follows its parent's decision.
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
  bool Sample(std::string_view operation);

  const RecordingTracerOptions options_;
  mutable base::Mutex mu_;
  std::mt19937_64 random_ ABSL_GUARDED_BY(mu_);
  // The "ratelimiting" sampler's credit: at most a second's worth, and at least one trace.
  RateLimiter limiter_ ABSL_GUARDED_BY(mu_);
  std::deque<FinishedSpan> finished_ ABSL_GUARDED_BY(mu_);
};

}  // namespace pillar::tracing
