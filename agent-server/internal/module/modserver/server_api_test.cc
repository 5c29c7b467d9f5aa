/*
 * Tests the core's `API` by running the real client against a fake web application, then checking
 * the results, the number of requests received, the log lines and the captured reports. Cache
 * expiry is driven by a fake clock that the tests advance by hand, so lifetimes of minutes pass at
 * once. The concurrency tests hold the fake's answer on a future, which fixes the moment a lookup
 * is in flight, and release it once the callers are in the state under test.
 */
#include "agent-server/internal/module/modserver/server_api.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "agent-server/internal/tool/errz/errz.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "agent-server/internal/varnel/client.h"
#include "pillar/log/sinks.h"
#include "pillar/rpc/status.h"
#include "tests/support/fake_varnel.h"
#include "tests/support/recording_tracker.h"

namespace agent_server::module::modserver {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeAgent;
using testsupport::FakeVarnel;

const std::string kSecret = "0123456789abcdef0123456789abcdef";
// Spelled out instead of taken from `kAgentInfoApiPath`, so a change to that constant alone makes
// the request counts fail.
constexpr char kPath[] = "/api/v4/internal/kubernetes/agent_info";

class ServerApiTest : public ::testing::Test {
 protected:
  ServerApiTest()
      : varnel_(kSecret),
        client_(*base::Url::Parse(varnel_.Url()), kSecret),
        sink_(std::make_shared<pillar::log::TestSink>()),
        log_(pillar::log::NewTestLogger(sink_)) {
    varnel_.AddAgent("token-a", FakeAgent{.id = 101, .project_id = 7, .name = "staging"});
  }

  // Each call gives an `API` with an empty cache, but the fake's request counts, the log sink and
  // the tracker belong to the fixture and carry on across calls within a test.
  std::unique_ptr<API> NewApi(std::chrono::nanoseconds ttl = 300s, std::chrono::nanoseconds error_ttl = 60s) {
    return NewAPI(client_, tracker_, ttl, error_ttl, clock_, rand_);
  }

  static void ExpectStatus(const base::Result<api::AgentInfo>& r, base::StatusCode code, std::string_view text) {
    // A failed assertion leaves only this helper, so the error is not read from a successful
    // result, while the calling test goes on.
    ASSERT_FALSE(r);
    EXPECT_EQ(pillar::rpc::StatusCodeOf(r.error()), code) << r.error().Text();
    EXPECT_EQ(pillar::rpc::StatusMessage(r.error()), text);
  }

  // Members are initialized in declaration order: the fake must exist before `client_`, which
  // needs its URL, and the sink before `log_`, which writes to it.
  FakeVarnel varnel_;
  varnel::Client client_;
  std::shared_ptr<pillar::log::TestSink> sink_;
  pillar::log::Logger log_;
  testsupport::RecordingTracker tracker_;
  base::FakeClock clock_;
  tool::mathz::Rand rand_{1};
};

TEST_F(ServerApiTest, RecordFromTheWebApplication) {
  auto api = NewApi();
  auto info = api->GetAgentInfo(base::Context::Background(), log_, "token-a");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Id, 101);
  EXPECT_EQ(info->ProjectId, 7);
  EXPECT_EQ(info->Name, "staging");
  // This and the feature and storage values below are not set by the fixture's `AddAgent` call;
  // they come from the fake itself.
  EXPECT_EQ(info->TavrinInfo.Address, "tcp://tavrin-1.internal:8075");
  EXPECT_EQ(info->TavrinInfo.Features.at("tavrin-feature-use-bundle-uri"), "true");
  EXPECT_EQ(info->Repository.storage_name(), "default");
  EXPECT_EQ(info->Repository.vn_repository(), "project-7");
  EXPECT_EQ(varnel_.JwtFailures(), 0);

  // Cached for the success lifetime, then asked again.
  ASSERT_TRUE(api->GetAgentInfo(base::Context::Background(), log_, "token-a"));
  EXPECT_EQ(varnel_.Requests(kPath), 1);
  // One second past the 300-second success lifetime, so the next lookup has to make a second
  // request.
  clock_.Advance(301s);
  ASSERT_TRUE(api->GetAgentInfo(base::Context::Background(), log_, "token-a"));
  EXPECT_EQ(varnel_.Requests(kPath), 2);
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(ServerApiTest, ZeroTtlAsksEveryTime) {
  // The error lifetime stays at 60 seconds to show that the success lifetime alone switches the
  // cache off.
  auto api = NewApi(0s, 60s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(api->GetAgentInfo(base::Context::Background(), log_, "token-a"));
  EXPECT_EQ(varnel_.Requests(kPath), 3);
}

TEST_F(ServerApiTest, ConcurrentCallersShareOneRequest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Keeps the first request unanswered until `release` is set, so that other callers arrive while
  // it is in flight.
  varnel_.OnAgentInfo([released] { released.wait(); });
  auto api = NewApi();
  constexpr int kCallers = 50;
  std::latch start(kCallers);
  // Starts every slot as a failure, so a caller that never stored its result is noticed. Each
  // thread writes only its own slot, so no lock is needed.
  std::vector<base::Result<api::AgentInfo>> results(kCallers, base::Fail("not run"));
  {
    // The inner block joins the threads at its end, before the results are read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = api->GetAgentInfo(base::Context::Background(), log_, "token-a");
      });
    }
    ASSERT_TRUE(varnel_.Server().WaitForRequests(1));
    // Some callers may reach the cache only after this point. They are then served the stored
    // record instead of waiting for it, and the count is one request either way.
    release.set_value();
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Id, 101);
  }
  EXPECT_EQ(varnel_.Requests(kPath), 1);
}

TEST_F(ServerApiTest, ErrorStatusesAreLoggedOnceAndCachedForTheErrorLifetime) {
  struct Case {
    std::string name;
    int status;
    base::StatusCode code;
    std::string text;
  };
  const Case cases[] = {
      {"forbidden", 403, base::StatusCode::kPermissionDenied, "forbidden"},
      {"unauthorized", 401, base::StatusCode::kUnauthenticated, "unauthenticated"},
      {"server error", 500, base::StatusCode::kUnavailable, "unavailable"},
      {"redirect", 302, base::StatusCode::kUnavailable, "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = "token-" + c.name;
    varnel_.SetAgentInfoStatus(token, c.status);
    auto api = NewApi();
    // Sink, tracker and request counter keep what earlier cases left, so each case measures growth
    // from these baselines.
    const size_t lines_before = sink_->Lines().size();
    const size_t captured_before = tracker_.captured().size();
    const int requests_before = varnel_.Requests(kPath);

    ExpectStatus(api->GetAgentInfo(base::Context::Background(), log_, token), c.code, c.text);
    // One second short of the 60-second error lifetime, so the same failure must come from the
    // cache, with no new request, log line or report.
    clock_.Advance(59s);
    ExpectStatus(api->GetAgentInfo(base::Context::Background(), log_, token), c.code, c.text);
    EXPECT_EQ(varnel_.Requests(kPath), requests_before + 1);

    auto lines = sink_->Lines();
    ASSERT_EQ(lines.size(), lines_before + 1);
    // Builds the client's error text for the case: 403 gives "error kind: 1; status: 403", 401
    // gives kind 2, and both 500 and 302 give kind 0.
    const std::string kind_status = "error kind: " +
                                    std::string(c.status == 403   ? "1"
                                                : c.status == 401 ? "2"
                                                                  : "0") +
                                    "; status: " + std::to_string(c.status);
    EXPECT_EQ(lines.back(), R"x({"level":"error","msg":"GetAgentInfo()","error":")x" + kind_status + R"x("})x");
    auto captured = tracker_.captured();
    ASSERT_EQ(captured.size(), captured_before + 1);
    EXPECT_EQ(captured.back().text, "GetAgentInfo(): " + kind_status);

    // Now 61 seconds after the first lookup but only 2 after the cached answer. A new request
    // shows that serving a cached failure does not extend its lifetime.
    clock_.Advance(2s);
    ExpectStatus(api->GetAgentInfo(base::Context::Background(), log_, token), c.code, c.text);
    EXPECT_EQ(varnel_.Requests(kPath), requests_before + 2);
  }
}

TEST_F(ServerApiTest, WithoutALoggerTheCallsRequestLoggerIsUsedOnlyForAFailure) {
  varnel_.SetAgentInfoStatus("token-denied", 403);
  auto api = NewApi();
  // No logger in the context: a lookup that succeeds never asks for one.
  auto info = api->GetAgentInfo(base::Context::Background(), "token-a");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Id, 101);

  // The extra field marks this logger: finding "grpc_method" in the expected line proves that the
  // logger came from the context and not from the fixture.
  base::Context ctx = tool::grpctool::InjectLogger(
      base::Context::Background(), log_.With({pillar::log::Field::String("grpc_method", "Connect")}));
  ExpectStatus(api->GetAgentInfo(ctx, "token-denied"), base::StatusCode::kPermissionDenied, "forbidden");
  EXPECT_EQ(sink_->Lines(),
            (std::vector<std::string>{
                R"x({"level":"error","msg":"GetAgentInfo()","grpc_method":"Connect","error":"error kind: 1; status: 403"})x"}));
}

TEST_F(ServerApiTest, UnreachableWebApplicationIsUnavailable) {
  // Port 1 on the loopback address is expected to have no listener, so the lookup fails without
  // any HTTP status. Unlike an ended context, this failure is logged and reported.
  varnel::Client dead(*base::Url::Parse("http://127.0.0.1:1"), kSecret);
  auto api = NewAPI(dead, tracker_, 300s, 60s, clock_, rand_);
  ExpectStatus(api->GetAgentInfo(base::Context::Background(), log_, "token-a"), base::StatusCode::kUnavailable,
               "unavailable");
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_EQ(tracker_.captured().size(), 1u);
}

TEST_F(ServerApiTest, WaiterWhoseContextEndsGetsUnavailableQuietly) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  varnel_.OnAgentInfo([released] { released.wait(); });
  auto api = NewApi();
  std::jthread first([&] { EXPECT_TRUE(api->GetAgentInfo(base::Context::Background(), log_, "token-a")); });
  // The first lookup must be in flight before the second call starts, or the second caller could
  // own the request instead of waiting for it.
  ASSERT_TRUE(varnel_.Server().WaitForRequests(1));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancellation may land before or during the wait; the expected outcome is the same for
  // both.
  std::jthread canceller([cancel = cancel] { cancel(); });
  ExpectStatus(api->GetAgentInfo(ctx, log_, "token-a"), base::StatusCode::kUnavailable, "unavailable");
  // Released only after the waiter has returned, which shows that its departure did not depend on
  // the answer arriving.
  release.set_value();
  // The first caller must have finished before the log and tracker are checked, otherwise
  // something it wrote late could be missed.
  first.join();
  EXPECT_TRUE(sink_->Lines().empty());
  EXPECT_TRUE(tracker_.captured().empty());
  // The waiter joined the first caller's request and started none of its own.
  EXPECT_EQ(varnel_.Requests(kPath), 1);
}

TEST_F(ServerApiTest, LookupWhoseOwnCallerLeavesIsNotCachedForOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  varnel_.OnAgentInfo([released] { released.wait(); });
  auto api = NewApi();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels only once the request has reached the fake, so here the departing caller is the one
  // whose lookup is in flight, unlike in the test above.
  std::jthread canceller([&, cancel = cancel] {
    ASSERT_TRUE(varnel_.Server().WaitForRequests(1));
    cancel();
  });
  ExpectStatus(api->GetAgentInfo(ctx, log_, "token-a"), base::StatusCode::kUnavailable, "unavailable");
  // The shared future stays ready from here on, so the hook lets the second request below through
  // at once.
  release.set_value();
  canceller.join();
  EXPECT_TRUE(sink_->Lines().empty());

  // Another caller is not refused for the first one's departure: it asks again and gets the record.
  auto info = api->GetAgentInfo(base::Context::Background(), log_, "token-a");
  ASSERT_TRUE(info) << info.error().Text();
  // One abandoned request and one new one. Had the cancelled lookup been cached like other
  // failures, this caller would have been refused for up to 60 seconds and the count would still
  // be 1.
  EXPECT_EQ(varnel_.Requests(kPath), 2);
}

TEST_F(ServerApiTest, HandleErrors) {
  auto api = NewApi();
  ProcessingErrorHandler processing = BindProcessingErrorHandler(*api);
  SendErrorHandler send = BindSendErrorHandler(*api);

  // Both forms of an ended request must stay silent: a wrapped cancellation and an RPC status of
  // DeadlineExceeded.
  processing(base::Context::Background(), log_, "GetConfiguration()", base::Wrap(base::kCanceled, "poll"));
  processing(base::Context::Background(), log_, "GetConfiguration()",
             pillar::rpc::NewStatusError(base::StatusCode::kDeadlineExceeded, "deadline"));
  EXPECT_TRUE(sink_->Lines().empty());

  // A user error gives an info line that includes its cause, but no report.
  processing(base::Context::Background(), log_, "Config",
             tool::errz::NewUserErrorWithCause("invalid agent configuration", base::Error("yaml: line 3")));
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_EQ(sink_->Lines()[0],
            R"({"level":"info","msg":"Config","error":"invalid agent configuration: yaml: line 3"})");
  EXPECT_TRUE(tracker_.captured().empty());

  // An error that is neither a cancellation nor a user error is reported, with the message put in
  // front of its text.
  processing(base::Context::Background(), log_, "Config", base::Error("boom"));
  ASSERT_EQ(tracker_.captured().size(), 1u);
  EXPECT_EQ(tracker_.captured()[0].text, "Config: boom");

  // The error above has added a line of its own, so silence is checked against the current count
  // and not against zero.
  const size_t lines = sink_->Lines().size();
  // A cancelled send writes no line, yet the returned status is the same as for the broken pipe
  // below.
  base::Error sent = send(log_, "send failed", base::kCanceled);
  EXPECT_EQ(sink_->Lines().size(), lines);
  EXPECT_EQ(pillar::rpc::StatusCodeOf(sent), base::StatusCode::kUnavailable);
  EXPECT_EQ(pillar::rpc::StatusMessage(sent), "gRPC send failed");
  sent = send(log_, "send failed", base::Error("broken pipe"));
  EXPECT_EQ(sink_->Lines().back(), R"({"level":"debug","msg":"send failed","error":"broken pipe"})");
  EXPECT_EQ(pillar::rpc::StatusMessage(sent), "gRPC send failed");

  // A direct capture reaches the tracker with its text unchanged, without a message in front.
  api->Capture(base::Error("direct"), {});
  EXPECT_EQ(tracker_.captured().back().text, "direct");
}

TEST_F(ServerApiTest, PollWithBackoffEndsQuietlyAtTheConnectionAge) {
  auto api = NewApi();
  // The factory call returns a function, and the trailing parentheses call it to make the one
  // backoff manager used by all three polls.
  auto backoff = tool::retry::NewExponentialBackoffFactory(10ms, 20ms, 1s, 2, 0)();
  int attempts = 0;
  auto never_done = [&]() -> std::pair<std::optional<base::Error>, tool::retry::AttemptResult> {
    ++attempts;
    return {std::nullopt, tool::retry::AttemptResult::Continue};
  };
  // The attempt never finishes the loop, so only the age can end it, after about 95 to 105
  // milliseconds. Nothing advances the fake clock here, so this wait takes real time.
  EXPECT_TRUE(api->PollWithBackoff(base::Context::Background(), *backoff, true, 100ms, 5ms, never_done));
  EXPECT_GT(attempts, 0);

  auto failing = [&]() -> std::pair<std::optional<base::Error>, tool::retry::AttemptResult> {
    return {base::Error("repository gone"), tool::retry::AttemptResult::Done};
  };
  // With an age of one hour, a prompt return can only come from the attempt, and its error must
  // come through unchanged.
  auto r = api->PollWithBackoff(base::Context::Background(), *backoff, true, 1h, 5ms, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "repository gone");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context is cancelled before the call, so this poll ends long before its one-hour age, and
  // that too counts as success.
  EXPECT_TRUE(api->PollWithBackoff(ctx, *backoff, false, 1h, 5ms, never_done));
}

}  // namespace
}  // namespace agent_server::module::modserver
