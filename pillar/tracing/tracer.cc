/*
 * Provides a tracer that does nothing, the process-wide tracer, and helpers that keep a current
 * span in a base::Context. StartSpanFromContext joins the pieces: it finds the parent in the
 * context, has the given tracer start the span and returns a context holding it, so nested calls
 * form a chain of parents. The process-wide tracer is guarded by a mutex, and callers receive
 * their own shared_ptr to it.
 */
#include "pillar/tracing/tracer.h"

#include <fmt/format.h>

#include "base/mutex.h"

namespace pillar::tracing {

const base::Error kErrSpanContextNotFound("tracing: span context not found in carrier");
const base::Error kErrSpanContextCorrupted("tracing: span context corrupted");

namespace {

class NopSpan : public Span {
 public:
  // Keeps a plain reference without ownership, so the tracer must outlive the span.
  explicit NopSpan(Tracer& tracer) : tracer_(tracer) {}
  SpanContext Context() const override { return {}; }
  void SetTag(std::string, TagValue) override {}
  void LogFields(std::vector<LogField>) override {}
  void Finish() override {}
  Tracer& GetTracer() const override { return tracer_; }

 private:
  Tracer& tracer_;
};

constinit const base::ContextKey<std::shared_ptr<Span>> kSpanKey("tracing_span");

struct GlobalState {
  base::Mutex mu;
  std::shared_ptr<Tracer> tracer ABSL_GUARDED_BY(mu) = std::make_shared<NopTracer>();
};

GlobalState& Global() {
  // Created on first use and never deleted, so it stays usable while static objects are destroyed
  // at exit.
  static auto& state = *new GlobalState();
  return state;
}

}  // namespace

std::string SpanContext::TraceIdString() const { return fmt::format("{:016x}{:016x}", trace_id_high, trace_id_low); }

std::shared_ptr<Span> NopTracer::StartSpan(std::string, StartSpanOptions) { return std::make_shared<NopSpan>(*this); }

base::Result<void> NopTracer::Inject(const SpanContext&, Format, const TextMapWriter&) { return base::Ok(); }

base::Result<SpanContext> NopTracer::Extract(Format, const TextMapReader&) {
  return base::Fail(kErrSpanContextNotFound);
}

std::shared_ptr<Tracer> GlobalTracer() {
  GlobalState& g = Global();
  base::MutexLock lock(&g.mu);
  return g.tracer;
}

std::shared_ptr<Tracer> SetGlobalTracer(std::shared_ptr<Tracer> tracer) {
  GlobalState& g = Global();
  base::MutexLock lock(&g.mu);
  // After the swap the parameter holds the previous tracer, which passes to the caller instead of
  // being released under the lock.
  std::swap(g.tracer, tracer);
  return tracer;
}

base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span) {
  return base::WithValue(ctx, kSpanKey, std::move(span));
}

std::shared_ptr<Span> SpanFromContext(const base::Context& ctx) {
  const std::shared_ptr<Span>* span = ctx.Value(kSpanKey);
  return span != nullptr ? *span : nullptr;
}

std::pair<std::shared_ptr<Span>, base::Context> StartSpanFromContext(const base::Context& ctx, Tracer& tracer,
                                                                     std::string operation_name,
                                                                     StartSpanOptions options) {
  // An explicit parent takes precedence over the context's span, even if it is invalid.
  if (!options.child_of) {
    if (std::shared_ptr<Span> parent = SpanFromContext(ctx)) options.child_of = parent->Context();
  }
  std::shared_ptr<Span> span = tracer.StartSpan(std::move(operation_name), std::move(options));
  // Copies the pointer, so it must come before the return statement moves span away.
  base::Context child = ContextWithSpan(ctx, span);
  return {std::move(span), std::move(child)};
}

}  // namespace pillar::tracing
