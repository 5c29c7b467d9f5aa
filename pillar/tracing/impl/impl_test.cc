/*
 * Tests the "jaeger" driver from its public entry point and the environment reader beneath it.
 * Cases call New or ConfigFromEnv and check error texts, the settings that reach the
 * RecordingTracer, and which source wins when both give a value. Variables are set through
 * JaegerEnv, whose destructor clears them so that one test's settings don't leak into the next.
 * The tests share the process environment and the plain logger's output, so they must not run
 * concurrently within one process.
 */
#include "pillar/tracing/impl/impl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "pillar/log/sinks.h"
#include "pillar/log/std_logger.h"
#include "pillar/tracing/impl/env_config.h"
#include "pillar/tracing/recording_tracer.h"

namespace pillar::tracing::impl {
namespace {

// Runs without setting any variables and expects the process to have none of the JAEGER_ ones: a
// service name from outside, for example, would make the no_service_name case succeed.
TEST(ImplTest, OptionErrors) {
  struct Case {
    std::string_view name;
    std::string driver;
    Options options;
    std::string_view want_error;  // "" for success
    // Tells wrapped configuration errors from plain ones; not looked at when success is expected.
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
      // A closer is expected because none of these cases disables tracing.
      EXPECT_NE(got->closer, nullptr);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want_error);
    // The missing service name is the case here whose error does not wrap kErrConfiguration, so
    // the text alone can't stand in for this check.
    EXPECT_EQ(base::Is(got.error(), kErrConfiguration), c.want_configuration_error);
  }
}

TEST(ImplTest, SettingsReachTheTracer) {
  auto got =
      New("jaeger",
          {{"service_name", "svc"}, {"sampler", "const"}, {"sampler_param", "0"}, {"udp_endpoint", "localhost:6831"}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // New returns the Tracer interface; the cast gives access to the options the tracer was really
  // built with.
  auto* tracer = dynamic_cast<RecordingTracer*>(got->tracer.get());
  ASSERT_NE(tracer, nullptr);
  EXPECT_EQ(tracer->Options().service_name, "svc");
  EXPECT_EQ(tracer->Options().sampler_type, "const");
  EXPECT_EQ(tracer->Options().sampler_param, 0);
  EXPECT_EQ(tracer->Options().udp_endpoint, "localhost:6831");
  // A constant sampler with parameter 0 must reject the span, which shows that the settings take
  // effect and aren't merely stored.
  EXPECT_FALSE(tracer->StartSpan("x")->Context().sampled);
  EXPECT_TRUE(got->closer->Close().has_value());
}

TEST(ImplTest, UnknownOptionWarnsOnThePlainLogger) {
  auto sink = std::make_shared<pillar::log::TestSink>();
  auto previous = pillar::log::SetStdOutput(sink);
  auto got = New("jaeger", {{"service_name", "s"}, {"colour", "red"}});
  // Restored before the assertions, because a failing ASSERT leaves the test at once and would
  // keep the sink installed for later tests.
  pillar::log::SetStdOutput(previous);
  ASSERT_TRUE(got.has_value());
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Compares only the end of the line, as the logger puts text of its own in front of the message.
  EXPECT_TRUE(lines[0].ends_with(" jaeger tracer: warning: ignoring unknown configuration option: colour")) << lines[0];
}

// Sets JAEGER_ variables for one test and unsets every one afterwards.
class JaegerEnv {
 public:
  // The destructor clears exactly these names. A variable that a test sets but that is absent here
  // would outlive the test, which is why PROFILE_TEST_REGION is listed too.
  static constexpr const char* kNames[] = {
      "JAEGER_SERVICE_NAME",      "JAEGER_DISABLED",        "JAEGER_TAGS",
      "JAEGER_SAMPLER_TYPE",      "JAEGER_SAMPLER_PARAM",   "JAEGER_SAMPLER_MANAGER_HOST_PORT",
      "JAEGER_REPORTER_MAX_QUEUE_SIZE", "JAEGER_REPORTER_FLUSH_INTERVAL", "JAEGER_REPORTER_LOG_SPANS",
      "JAEGER_AGENT_HOST",        "JAEGER_AGENT_PORT",      "JAEGER_ENDPOINT",
      "JAEGER_USER",              "JAEGER_PASSWORD",        "PROFILE_TEST_REGION"};
  explicit JaegerEnv(const std::map<std::string, std::string>& vars) {
    // The final 1 makes setenv replace a value that already exists.
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  // Removes the variables rather than restoring earlier values, so whatever the process had under
  // these names is gone afterwards.
  ~JaegerEnv() {
    for (const char* name : kNames) unsetenv(name);
  }
};

// Covers the three kinds of tag value: region takes the set variable "us" over its default "eu",
// zone falls back to "z1" because PROFILE_TEST_ZONE is not set, and build is literal. The blanks
// around "zone =" must be trimmed away.
TEST(ImplTest, ReadsTheEnvironment) {
  JaegerEnv env({{"JAEGER_SERVICE_NAME", "from-env"},
                 {"JAEGER_TAGS", "region=${PROFILE_TEST_REGION:eu}, zone = ${PROFILE_TEST_ZONE:z1},build=42"},
                 {"PROFILE_TEST_REGION", "us"},
                 {"JAEGER_SAMPLER_TYPE", "probabilistic"},
                 {"JAEGER_SAMPLER_PARAM", "0.25"},
                 {"JAEGER_SAMPLER_MANAGER_HOST_PORT", "sampling:5778"},
                 {"JAEGER_REPORTER_MAX_QUEUE_SIZE", "50"},
                 {"JAEGER_REPORTER_FLUSH_INTERVAL", "250ms"},
                 {"JAEGER_REPORTER_LOG_SPANS", "true"},
                 {"JAEGER_AGENT_HOST", "agent.local"},
                 {"JAEGER_ENDPOINT", "http://collector:14268/api/traces"},
                 {"JAEGER_USER", "tracer"},
                 {"JAEGER_PASSWORD", "s3cr3t"}});
  base::Result<JaegerConfig> c = ConfigFromEnv();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->tracer.service_name, "from-env");
  EXPECT_EQ(c->tags, (std::vector<std::pair<std::string, std::string>>{{"region", "us"}, {"zone", "z1"}, {"build", "42"}}));
  EXPECT_EQ(c->tracer.sampler_type, "probabilistic");
  EXPECT_EQ(c->tracer.sampler_param, 0.25);
  EXPECT_EQ(c->sampling_manager, "sampling:5778");
  EXPECT_EQ(c->reporter.queue_size, 50u);
  EXPECT_EQ(c->reporter.flush_interval, std::chrono::milliseconds(250));
  // JAEGER_REPORTER_LOG_SPANS ends up in the tracer's debug flag.
  EXPECT_TRUE(c->tracer.debug);
  // Only the host was set, so the reader supplies port 6831.
  EXPECT_EQ(c->tracer.udp_endpoint, "agent.local:6831");
  EXPECT_EQ(c->tracer.http_endpoint, "http://collector:14268/api/traces");
  EXPECT_EQ(c->user, "tracer");
  EXPECT_EQ(c->password, "s3cr3t");
  EXPECT_FALSE(c->disabled);
}

TEST(ImplTest, OptionsApplyOnTopOfTheEnvironment) {
  JaegerEnv env({{"JAEGER_SERVICE_NAME", "from-env"},
                 {"JAEGER_SAMPLER_TYPE", "const"},
                 {"JAEGER_SAMPLER_PARAM", "0"},
                 {"JAEGER_AGENT_PORT", "6832"}});
  // Overrides just the sampler parameter, 0 in the environment, so the name, sampler type and port
  // must still come from there.
  auto got = New("jaeger", {{"sampler_param", "1"}});
  ASSERT_TRUE(got) << got.error().Text();
  auto* tracer = dynamic_cast<RecordingTracer*>(got->tracer.get());
  ASSERT_NE(tracer, nullptr);
  EXPECT_EQ(tracer->Options().service_name, "from-env");
  EXPECT_EQ(tracer->Options().sampler_type, "const");
  EXPECT_EQ(tracer->Options().sampler_param, 1);
  EXPECT_EQ(tracer->Options().udp_endpoint, "localhost:6832");
  // With the environment's 0 this span would be rejected; being sampled proves that the option's 1
  // won.
  EXPECT_TRUE(tracer->StartSpan("x")->Context().sampled);
  EXPECT_TRUE(got->closer->Close());

  // The environment is still set, so this second tracer shows options replacing the service name
  // and the whole agent address, port 6832 included. The first tracer was closed just above,
  // before its holder is overwritten.
  got = New("jaeger", {{"service_name", "from-options"}, {"udp_endpoint", "127.0.0.1:6831"}});
  ASSERT_TRUE(got) << got.error().Text();
  tracer = dynamic_cast<RecordingTracer*>(got->tracer.get());
  ASSERT_NE(tracer, nullptr);
  EXPECT_EQ(tracer->Options().service_name, "from-options");
  EXPECT_EQ(tracer->Options().udp_endpoint, "127.0.0.1:6831");
  EXPECT_TRUE(got->closer->Close());
}

TEST(ImplTest, DisabledRecordsNothing) {
  JaegerEnv env(std::map<std::string, std::string>{{"JAEGER_DISABLED", "true"}});
  // Passes no service name on purpose: a disabled tracer must be built without one.
  auto got = New("jaeger", {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_NE(dynamic_cast<NopTracer*>(got->tracer.get()), nullptr);
}

TEST(ImplTest, MalformedEnvironmentIsReturnedUnchanged) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"JAEGER_DISABLED", "maybe"}}, "cannot parse env var JAEGER_DISABLED=maybe: invalid syntax"},
      {{{"JAEGER_SAMPLER_PARAM", "often"}}, "cannot parse env var JAEGER_SAMPLER_PARAM=often: invalid syntax"},
      {{{"JAEGER_REPORTER_MAX_QUEUE_SIZE", "-3"}}, "cannot parse env var JAEGER_REPORTER_MAX_QUEUE_SIZE=-3: must be positive"},
      {{{"JAEGER_REPORTER_FLUSH_INTERVAL", "soon"}},
       "cannot parse env var JAEGER_REPORTER_FLUSH_INTERVAL=soon: time: invalid duration \"soon\""},
      {{{"JAEGER_REPORTER_LOG_SPANS", "yes"}}, "cannot parse env var JAEGER_REPORTER_LOG_SPANS=yes: invalid syntax"},
      {{{"JAEGER_AGENT_PORT", "70000"}}, "cannot parse env var JAEGER_AGENT_PORT=70000: value out of range"},
      {{{"JAEGER_TAGS", "region"}}, "cannot parse env var JAEGER_TAGS=region: tag \"region\" has no value"},
  };
  for (const auto& [vars, error] : cases) {
    // Lives for one iteration, so each case starts without the previous case's malformed variable.
    JaegerEnv env(vars);
    // The service name is supplied so that the failure can come only from the malformed variable.
    auto got = New("jaeger", {{"service_name", "s"}});
    ASSERT_FALSE(got) << error;
    EXPECT_EQ(got.error().Text(), error);
    // Environment errors reach the caller as the reader made them, without the driver's
    // configuration error.
    EXPECT_FALSE(base::Is(got.error(), kErrConfiguration));
  }
}

}  // namespace
}  // namespace pillar::tracing::impl
