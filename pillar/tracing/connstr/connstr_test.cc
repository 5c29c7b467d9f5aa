/*
 * Runs the connection string parser over a table of accepted and rejected texts. Each row gives
 * the input and either the expected driver and options or just the failure, which must be the one
 * shared error with its exact text.
 */
#include "pillar/tracing/connstr/connstr.h"

#include <gtest/gtest.h>

namespace pillar::tracing::connstr {
namespace {

TEST(ConnstrTest, Parse) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string driver;
    std::map<std::string, std::string> options;
  };
  // The scheme matches in mixed case, but an upper-case host fails. For "a=1&a=2&b=x%20y" the
  // first "a" wins and the escape is decoded, giving a="1" and b="x y".
  const Case kCases[] = {
      {"opentracing://jaeger", true, "jaeger", {}},
      {"opentracing://jaeger?udp_endpoint=localhost:6831&sampler=const&sampler_param=1",
       true,
       "jaeger",
       {{"udp_endpoint", "localhost:6831"}, {"sampler", "const"}, {"sampler_param", "1"}}},
      {"OpenTracing://jaeger?debug", true, "jaeger", {{"debug", ""}}},
      {"opentracing://my_driver2?a=1&a=2&b=x%20y", true, "my_driver2", {{"a", "1"}, {"b", "x y"}}},
      {"", false, "", {}},
      {"opentracing://JAEGER", false, "", {}},
      {"opentracing://jaeger/path", false, "", {}},
      {"opentracing://jaeger/", false, "", {}},
      {"http://jaeger", false, "", {}},
      {"opentracing://", false, "", {}},
      {"opentracing://jae-ger", false, "", {}},
      {"opentracing://jaeger:1234", false, "", {}},
      {"opentracing://[::1", false, "", {}},
      {"jaeger", false, "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = Parse(c.in);
    if (!c.ok) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), kErrInvalidConnection));
      EXPECT_EQ(got.error().Text(), "invalid connection string");
      // A failed result holds no connection, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->driver_name, c.driver);
    EXPECT_EQ(got->options, c.options);
  }
}

}  // namespace
}  // namespace pillar::tracing::connstr
