/*
 * Starts spans, decides whether they are sampled, and keeps and reports the sampled ones once they
 * finish. StartSpan fills a FinishedSpan with the IDs, start time and sampling decision and wraps
 * it in a RecordingSpan, which adds tags and logs until Finish moves the record back through
 * Record. Each span shares ownership of its tracer, so the tracer must itself be held by a
 * shared_ptr, as Create arranges. Inject and Extract turn a context into colon-separated
 * hexadecimal text and back. A span and its tracer have separate mutexes, and the span releases
 * its own before it calls Record.
 */
#include "pillar/tracing/recording_tracer.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <charconv>

#include "pillar/log/sinks.h"

namespace pillar::tracing {

namespace {

class RecordingSpan : public Span {
 public:
  RecordingSpan(std::shared_ptr<RecordingTracer> tracer, FinishedSpan record)
      : tracer_(std::move(tracer)), record_(std::move(record)) {}

  // The context is fixed at construction. Finish moves the record out, but moving a SpanContext
  // merely copies its integers and bool, so this answer stays the same afterwards.
  SpanContext Context() const override { return record_.context; }
  void SetTag(std::string key, TagValue value) override {
    base::MutexLock lock(&mu_);
    // An unsampled record is never handed to the tracer, so its tags are dropped here instead of
    // stored.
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
      // Set under the lock and before the sampling check, so that of several concurrent calls just
      // one goes on to Record.
      finished_ = true;
      if (!record_.context.sampled) return;
      record_.finish = std::chrono::system_clock::now();
      done = std::move(record_);
    }
    // Runs after mu_ is released, because Record takes the tracer's mutex and may call the
    // reporter.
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

// The whole text must be digits: from_chars takes neither "0x" nor a sign for an unsigned type,
// stops at the first other character and reports a value over 64 bits in ec. "12" gives 18, while
// "1g" and "" fail.
bool ParseHex(std::string_view s, uint64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "trace:span:parent:flags", hexadecimal, the trace ID up to 32 digits and the others up to 16.
base::Result<SpanContext> ParseContext(std::string_view v) {
  // Lives outside the block below because v is made to point into it and is read until the
  // function returns.
  std::string decoded;
  if (v.find('%') != std::string_view::npos) {
    for (size_t i = 0; i < v.size(); ++i) {
      // "%3A" becomes 3 * 16 + 10 = 58, a colon. An escape that is cut short or not hexadecimal is
      // copied as it stands, and its percent sign then makes the parsing fail.
      if (v[i] == '%' && i + 2 < v.size() && Unhex(v[i + 1]) >= 0 && Unhex(v[i + 2]) >= 0) {
        decoded.push_back(static_cast<char>(Unhex(v[i + 1]) * 16 + Unhex(v[i + 2])));
        i += 2;
      } else {
        decoded.push_back(v[i]);
      }
    }
    v = decoded;
  }
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    size_t colon = v.find(':');
    if (colon == std::string_view::npos) return base::Fail(kErrSpanContextCorrupted);
    parts[i] = v.substr(0, colon);
    v.remove_prefix(colon + 1);
  }
  // Holds everything after the third colon: "abc:1:0:1:1" leaves "1:1" here, which the length
  // check refuses.
  parts[3] = v;
  SpanContext c;
  std::string_view trace = parts[0];
  uint64_t parent = 0, flags = 0;
  if (trace.size() > 32 || parts[1].size() > 16 || parts[2].size() > 16 || parts[3].size() > 2) {
    return base::Fail(kErrSpanContextCorrupted);
  }
  // The last 16 digits are the low half and those before them the high half: "10000000000000002"
  // splits into "1" and "0000000000000002". A shorter ID leaves the high half 0.
  if (trace.size() > 16) {
    if (!ParseHex(trace.substr(0, trace.size() - 16), c.trace_id_high)) return base::Fail(kErrSpanContextCorrupted);
    trace.remove_prefix(trace.size() - 16);
  }
  // The parent is parsed so that a malformed one is refused, then dropped, since SpanContext has
  // no field for it.
  if (!ParseHex(trace, c.trace_id_low) || !ParseHex(parts[1], c.span_id) || !ParseHex(parts[2], parent) ||
      !ParseHex(parts[3], flags)) {
    return base::Fail(kErrSpanContextCorrupted);
  }
  // Bit 0 samples; bit 1 (debug) forces sampling too.
  c.sampled = (flags & 3) != 0;
  if (!c.IsValid()) return base::Fail(kErrSpanContextCorrupted);
  return c;
}

}  // namespace

// The balance may reach at least 1 because Allow spends whole traces: at 0.5 traces a second, a
// cap of 0.5 would never let one through.
RecordingTracer::RecordingTracer(RecordingTracerOptions options)
    : options_(std::move(options)),
      random_(std::random_device()()),
      limiter_(options_.sampler_param, std::max(options_.sampler_param, 1.0)) {}

base::Result<std::shared_ptr<RecordingTracer>> RecordingTracer::Create(RecordingTracerOptions options) {
  if (options.service_name.empty()) return base::Fail("no service name provided");
  const std::string& type = options.sampler_type;
  if (!type.empty() && type != "const" && type != "probabilistic" && type != "ratelimiting" && type != "remote") {
    return base::Fail("unknown sampler type: " + type);
  }
  return std::make_shared<RecordingTracer>(std::move(options));
}

// Takes mu_ itself for the random draw and the limiter, so the caller must not hold it.
bool RecordingTracer::Sample(std::string_view operation) {
  const std::string& type = options_.sampler_type;
  if (type == "const") return options_.sampler_param != 0;
  if (type == "remote" && options_.sampler != nullptr) return options_.sampler->IsSampled(operation);
  if (type == "probabilistic" || type == "remote") {
    const double p = type == "remote" ? kRemoteInitialProbability : options_.sampler_param;
    base::MutexLock lock(&mu_);
    // The draw lies in [0, 1), so p = 0 never samples and p = 1 always does.
    return std::uniform_real_distribution<double>(0, 1)(random_) < p;
  }
  if (type == "ratelimiting") {
    base::MutexLock lock(&mu_);
    return limiter_.Allow();
  }
  // Reached with the empty type, as Create refuses unknown names.
  return true;
}

std::shared_ptr<Span> RecordingTracer::StartSpan(std::string operation_name, StartSpanOptions options) {
  FinishedSpan r;
  r.service_name = options_.service_name;
  r.operation_name = std::move(operation_name);
  r.start = std::chrono::system_clock::now();
  {
    base::MutexLock lock(&mu_);
    // Zero is redrawn because IsValid rejects a zero span ID and a zero parent_span_id marks the
    // first span of a trace.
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
  // A valid parent has a nonzero span ID, so zero means a new trace, which needs its own decision.
  // This stays outside the locked block because Sample may lock mu_ again.
  if (r.parent_span_id == 0) r.context.sampled = Sample(r.operation_name);
  if (r.context.sampled) r.tags = std::move(options.tags);
  return std::make_shared<RecordingSpan>(shared_from_this(), std::move(r));
}

base::Result<void> RecordingTracer::Inject(const SpanContext& context, Format, const TextMapWriter& carrier) {
  if (!context.IsValid()) return base::Fail("tracing: invalid span context");
  // The low half is padded to 16 digits when a high half precedes it; otherwise 1 and 2 would
  // become "12" and read back as a single low half.
  std::string trace = context.trace_id_high != 0
                          ? fmt::format("{:x}{:016x}", context.trace_id_high, context.trace_id_low)
                          : fmt::format("{:x}", context.trace_id_low);
  // An unsampled context is written too, with flag 0, so that the receiver can follow the
  // decision.
  carrier(std::string(kContextKey), fmt::format("{}:{:x}:0:{}", trace, context.span_id, context.sampled ? 1 : 0));
  return base::Ok();
}

base::Result<SpanContext> RecordingTracer::Extract(Format, const TextMapReader& carrier) {
  std::optional<std::string> found;
  carrier([&](std::string_view k, std::string_view v) {
    // The first matching key wins. The value is copied because the view is used after the visit
    // has ended.
    if (!found && EqualFold(k, kContextKey)) found = std::string(v);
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
  if (options_.max_kept_spans > 0) {
    base::MutexLock lock(&mu_);
    // Stores a copy, since the reporter below may still take the span itself.
    finished_.push_back(span);
    while (finished_.size() > options_.max_kept_spans) finished_.pop_front();
  }
  if (options_.reporter) options_.reporter->Report(std::move(span));
}

}  // namespace pillar::tracing
