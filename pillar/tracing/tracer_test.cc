/*
 * Checks the tracers through their public interface: how spans are linked, recorded and kept, how
 * contexts are written and read, how sampling is decided, and how the global tracer is replaced.
 * Most tests build a RecordingTracer with NewTracer, finish some spans and read them back from
 * FinishedSpans, which lists them in the order they finished. Carriers are plain maps, written by
 * a lambda and read through ReadMap. The global tracer is state shared by the whole process, so
 * the test that replaces it puts the previous one back.
 */
#include "pillar/tracing/tracer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "pillar/tracing/recording_tracer.h"

namespace pillar::tracing {
namespace {

// With the default options the sampler type is empty, so every new trace is sampled. A failed
// Create marks the test as failed and yields null.
std::shared_ptr<RecordingTracer> NewTracer(RecordingTracerOptions options = {.service_name = "svc"}) {
  auto t = RecordingTracer::Create(std::move(options));
  EXPECT_TRUE(t.has_value());
  return t.value_or(nullptr);
}

// The reader refers to the map without copying it, so the map must outlive it. A temporary map
// passed inside an Extract call lives until that whole statement ends, which is long enough.
TextMapReader ReadMap(const std::map<std::string, std::string>& m) {
  return [&m](const auto& visit) {
    for (const auto& [k, v] : m) visit(k, v);
  };
}

// The child finishes before the root, so it comes first in the kept spans even though it started
// later.
TEST(RecordingTracerTest, ParentChildTagsAndLogs) {
  auto tracer = NewTracer();
  auto root = tracer->StartSpan("root", {.tags = {{"span.kind", std::string("server")}}});
  auto [child, ctx] = StartSpanFromContext(ContextWithSpan(base::Context::Background(), root), *tracer, "child");
  EXPECT_EQ(SpanFromContext(ctx), child);
  child->SetTag("n", int64_t{3});
  child->LogFields({{"event", std::string("x")}, {"status", int64_t{200}}});
  child->Finish();
  // The second Finish must add no record, hence two spans in all, and the tag set after it must
  // not appear among the child's tags.
  child->Finish();
  child->SetTag("late", true);
  root->Finish();

  auto spans = tracer->FinishedSpans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].operation_name, "child");
  EXPECT_EQ(spans[0].service_name, "svc");
  EXPECT_EQ(spans[0].context.trace_id_low, root->Context().trace_id_low);
  EXPECT_EQ(spans[0].context.trace_id_high, root->Context().trace_id_high);
  EXPECT_EQ(spans[0].parent_span_id, root->Context().span_id);
  EXPECT_NE(spans[0].context.span_id, root->Context().span_id);
  EXPECT_EQ(spans[0].tags, (std::vector<std::pair<std::string, TagValue>>{{"n", int64_t{3}}}));
  ASSERT_EQ(spans[0].logs.size(), 1u);
  EXPECT_EQ(spans[0].logs[0].fields, (std::vector<LogField>{{"event", std::string("x")}, {"status", int64_t{200}}}));
  EXPECT_EQ(spans[1].operation_name, "root");
  EXPECT_EQ(spans[1].parent_span_id, 0u);
  EXPECT_EQ(spans[1].tags, (std::vector<std::pair<std::string, TagValue>>{{"span.kind", std::string("server")}}));
}

// Both formats must give the same context back, including the sampled flag, from a single pair in
// the carrier.
TEST(RecordingTracerTest, InjectExtractRoundTrip) {
  auto tracer = NewTracer();
  auto span = tracer->StartSpan("op");
  for (Format f : {Format::kTextMap, Format::kHttpHeaders}) {
    std::map<std::string, std::string> carrier;
    ASSERT_TRUE(tracer->Inject(span->Context(), f, [&](std::string k, std::string v) { carrier[k] = v; }));
    ASSERT_EQ(carrier.size(), 1u);
    // Carriers may change the key's case (HTTP canonical form, RPC metadata lower case).
    std::map<std::string, std::string> recased;
    for (const auto& [k, v] : carrier) recased["Uber-Trace-ID"] = v;
    auto got = tracer->Extract(f, ReadMap(recased));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, span->Context());
  }
}

// The backend's own format, as its other clients write it: hexadecimal without leading zeros.
TEST(RecordingTracerTest, ContextFormat) {
  auto tracer = NewTracer();
  std::map<std::string, std::string> carrier;
  auto write = [&](std::string k, std::string v) { carrier[k] = v; };
  // The high half is 0 and left out, so the trace ID is just "abc"; the third field is always
  // written as 0.
  ASSERT_TRUE(tracer->Inject({.trace_id_high = 0, .trace_id_low = 0xabc, .span_id = 0x12, .sampled = true},
                             Format::kHttpHeaders, write));
  EXPECT_EQ(carrier, (std::map<std::string, std::string>{{"uber-trace-id", "abc:12:0:1"}}));
  ASSERT_TRUE(tracer->Inject({.trace_id_high = 0x1, .trace_id_low = 0x2, .span_id = 0xff, .sampled = false},
                             Format::kTextMap, write));
  // The second Inject overwrote the same key. With a high half of 1, the low half 2 is padded to
  // 16 digits, which makes 17 in all.
  EXPECT_EQ(carrier["uber-trace-id"], "10000000000000002:ff:0:0");

  struct Case {
    std::string_view value;
    SpanContext want;
  };
  // In the third case the 32 digits split into two halves of 16, the parent 7 is read but not
  // kept, and flags 3 sets both bits that sample.
  const Case kCases[] = {
      {"abc:12:0:1", {.trace_id_high = 0, .trace_id_low = 0xabc, .span_id = 0x12, .sampled = true}},
      {"10000000000000002:ff:0:0", {.trace_id_high = 1, .trace_id_low = 2, .span_id = 0xff, .sampled = false}},
      {"ffffffffffffffffeeeeeeeeeeeeeeee:1:7:3",
       {.trace_id_high = ~0ull, .trace_id_low = 0xeeeeeeeeeeeeeeee, .span_id = 1, .sampled = true}},
      // Debug traces are sampled; an escaped value (as some clients write headers) reads the same.
      {"5:6:0:2", {.trace_id_high = 0, .trace_id_low = 5, .span_id = 6, .sampled = true}},
      {"5%3A6%3A0%3A1", {.trace_id_high = 0, .trace_id_low = 5, .span_id = 6, .sampled = true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    auto got = tracer->Extract(Format::kHttpHeaders, ReadMap({{"uber-trace-id", std::string(c.value)}}));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Separates the two errors: without the key the context is not found, while a key with an
// unreadable value means it is corrupted. Each case names the error it expects by pointer.
TEST(RecordingTracerTest, ExtractFailures) {
  auto tracer = NewTracer();
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> carrier;
    const base::Error* want;
  };
  // These are the longest IDs accepted, 32 and 16 digits, so one more digit in the cases below is
  // too long.
  const std::string trace(32, 'a'), span(16, 'b');
  // "short" and "three_parts" run out of colons, and "five_parts" leaves "1:1" as flags, one
  // character over the limit of two. The zero IDs parse well but fail IsValid.
  const Case kCases[] = {
      {"empty", {}, &kErrSpanContextNotFound},
      {"other_keys", {{"x-request-id", "1"}}, &kErrSpanContextNotFound},
      {"short", {{"uber-trace-id", "abc"}}, &kErrSpanContextCorrupted},
      {"three_parts", {{"uber-trace-id", "abc:1:0"}}, &kErrSpanContextCorrupted},
      {"five_parts", {{"uber-trace-id", "abc:1:0:1:1"}}, &kErrSpanContextCorrupted},
      {"not_hex", {{"uber-trace-id", std::string(32, 'g') + ":" + span + ":0:1"}}, &kErrSpanContextCorrupted},
      {"trace_too_long", {{"uber-trace-id", trace + "a:" + span + ":0:1"}}, &kErrSpanContextCorrupted},
      {"span_too_long", {{"uber-trace-id", trace + ":" + span + "b:0:1"}}, &kErrSpanContextCorrupted},
      {"empty_span", {{"uber-trace-id", trace + "::0:1"}}, &kErrSpanContextCorrupted},
      {"bad_flags", {{"uber-trace-id", trace + ":" + span + ":0:x"}}, &kErrSpanContextCorrupted},
      {"zero_trace", {{"uber-trace-id", "0:" + span + ":0:1"}}, &kErrSpanContextCorrupted},
      {"zero_span", {{"uber-trace-id", trace + ":0:0:1"}}, &kErrSpanContextCorrupted},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = tracer->Extract(Format::kHttpHeaders, ReadMap(c.carrier));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Text();
  }
  // The same full-width IDs are accepted when nothing else is wrong, and flags 0 reads as a valid,
  // unsampled context.
  auto ok = tracer->Extract(Format::kHttpHeaders, ReadMap({{"uber-trace-id", trace + ":" + span + ":0:0"}}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->sampled);
  EXPECT_EQ(ok->span_id, 0xbbbbbbbbbbbbbbbbu);
}

// Goes through the sampler types by counting sampled contexts or kept spans. Unsampled spans still
// have valid IDs, so the decision can be passed on to children.
TEST(RecordingTracerTest, Sampling) {
  auto never = NewTracer({.service_name = "s", .sampler_type = "const", .sampler_param = 0});
  auto span = never->StartSpan("a");
  EXPECT_TRUE(span->Context().IsValid());
  EXPECT_FALSE(span->Context().sampled);
  span->Finish();
  EXPECT_TRUE(never->FinishedSpans().empty());

  // A child follows its parent's decision, whatever its own tracer would decide.
  auto always = NewTracer({.service_name = "s", .sampler_type = "const", .sampler_param = 1});
  // The parent comes from another tracer and is unsampled, so this tracer keeps nothing although
  // its own sampler would record everything.
  auto child = always->StartSpan("b", {.child_of = span->Context()});
  child->Finish();
  EXPECT_TRUE(always->FinishedSpans().empty());

  // A second's worth of traces at once, then the rate's.
  const auto start = std::chrono::steady_clock::now();
  // The bucket starts full with 2 traces, which gives the lower bound. The clock was read before
  // the tracer was made, so the elapsed time covers all the refill: after 0.3 seconds the upper
  // bound is 2 + 0 + 1 = 3.
  auto limited = NewTracer({.service_name = "s", .sampler_type = "ratelimiting", .sampler_param = 2});
  int sampled = 0;
  for (int i = 0; i < 10; ++i) sampled += limited->StartSpan("r")->Context().sampled ? 1 : 0;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(sampled, 2);
  EXPECT_LE(sampled, 2 + static_cast<int>(2 * elapsed) + 1);
  auto probable = NewTracer({.service_name = "s", .sampler_type = "probabilistic", .sampler_param = 0.5});
  sampled = 0;
  // The generator is seeded at random, so the bounds are wide: 1000 are expected with a standard
  // deviation of about 22, and the limits lie 200 away on either side.
  for (int i = 0; i < 2000; ++i) sampled += probable->StartSpan("p")->Context().sampled ? 1 : 0;
  EXPECT_GT(sampled, 800);
  EXPECT_LT(sampled, 1200);

  // Finishing the third span pushes out "1", the oldest, and leaves "2" and "3".
  auto kept = NewTracer({.service_name = "s", .max_kept_spans = 2});
  for (const char* name : {"1", "2", "3"}) kept->StartSpan(name)->Finish();
  auto spans = kept->FinishedSpans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].operation_name, "2");
}

// The service name is checked first, and an empty sampler type is allowed, so the empty options
// fail on the name alone.
TEST(RecordingTracerTest, CreateFailures) {
  auto no_name = RecordingTracer::Create({});
  ASSERT_FALSE(no_name.has_value());
  EXPECT_EQ(no_name.error().Text(), "no service name provided");
  auto bad_sampler = RecordingTracer::Create({.service_name = "s", .sampler_type = "sometimes"});
  ASSERT_FALSE(bad_sampler.has_value());
  EXPECT_EQ(bad_sampler.error().Text(), "unknown sampler type: sometimes");
}

// Injecting the invalid context succeeds here, whereas RecordingTracer refuses it. Extraction
// reports the context as not found even with the right key present, because NopTracer never looks
// at the carrier.
TEST(NopTracerTest, RecordsNothing) {
  NopTracer tracer;
  auto span = tracer.StartSpan("x");
  EXPECT_FALSE(span->Context().IsValid());
  bool wrote = false;
  EXPECT_TRUE(tracer.Inject(span->Context(), Format::kHttpHeaders, [&](std::string, std::string) { wrote = true; }));
  EXPECT_FALSE(wrote);
  auto got = tracer.Extract(Format::kTextMap, ReadMap({{"uber-trace-id", "x"}}));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), kErrSpanContextNotFound));
  // A context without a span gives null, not a span that does nothing.
  EXPECT_EQ(SpanFromContext(base::Context::Background()), nullptr);
}

// The first check holds only if nothing earlier in the process has left another tracer in place.
TEST(GlobalTracerTest, DefaultIsNopAndCanBeReplaced) {
  EXPECT_NE(std::dynamic_pointer_cast<NopTracer>(GlobalTracer()), nullptr);
  auto tracer = NewTracer();
  auto previous = SetGlobalTracer(tracer);
  EXPECT_EQ(GlobalTracer(), tracer);
  // Puts the first tracer back, so later tests in the same process see the default again.
  SetGlobalTracer(previous);
  EXPECT_NE(std::dynamic_pointer_cast<NopTracer>(GlobalTracer()), nullptr);
}

}  // namespace
}  // namespace pillar::tracing
