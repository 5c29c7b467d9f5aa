#include "pillar/tracing/impl/impl.h"

#include <gtest/gtest.h>

#include "pillar/log/sinks.h"
#include "pillar/log/std_logger.h"
#include "pillar/tracing/recording_tracer.h"

namespace pillar::tracing::impl {
namespace {

TEST(ImplTest, OptionErrors) {
  struct Case {
    std::string_view name;
    std::string driver;
    Options options;
    std::string_view want_error;  // "" for success
    bool want_configuration_error;
  };
  const Case kCases[] = {
      {"unknown_driver",
       "zipkin",
       {{"service_name", "s"}},
       "tracer: unable to load driver zipkin: jaeger tracer: configuration error",
       true},
      {"bad_sampler_param",
       "jaeger",
       {{"service_name", "s"}, {"sampler_param", "often"}},
       "sampler_param must be a float: jaeger tracer: configuration error",
       true},
      {"strict_unknown",
       "jaeger",
       {{"service_name", "s"}, {"strict_parsing", "1"}, {"colour", "red"}},
       "jaeger tracer: invalid option: colour: jaeger tracer: configuration error",
       true},
      {"lenient_unknown", "jaeger", {{"service_name", "s"}, {"colour", "red"}}, "", false},
      {"empty_strict_is_lenient",
       "jaeger",
       {{"service_name", "s"}, {"strict_parsing", ""}, {"colour", "red"}},
       "",
       false},
      {"no_service_name", "jaeger", {}, "no service name provided", false},
      {"all_known",
       "jaeger",
       {{"service_name", "s"},
        {"debug", ""},
        {"sampler", "probabilistic"},
        {"sampler_param", "0.5"},
        {"http_endpoint", "http://collector:14268/api/traces"},
        {"udp_endpoint", "localhost:6831"}},
       "",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = New(c.driver, c.options);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_NE(got->tracer, nullptr);
      EXPECT_NE(got->closer, nullptr);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want_error);
    EXPECT_EQ(base::Is(got.error(), kErrConfiguration), c.want_configuration_error);
  }
}

TEST(ImplTest, SettingsReachTheTracer) {
  auto got =
      New("jaeger",
          {{"service_name", "svc"}, {"sampler", "const"}, {"sampler_param", "0"}, {"udp_endpoint", "localhost:6831"}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto* tracer = dynamic_cast<RecordingTracer*>(got->tracer.get());
  ASSERT_NE(tracer, nullptr);
  EXPECT_EQ(tracer->Options().service_name, "svc");
  EXPECT_EQ(tracer->Options().sampler_type, "const");
  EXPECT_EQ(tracer->Options().sampler_param, 0);
  EXPECT_EQ(tracer->Options().udp_endpoint, "localhost:6831");
  EXPECT_FALSE(tracer->StartSpan("x")->Context().sampled);
  EXPECT_TRUE(got->closer->Close().has_value());
}

TEST(ImplTest, UnknownOptionWarnsOnThePlainLogger) {
  auto sink = std::make_shared<pillar::log::TestSink>();
  auto previous = pillar::log::SetStdOutput(sink);
  auto got = New("jaeger", {{"service_name", "s"}, {"colour", "red"}});
  pillar::log::SetStdOutput(previous);
  ASSERT_TRUE(got.has_value());
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" jaeger tracer: warning: ignoring unknown configuration option: colour")) << lines[0];
}

}  // namespace
}  // namespace pillar::tracing::impl
