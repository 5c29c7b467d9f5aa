/*
 * Checks how sampling strategies are parsed and how RemoteSampler behaves while it polls a manager
 * over real HTTP. FakeManager runs a local server whose answer a test changes with Answer while
 * the sampler's own thread keeps asking. The sampler tests share one order of steps: set an
 * answer, wait for a poll, then count sampled traces. Most shares are 0 or 1, so those counts are
 * exact, while the tests of the initial share, the rate limit and the schedule accept a range.
 */
#include "pillar/tracing/impl/remote_sampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <thread>

#include "base/mutex.h"
#include "pillar/tracing/impl/impl.h"
#include "pillar/tracing/recording_tracer.h"
#include "tests/support/http_server.h"

namespace pillar::tracing::impl {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The last case carries both a probabilistic rate of 0.5 and an operationSampling object. The
// object wins: the kind becomes kPerOperation and the probability is the default share 0.01, not
// 0.5.
TEST(SamplingStrategyTest, Parses) {
  struct Case {
    std::string json;
    SamplingStrategy::Kind kind;
    double probability;
    double rate;
    double lower_bound;
    std::map<std::string, double, std::less<>> operations;
  };
  const Case cases[] = {
      {R"({"strategyType": "PROBABILISTIC", "probabilisticSampling": {"samplingRate": 0.25}})",
       SamplingStrategy::Kind::kProbabilistic, 0.25, 0, 0, {}},
      {R"({"strategyType": 0, "probabilisticSampling": {"samplingRate": 1}})", SamplingStrategy::Kind::kProbabilistic,
       1, 0, 0, {}},
      {R"({"strategyType": "RATE_LIMITING", "rateLimitingSampling": {"maxTracesPerSecond": 7}})",
       SamplingStrategy::Kind::kRateLimiting, 0, 7, 0, {}},
      {R"({"strategyType": 1, "rateLimitingSampling": {"maxTracesPerSecond": 2.5}})",
       SamplingStrategy::Kind::kRateLimiting, 0, 2.5, 0, {}},
      {R"({"strategyType": "PROBABILISTIC", "probabilisticSampling": {"samplingRate": 0.5},
           "operationSampling": {"defaultSamplingProbability": 0.01, "defaultLowerBoundTracesPerSecond": 0.5,
             "perOperationStrategies": [{"operation": "GET /a", "probabilisticSampling": {"samplingRate": 0.9}},
                                        {"operation": "GET /b", "probabilisticSampling": {"samplingRate": 0}}]}})",
       SamplingStrategy::Kind::kPerOperation, 0.01, 0, 0.5, {{"GET /a", 0.9}, {"GET /b", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    base::Result<SamplingStrategy> s = ParseSamplingStrategy(c.json);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(s->probability, c.probability);
    EXPECT_EQ(s->max_traces_per_second, c.rate);
    EXPECT_EQ(s->lower_bound_per_second, c.lower_bound);
    EXPECT_EQ(s->operation_probabilities, c.operations);
  }
}

// The whole error text is compared, so rewording a parser message means changing it here too.
TEST(SamplingStrategyTest, RefusesNonsense) {
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "sampling strategy: not a JSON object"},
      {R"({"strategyType": "PROBABILISTIC", "probabilisticSampling": {"samplingRate": 1.5}})",
       "sampling strategy: samplingRate is outside [0, 1]"},
      {R"({"strategyType": "RATE_LIMITING", "rateLimitingSampling": {"maxTracesPerSecond": -1}})",
       "sampling strategy: maxTracesPerSecond is negative"},
      {R"({"strategyType": "LOTTERY"})", "sampling strategy: unknown strategy type \"LOTTERY\""},
      {R"({"strategyType": 0, "probabilisticSampling": {"samplingRate": "half"}})",
       "sampling strategy: samplingRate is not a number"},
      {R"({"operationSampling": {"perOperationStrategies": [{"probabilisticSampling": {"samplingRate": 1}}]}})",
       "sampling strategy: an operation's strategy has no operation name"},
  };
  for (const auto& [json, error] : cases) {
    base::Result<SamplingStrategy> s = ParseSamplingStrategy(json);
    ASSERT_FALSE(s) << json;
    EXPECT_EQ(s.error().Text(), error);
  }
}

// A sampling manager whose answer the test sets: the status and the body of GET /sampling.
class FakeManager {
 public:
  // The handler takes mu_ because requests are served while the test thread may be calling Answer.
  FakeManager()
      : server_([this](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
          base::MutexLock lock(&mu_);
          // The prefix includes the question mark, so a request without a query gets 404 rather
          // than the strategy.
          if (!r.target.starts_with("/sampling?")) {
            w.SetStatus(404);
            return;
          }
          w.SetStatus(status_);
          w.SetHeader("Content-Type", "application/json");
          (void)w.Write(body_);
        }) {}

  // Status and body change under one lock, so the handler cannot pair a new status with an old
  // body.
  void Answer(int status, std::string body) {
    base::MutexLock lock(&mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string Url() const { return server_.Url() + "/sampling"; }
  size_t Asked() const { return server_.Requests().size(); }
  const testsupport::HttpServer& Server() const { return server_; }

 private:
  base::Mutex mu_;
  int status_ ABSL_GUARDED_BY(mu_) = 500;
  std::string body_ ABSL_GUARDED_BY(mu_) = "no strategy yet";
  // Declared last, so it is built after the mutex, status and body its handler uses, and destroyed
  // before them.
  testsupport::HttpServer server_;
};

// How many of `n` new traces of `operation` are sampled.
int Sampled(Sampler& sampler, int n, std::string_view operation = "op") {
  int sampled = 0;
  for (int i = 0; i < n; ++i) sampled += sampler.IsSampled(operation) ? 1 : 0;
  return sampled;
}

// Waits until the manager has been asked `n` times, and the answer applied.
void WaitForPolls(const FakeManager& manager, size_t n) {
  // The count is a total since the server started, not a number of further polls. A failed ASSERT
  // here returns only from this helper, and the calling test goes on.
  ASSERT_TRUE(manager.Server().WaitForRequests(n, 10s));
  // A request is seen before the sampler has handled its answer, hence the pause. It is half of
  // the 100 ms refresh interval that StartSampler sets.
  std::this_thread::sleep_for(50ms);
}

std::shared_ptr<RemoteSampler> StartSampler(const FakeManager& manager) {
  // The space in the service name makes the query encoding visible in the recorded request target.
  return RemoteSampler::Start({.service_name = "varnel ostrel", .manager_url = manager.Url(), .refresh_interval = 100ms});
}

TEST(RemoteSamplerTest, LowProbabilityUntilTheFirstAnswer) {
  FakeManager manager;
  std::shared_ptr<RemoteSampler> sampler = StartSampler(manager);
  // The manager starts out answering 500, so two polls have failed by now and no strategy may have
  // been stored.
  WaitForPolls(manager, 2);
  EXPECT_FALSE(sampler->Strategy());
  // 0.1% of 20,000 is 20; never anything like every trace.
  EXPECT_LT(Sampled(*sampler, 20000), 100);
  EXPECT_EQ(manager.Server().Requests()[0].target, "/sampling?service=varnel+ostrel");
}

TEST(RemoteSamplerTest, FollowsEachKindAndChangesOfStrategy) {
  FakeManager manager;
  manager.Answer(200, R"({"strategyType": "PROBABILISTIC", "probabilisticSampling": {"samplingRate": 1}})");
  std::shared_ptr<RemoteSampler> sampler = StartSampler(manager);
  WaitForPolls(manager, 1);
  EXPECT_EQ(Sampled(*sampler, 100), 100);

  manager.Answer(200, R"({"strategyType": "PROBABILISTIC", "probabilisticSampling": {"samplingRate": 0}})");
  // Asked() is read after the answer changed, so this waits for a further poll instead of being
  // satisfied by earlier ones.
  WaitForPolls(manager, manager.Asked() + 1);
  EXPECT_EQ(Sampled(*sampler, 100), 0);

  // At most a second's worth of traces at once.
  manager.Answer(200, R"({"strategyType": "RATE_LIMITING", "rateLimitingSampling": {"maxTracesPerSecond": 5}})");
  WaitForPolls(manager, manager.Asked() + 1);
  int limited = Sampled(*sampler, 100);
  EXPECT_GE(limited, 1);
  // At 5 traces a second one more is earned every 200 ms, so 6 leaves room for one earned during
  // the loop.
  EXPECT_LE(limited, 6);

  // There is no strategyType here; operationSampling alone selects the per-operation kind. With a
  // lower bound of 0, only the listed share of 1 can let traces through, so the unlisted operation
  // gets none.
  manager.Answer(200, R"({"operationSampling": {"defaultSamplingProbability": 0, "defaultLowerBoundTracesPerSecond": 0,
      "perOperationStrategies": [{"operation": "GET /a", "probabilisticSampling": {"samplingRate": 1}}]}})");
  WaitForPolls(manager, manager.Asked() + 1);
  EXPECT_EQ(Sampled(*sampler, 50, "GET /a"), 50);
  EXPECT_EQ(Sampled(*sampler, 50, "GET /b"), 0);

  // The lower bound lets a trace of each operation through now and then, whatever its share.
  manager.Answer(200, R"({"operationSampling": {"defaultSamplingProbability": 0, "defaultLowerBoundTracesPerSecond": 0.001}})");
  WaitForPolls(manager, manager.Asked() + 1);
  // At 0.001 a second the next trace is 1000 seconds away, so exactly one of 50 passes. The second
  // operation also gets one, which shows that the limiters are not shared.
  EXPECT_EQ(Sampled(*sampler, 50, "GET /b"), 1);
  EXPECT_EQ(Sampled(*sampler, 50, "GET /c"), 1);
}

TEST(RemoteSamplerTest, KeepsTheLastGoodStrategyWhileTheManagerFails) {
  FakeManager manager;
  manager.Answer(200, R"({"strategyType": "PROBABILISTIC", "probabilisticSampling": {"samplingRate": 1}})");
  std::shared_ptr<RemoteSampler> sampler = StartSampler(manager);
  WaitForPolls(manager, 1);
  // The three answers fail at different stages: the HTTP status, a strategy type the parser does
  // not know, and a body that is not JSON.
  for (auto [status, body] : std::vector<std::pair<int, std::string>>{
           {503, "agent unavailable"}, {200, "{\"strategyType\": \"LOTTERY\"}"}, {200, "<html>"}}) {
    manager.Answer(status, body);
    WaitForPolls(manager, manager.Asked() + 2);
    // The kept strategy samples everything, so falling back to the low initial probability would
    // show at once.
    EXPECT_EQ(Sampled(*sampler, 100), 100) << body;
  }
  ASSERT_TRUE(sampler->Strategy());
  EXPECT_EQ(sampler->Strategy()->probability, 1);
}

TEST(RemoteSamplerTest, PollsOnABoundedSchedule) {
  FakeManager manager;
  // With 300 ms between polls, requests are due at about 0, 300, 600 and 900 ms, which makes 4
  // within the second. The bounds of 3 and 5 allow for scheduling delays.
  auto sampler = RemoteSampler::Start({.service_name = "s", .manager_url = manager.Url(), .refresh_interval = 300ms});
  std::this_thread::sleep_for(1s);
  sampler->Close();
  const size_t asked = manager.Asked();
  // Once at start and once per interval.
  EXPECT_GE(asked, 3u);
  EXPECT_LE(asked, 5u);
  // Longer than one interval, so a poller that was still running would ask again and change the
  // count.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(manager.Asked(), asked);
}

TEST(RemoteSamplerTest, TheDriversRemoteSamplerAsksTheManagerFromTheEnvironment) {
  FakeManager manager;
  manager.Answer(200, R"({"strategyType": "PROBABILISTIC", "probabilisticSampling": {"samplingRate": 1}})");
  // Cuts the 7 characters of the scheme and the 9 of "/sampling". For a host and port of
  // "host:4000" the URL has 25 characters, and 25 - 7 - 9 = 9 are kept.
  const std::string host_port = manager.Url().substr(7, manager.Url().size() - 7 - 9);
  setenv("JAEGER_SAMPLER_MANAGER_HOST_PORT", host_port.c_str(), 1);
  auto built = New("jaeger", {{"service_name", "svc"}, {"sampler", "remote"}, {"udp_endpoint", "127.0.0.1:9"}});
  // The environment belongs to the whole process, so the variable is removed as soon as New
  // returns, before an assertion can leave the test early.
  unsetenv("JAEGER_SAMPLER_MANAGER_HOST_PORT");
  ASSERT_TRUE(built) << built.error().Text();
  WaitForPolls(manager, 1);
  EXPECT_EQ(manager.Server().Requests()[0].target, "/sampling?service=svc");
  // Holds only once the manager's share of 1 is in use, hence the wait above; before that a span
  // would rarely be sampled.
  EXPECT_TRUE(built->tracer->StartSpan("x")->Context().sampled);
  EXPECT_TRUE(built->closer->Close());
}

}  // namespace
}  // namespace pillar::tracing::impl
