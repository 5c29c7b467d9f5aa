/*
 * Checks the conversions in both directions, the validation of a request head, and the defaulting
 * functions on a test message. The conversion tests go there and back and compare with the input,
 * which also covers names that have no values. The defaulting tests pair unset fields with fields
 * already set, and the last one expects misuse to end the process.
 */
#include "agent-server/internal/tool/prototool/prototool.h"

#include <google/protobuf/duration.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent-server/internal/tool/validator/validator.h"
#include "internal/tool/prototool/testdata/defaults.pb.h"

namespace agent_server::tool::prototool {
namespace {

using namespace std::chrono_literals;
using ::varnel::agent::prototool::HttpRequest;
using ::varnel::agent::prototool::HttpResponse;
using ::varnel::agent::prototool::testdata::Section;

TEST(ConversionTest, HeaderKeysPassUnchangedBothWays) {
  pillar::httpclient::Header h;
  h.Raw()["x-lower"] = {"a", "b"};
  h.Raw()["Content-Type"] = {"text/plain"};
  // A name without values must still be there after both conversions.
  h.Raw()["Empty"] = {};
  ValuesMap m = HttpHeaderToValuesMap(h);
  ASSERT_EQ(m.size(), 3u);
  ASSERT_EQ(m.count("x-lower"), 1u);
  EXPECT_EQ(m.at("x-lower").value_size(), 2);
  EXPECT_EQ(m.at("x-lower").value(1), "b");
  EXPECT_EQ(m.at("Empty").value_size(), 0);
  // The round trip must restore the spelling of each name, the order of values and the empty
  // entry.
  EXPECT_EQ(ValuesMapToHttpHeader(m), h);

  HttpResponse resp;
  *resp.mutable_header() = m;
  EXPECT_EQ(HttpHeader(resp).Raw().count("x-lower"), 1u) << "never canonicalised";
  EXPECT_TRUE(ValuesMapToHttpHeader(ValuesMap()).Empty());
  EXPECT_TRUE(HttpHeaderToValuesMap(pillar::httpclient::Header()).empty());
}

TEST(ConversionTest, QueryValues) {
  base::Values v;
  v.Add("q", "1");
  v.Add("q", "2");
  v.Add("Mixed", "x y");
  ValuesMap m = UrlValuesToValuesMap(v);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("q").value_size(), 2);
  EXPECT_EQ(m.at("Mixed").value(0), "x y");
  EXPECT_EQ(ValuesMapToUrlValues(m), v);

  HttpRequest req;
  *req.mutable_query() = m;
  (*req.mutable_query())["none"];  // an entry without values
  // The entry without values disappears on the way to query values, so the encoded text below has
  // only the two names that carry some.
  base::Values back = UrlQuery(req);
  // The names come out in byte order, which puts the upper-case M before q; the space becomes a
  // plus sign.
  EXPECT_EQ(back.Encode(), "Mixed=x+y&q=1&q=2");
  EXPECT_TRUE(ValuesMapToUrlValues(ValuesMap()).Empty());
}

TEST(ValidationTest, RequestHeadNeedsMethodAndPath) {
  struct Case {
    std::string_view name, method, path, want;
  };
  // An empty want marks the case that must pass; the others must fail with exactly this text.
  const Case kCases[] = {
      {"ok", "GET", "/x", ""},
      {"no_method", "", "/x", "invalid HttpRequest.Method: value length must be at least 1 runes"},
      {"no_path", "GET", "", "invalid HttpRequest.UrlPath: value length must be at least 1 runes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpRequest r;
    r.set_method(std::string(c.method));
    r.set_url_path(std::string(c.path));
    auto v = validator::Validate(r);
    if (c.want.empty()) {
      EXPECT_TRUE(v.has_value()) << v.error().Text();
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Text(), c.want);
    }
  }
}

TEST(DefaultingTest, NotNilCreatesOnlyMissingMessages) {
  Section s;
  auto* child = NotNil(s, "child");
  ASSERT_TRUE(s.has_child());
  // Equal pointers show that NotNil returns the message held by the section, so writes through the
  // result reach it.
  EXPECT_EQ(child, s.mutable_child());
  s.mutable_child()->set_address("kept");
  s.mutable_child()->set_pool_size(3);
  // The second call must return the same object with its fields intact rather than a fresh one.
  EXPECT_EQ(NotNil(s, "child"), child);
  EXPECT_EQ(s.child().address(), "kept");
  EXPECT_EQ(s.child().pool_size(), 3u);
}

TEST(DefaultingTest, ScalarsTakeTheDefaultOnlyWhenZero) {
  Section unset;
  String(unset, "address", "127.0.0.1:8151");
  Uint32(unset, "pool_size", 10);
  Float64(unset, "rate", 2.5);
  EXPECT_EQ(unset.address(), "127.0.0.1:8151");
  EXPECT_EQ(unset.pool_size(), 10u);
  EXPECT_EQ(unset.rate(), 2.5);

  // Each value here is non-zero and differs from the default offered, so an overwrite would show.
  Section set;
  set.set_address("a");
  set.set_pool_size(1);
  set.set_rate(0.5);
  String(set, "address", "b");
  Uint32(set, "pool_size", 2);
  Float64(set, "rate", 3);
  EXPECT_EQ(set.address(), "a");
  EXPECT_EQ(set.pool_size(), 1u);
  EXPECT_EQ(set.rate(), 0.5);

  struct Case {
    std::string_view name;
    double in, want;
  };
  // Only zero counts as unset, so -1 stays although it is below zero.
  const Case kCases[] = {{"zero", 0.0, 7}, {"negative_zero", -0.0, 7}, {"negative", -1, -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Section f;
    f.set_rate(c.in);
    Float64(f, "rate", 7);
    EXPECT_EQ(f.rate(), c.want);
  }
  // NaN does not equal itself, so it cannot go in the table above, which compares with EXPECT_EQ,
  // and is tested with isnan instead.
  Section nan;
  nan.set_rate(std::numeric_limits<double>::quiet_NaN());
  Float64(nan, "rate", 7);
  EXPECT_TRUE(std::isnan(nan.rate()));
}

TEST(DefaultingTest, Durations) {
  struct Case {
    std::string_view name;
    std::chrono::nanoseconds d;
    int64_t want_seconds;
    int32_t want_nanos;
  };
  // The split is into whole seconds and remaining nanoseconds: 1500 ms becomes 1 and 500000000,
  // and the negative case carries its sign in both parts. With 20 ns the seconds are 0 and
  // everything is in the nanos.
  const Case kCases[] = {
      {"one_and_a_half", 1500ms, 1, 500'000'000},
      {"negative", -1500ms, -1, -500'000'000},
      {"whole", 60s, 60, 0},
      {"below_a_second", 20ns, 0, 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Section s;
    Duration(s, "timeout", c.d);
    ASSERT_TRUE(s.has_timeout());
    EXPECT_EQ(s.timeout().seconds(), c.want_seconds);
    EXPECT_EQ(s.timeout().nanos(), c.want_nanos);
  }
  Section zero;
  // Taking the mutable pointer is enough to mark the field present, with both parts at zero.
  zero.mutable_timeout();
  Duration(zero, "timeout", 5s);
  EXPECT_EQ(zero.timeout().seconds(), 0) << "a configured zero duration stays";
  EXPECT_EQ(zero.timeout().nanos(), 0);
}

TEST(DefaultingTest, WrongFieldsStopTheProgram) {
  Section s;
  // Each death statement runs in a child process, so the abort does not end the test itself. The
  // cases are an unknown name, a string field asked for as uint32, a field that is not a singular
  // string, and a message that is not a Duration.
  EXPECT_DEATH(String(s, "no_such_field", "x"), "has no singular string field no_such_field");
  EXPECT_DEATH(Uint32(s, "address", 1), "has no singular uint32 field address");
  EXPECT_DEATH(String(s, "names", "x"), "has no singular string field names");
  EXPECT_DEATH(Duration(s, "child", 1s), "is not a google.protobuf.Duration");
}

}  // namespace
}  // namespace agent_server::tool::prototool
