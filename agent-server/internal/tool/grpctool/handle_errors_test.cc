/*
 * Runs both error reporters against an in-memory log sink and a recording tracker, then compares
 * what reached each. The processing cases cover silence, an info line, and an error line with a
 * capture. The send cases vary only the logging, as the returned status must stay the same.
 */
#include "agent-server/internal/tool/grpctool/handle_errors.h"

#include <gtest/gtest.h>

#include "agent-server/internal/tool/errz/errz.h"
#include "pillar/correlation/context.h"
#include "pillar/log/sinks.h"
#include "pillar/rpc/status.h"
#include "tests/support/recording_tracker.h"

namespace agent_server::tool::grpctool {
namespace {

using testsupport::RecordingTracker;

TEST(HandleProcessingErrorTest, Cases) {
  struct Case {
    std::string_view name;
    base::Error err;
    std::vector<std::string> want_lines;
    std::string want_captured;  // empty: nothing captured
  };
  // The first two cases give the same outcome for two forms of a context error, the base error and
  // a gRPC status, each inside a wrap. The user error is wrapped as well, so its mark must be
  // found through the prefix "fetch: ".
  const Case kCases[] = {
      {"canceled", base::Wrap(base::kCanceled, "poll"), {}, ""},
      {"status_deadline", base::Wrap(pillar::rpc::NewStatusError(base::StatusCode::kDeadlineExceeded, "late"), "x"),
       {}, ""},
      {"user_error",
       base::Wrap(errz::NewUserErrorWithCause("config file too large", std::nullopt), "fetch"),
       {R"({"level":"info","msg":"Config: failed to fetch","error":"fetch: config file too large"})"},
       ""},
      {"other",
       base::Error("connection refused"),
       {R"({"level":"error","msg":"Config: failed to fetch","error":"connection refused"})"},
       "Config: failed to fetch: connection refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<pillar::log::TestSink>();
    RecordingTracker tracker;
    // The correlation ID travels only in the context, so finding it among the capture's tags
    // proves that the context was passed on.
    const base::Context ctx = pillar::correlation::ContextWithCorrelation(base::Context::Background(), "corr-1");
    HandleProcessingError(ctx, pillar::log::NewTestLogger(sink), tracker, "Config: failed to fetch", c.err);
    // Whole lines are compared, which fixes the level, the message and the error text together,
    // and an empty list means that nothing was logged.
    EXPECT_EQ(sink->Lines(), c.want_lines);
    if (c.want_captured.empty()) {
      EXPECT_TRUE(tracker.captured().empty());
    } else {
      ASSERT_EQ(tracker.captured().size(), 1u);
      EXPECT_EQ(tracker.captured()[0].text, c.want_captured);
      EXPECT_EQ(tracker.captured()[0].tags.at("varnel.CorrelationID"), "corr-1");
    }
  }
}

TEST(HandleSendErrorTest, AlwaysUnavailableLoggedUnlessCanceled) {
  struct Case {
    std::string_view name;
    base::Error err;
    size_t want_lines;
  };
  const Case kCases[] = {
      {"canceled", pillar::rpc::NewStatusError(base::StatusCode::kCanceled, "client gone"), 0},
      {"broken", base::Error("transport is closing"), 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<pillar::log::TestSink>();
    base::Error out = HandleSendError(pillar::log::NewTestLogger(sink), "Failed to send HTTP data", c.err);
    // Holds for the cancelled case too: the incoming Canceled status is replaced, not passed
    // through.
    EXPECT_EQ(pillar::rpc::StatusCodeOf(out), base::StatusCode::kUnavailable);
    EXPECT_EQ(pillar::rpc::StatusMessage(out), "gRPC send failed");
    EXPECT_TRUE(pillar::rpc::IsStatusError(out));
    // Stops the test on a wrong count, so the index below cannot run past an empty list.
    ASSERT_EQ(sink->Lines().size(), c.want_lines);
    if (c.want_lines > 0) {
      EXPECT_EQ(sink->Lines()[0],
                R"({"level":"debug","msg":"Failed to send HTTP data","error":"transport is closing"})");
    }
  }
}

}  // namespace
}  // namespace agent_server::tool::grpctool
