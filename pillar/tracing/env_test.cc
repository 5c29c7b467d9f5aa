/*
 * Tests reading a request context from environment entries, writing one into them, and the round
 * trip through both. The entries are passed as lists, so the child's side is tested without
 * starting a process. Two pieces of process-wide state are involved: the global tracer, which a
 * scoped helper swaps and restores, and the VARNEL_TRACING variable, which the injector reads
 * directly.
 */
#include "pillar/tracing/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "pillar/correlation/context.h"
#include "pillar/tracing/recording_tracer.h"
#include "pillar/tracing/tracer.h"

namespace pillar::tracing {
namespace {

// Installs `tracer` as the process-wide tracer for the test's scope.
class ScopedGlobalTracer {
 public:
  // `SetGlobalTracer` returns the tracer it replaces, which is kept here so that the destructor
  // can put it back.
  explicit ScopedGlobalTracer(std::shared_ptr<Tracer> tracer) : old_(SetGlobalTracer(std::move(tracer))) {}
  ~ScopedGlobalTracer() { SetGlobalTracer(old_); }

 private:
  std::shared_ptr<Tracer> old_;
};

TEST(ExtractFromEnvTest, CorrelationIdFromTheEnvironment) {
  struct Case {
    std::string_view name;
    std::vector<std::string> env;
    std::string want;
  };
  const Case kCases[] = {
      {"set", {"PATH=/bin", "CORRELATION_ID=abc"}, "abc"},
      {"empty", {"CORRELATION_ID="}, ""},
      {"unset", {"PATH=/bin"}, ""},
      {"entry without equals is skipped", {"CORRELATION_ID", "X=1"}, ""},
      {"value keeps further equals", {"CORRELATION_ID=a=b"}, "a=b"},
      {"later entry wins", {"CORRELATION_ID=one", "CORRELATION_ID=two"}, "two"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [ctx, finish] = ExtractFromEnvEntries(base::Context::Background(), c.env);
    EXPECT_EQ(correlation::ExtractFromContext(ctx), c.want);
    // The default tracer finds no span.
    EXPECT_EQ(SpanFromContext(ctx), nullptr);
    finish();
  }
}

TEST(ExtractFromEnvTest, StartsAnExecuteSpanUnderTheParentFromTheEnvironment) {
  auto tracer = RecordingTracer::Create({.service_name = "tavrin-hooks"}).value();
  // Must be in place before the extraction below, which takes its tracer from the process-wide
  // setting and not from an argument.
  ScopedGlobalTracer scoped(tracer);
  auto parent = tracer->StartSpan("parent");
  std::vector<std::string> env = {"CORRELATION_ID=cid"};
  // Plays the parent process: the tracer's own injected pairs become "NAME=value" entries next to
  // the correlation ID.
  ASSERT_TRUE(tracer
                  ->Inject(parent->Context(), Format::kTextMap,
                           [&](std::string k, std::string v) { env.push_back(k + "=" + v); })
                  .has_value());
  auto [ctx, finish] = ExtractFromEnvEntries(base::Context::Background(), env);
  auto span = SpanFromContext(ctx);
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->Context().trace_id_low, parent->Context().trace_id_low);
  finish();
  std::vector<FinishedSpan> spans = tracer->FinishedSpans();
  // The parent is never finished in this test, so the one recorded span is "execute".
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].operation_name, "execute");
  EXPECT_EQ(spans[0].parent_span_id, parent->Context().span_id);
  std::vector<std::pair<std::string, TagValue>> want_tags = {{"span.kind", std::string("server")},
                                                             {"correlation_id", std::string("cid")}};
  // The vectors compare in order: "span.kind" is set when the options are built and
  // "correlation_id" is appended after it.
  EXPECT_EQ(spans[0].tags, want_tags);
}

TEST(EnvInjectorTest, AppendsSortedAdditions) {
  EnvInjector inject = NewEnvInjector();
  ::unsetenv("VARNEL_TRACING");
  // With no correlation ID, no variable and no span, the list comes back unchanged.
  EXPECT_EQ(inject(base::Context::Background(), {"A=1"}), (std::vector<std::string>{"A=1"}));

  ::setenv("VARNEL_TRACING", "", 1);
  base::Context ctx = correlation::ContextWithCorrelation(base::Context::Background(), "abc");
  // The caller's old entry stays first; the additions follow it in sorted order, including the
  // variable that is set but empty.
  EXPECT_EQ(inject(ctx, {"CORRELATION_ID=old"}),
            (std::vector<std::string>{"CORRELATION_ID=old", "CORRELATION_ID=abc", "VARNEL_TRACING="}));
  ::unsetenv("VARNEL_TRACING");
}

TEST(EnvInjectorTest, CarriesTheSpanToTheChildAndBack) {
  auto tracer = RecordingTracer::Create({.service_name = "tavrin"}).value();
  ScopedGlobalTracer scoped(tracer);
  auto [span, ctx] = StartSpanFromContext(base::Context::Background(), *tracer, "spawn");
  std::vector<std::string> env = NewEnvInjector()(ctx, {});
  // The span is the one addition here: the context has no correlation ID, and VARNEL_TRACING must
  // be unset in the test process or it would be a second entry.
  ASSERT_EQ(env.size(), 1u);
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(env[0].rfind(std::string(kContextKey) + "=", 0), 0u) << env[0];
  auto [child_ctx, finish] = ExtractFromEnvEntries(base::Context::Background(), env);
  ASSERT_NE(SpanFromContext(child_ctx), nullptr);
  EXPECT_EQ(SpanFromContext(child_ctx)->Context().trace_id_low, span->Context().trace_id_low);
  finish();
}

}  // namespace
}  // namespace pillar::tracing
