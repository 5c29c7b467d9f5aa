#include "pillar/tracing/recording_tracer.h"

#include <fmt/format.h>
#include <strings.h>

#include <charconv>

#include "pillar/log/sinks.h"

namespace pillar::tracing {

namespace {

class RecordingSpan : public Span {
 public:
  RecordingSpan(std::shared_ptr<RecordingTracer> tracer, FinishedSpan record)
      : tracer_(std::move(tracer)), record_(std::move(record)) {}

  SpanContext Context() const override { return record_.context; }
  void SetTag(std::string key, TagValue value) override {
    base::MutexLock lock(&mu_);
    if (finished_ || !record_.context.sampled) return;
    record_.tags.emplace_back(std::move(key), std::move(value));
  }
  void LogFields(std::vector<LogField> fields) override {
    base::MutexLock lock(&mu_);
    if (finished_ || !record_.context.sampled) return;
    record_.logs.push_back({std::chrono::system_clock::now(), std::move(fields)});
  }
  void Finish() override {
    FinishedSpan done;
    {
      base::MutexLock lock(&mu_);
      if (finished_) return;
      finished_ = true;
      if (!record_.context.sampled) return;
      record_.finish = std::chrono::system_clock::now();
      done = std::move(record_);
    }
    tracer_->Record(std::move(done));
  }
  Tracer& GetTracer() const override { return *tracer_; }

 private:
  const std::shared_ptr<RecordingTracer> tracer_;
  mutable base::Mutex mu_;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  FinishedSpan record_ ABSL_GUARDED_BY(mu_);
};

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool ParseHex(std::string_view s, uint64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

base::Result<SpanContext> ParseContext(std::string_view v) {
  // 32 hex digits, "-", 16 hex digits, "-", "00" or "01".
  if (v.size() != 32 + 1 + 16 + 1 + 2 || v[32] != '-' || v[49] != '-') return base::Fail(kErrSpanContextCorrupted);
  SpanContext c;
  if (!ParseHex(v.substr(0, 16), c.trace_id_high) || !ParseHex(v.substr(16, 16), c.trace_id_low) ||
      !ParseHex(v.substr(33, 16), c.span_id)) {
    return base::Fail(kErrSpanContextCorrupted);
  }
  std::string_view flags = v.substr(50);
  if (flags != "00" && flags != "01") return base::Fail(kErrSpanContextCorrupted);
  c.sampled = flags == "01";
  if (!c.IsValid()) return base::Fail(kErrSpanContextCorrupted);
  return c;
}

}  // namespace

RecordingTracer::RecordingTracer(RecordingTracerOptions options)
    : options_(std::move(options)), random_(std::random_device()()) {}

base::Result<std::shared_ptr<RecordingTracer>> RecordingTracer::Create(RecordingTracerOptions options) {
  if (options.service_name.empty()) return base::Fail("no service name provided");
  const std::string& type = options.sampler_type;
  if (!type.empty() && type != "const" && type != "probabilistic" && type != "ratelimiting" && type != "remote") {
    return base::Fail("unknown sampler type: " + type);
  }
  return std::make_shared<RecordingTracer>(std::move(options));
}

bool RecordingTracer::Sample() {
  const std::string& type = options_.sampler_type;
  if (type == "const") return options_.sampler_param != 0;
  if (type == "probabilistic") {
    base::MutexLock lock(&mu_);
    return std::uniform_real_distribution<double>(0, 1)(random_) < options_.sampler_param;
  }
  return true;
}

std::shared_ptr<Span> RecordingTracer::StartSpan(std::string operation_name, StartSpanOptions options) {
  FinishedSpan r;
  r.service_name = options_.service_name;
  r.operation_name = std::move(operation_name);
  r.start = std::chrono::system_clock::now();
  {
    base::MutexLock lock(&mu_);
    do {
      r.context.span_id = random_();
    } while (r.context.span_id == 0);
    if (options.child_of && options.child_of->IsValid()) {
      r.context.trace_id_high = options.child_of->trace_id_high;
      r.context.trace_id_low = options.child_of->trace_id_low;
      r.context.sampled = options.child_of->sampled;
      r.parent_span_id = options.child_of->span_id;
    } else {
      r.context.trace_id_high = random_();
      do {
        r.context.trace_id_low = random_();
      } while (r.context.trace_id_low == 0);
    }
  }
  if (r.parent_span_id == 0) r.context.sampled = Sample();
  if (r.context.sampled) r.tags = std::move(options.tags);
  return std::make_shared<RecordingSpan>(shared_from_this(), std::move(r));
}

base::Result<void> RecordingTracer::Inject(const SpanContext& context, Format format, const TextMapWriter& carrier) {
  if (!context.IsValid()) return base::Fail("tracing: invalid span context");
  std::string value =
      fmt::format("{}-{:016x}-{}", context.TraceIdString(), context.span_id, context.sampled ? "01" : "00");
  carrier(std::string(format == Format::kTextMap ? kTextMapKey : kHttpHeaderKey), std::move(value));
  return base::Ok();
}

base::Result<SpanContext> RecordingTracer::Extract(Format format, const TextMapReader& carrier) {
  const std::string_view key = format == Format::kTextMap ? kTextMapKey : kHttpHeaderKey;
  std::optional<std::string> found;
  carrier([&](std::string_view k, std::string_view v) {
    if (!found && EqualFold(k, key)) found = std::string(v);
  });
  if (!found) return base::Fail(kErrSpanContextNotFound);
  return ParseContext(*found);
}

std::vector<FinishedSpan> RecordingTracer::FinishedSpans() const {
  base::MutexLock lock(&mu_);
  return {finished_.begin(), finished_.end()};
}

void RecordingTracer::Record(FinishedSpan span) {
  if (options_.debug) {
    pillar::log::FdSink::Stderr()->Write(fmt::format("Reporting span {}:{:016x} {} {}\n", span.context.TraceIdString(),
                                                     span.context.span_id, span.service_name, span.operation_name));
  }
  base::MutexLock lock(&mu_);
  finished_.push_back(std::move(span));
  while (finished_.size() > options_.max_kept_spans) finished_.pop_front();
}

}  // namespace pillar::tracing
