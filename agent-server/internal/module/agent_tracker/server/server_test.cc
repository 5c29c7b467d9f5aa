/*
 * Tests the module through real client calls: a token-bearing client reaches a test API server,
 * whose interceptors pass the request to the module, which queries a tracker over Redis.
 * `StartModule` must run before the first query, as it creates the server and registers the
 * handler. Tests that need several server instances create several trackers over one client, while
 * the module asks just one of them. Failures are checked both as the client sees them and as they
 * are reported inside.
 */
#include "agent-server/internal/module/agent_tracker/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "agent-server/internal/api/jwt.h"
#include "agent-server/internal/module/agent_tracker/redis_tracker.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "internal/module/agent_tracker/rpc/rpc.pb.h"
#include "pillar/log/sinks.h"
#include "pillar/rpc/status.h"
#include "tests/support/grpc_server.h"
#include "tests/support/module_deps.h"
#include "tests/support/redis_server.h"
#include "tests/support/running_tracker.h"

namespace agent_server::module::agent_tracker::server {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;
using ::varnel::agent::agent_tracker::rpc::GetConnectedAgentsRequest;
using ::varnel::agent::agent_tracker::rpc::GetConnectedAgentsResponse;

// The server's `auther_` and the client's credentials both use this secret, so a refusal in these
// tests is not caused by a signature mismatch.
constexpr char kSecret[] = "api-secret-of-32-bytes-for-tests";
constexpr char kPrefix[] = "ostrel:agent_tracker";
constexpr auto kDeadline = 60s;

ConnectedAgentInfo Record(int64_t connection_id, int64_t agent_id, int64_t project_id) {
  ConnectedAgentInfo info;
  info.set_connection_id(connection_id);
  info.set_agent_id(agent_id);
  info.set_project_id(project_id);
  info.mutable_agent_meta()->set_version("v16.3.0");
  info.mutable_agent_meta()->set_pod_name("agent-" + std::to_string(connection_id));
  info.mutable_connected_at()->set_seconds(1700000000);
  return info;
}

// One server instance's tracker with its `Run` task.
class Instance : public testsupport::RunningTracker {
 public:
  // The refresh period is fixed at 240s. A short time to live therefore runs out without a refresh
  // in between, which the expiry test needs.
  Instance(pillar::redis::Client& client, std::chrono::nanoseconds ttl)
      : RunningTracker(NewRedisTracker(pillar::log::Logger::Nop(), client, kPrefix, ttl, 240s, 600s)) {}
};

// The module on an API server with the API server's authentication, request logger and validation.
class AgentTrackerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto redis = testsupport::RedisServer::Start();
    ASSERT_TRUE(redis) << redis.error().Text();
    redis_ = std::move(*redis);
    pillar::redis::ClientOptions o;
    o.address = redis_->Address();
    client_ = std::make_unique<pillar::redis::Client>(o);
  }

  void StartModule(Querier& querier) {
    pillar::rpc::ServerOptions options;
    // The module's handler takes its logger from the call's context and expects one of the two IDs
    // to be set; the first and last interceptors provide for that.
    options.middleware = {
        tool::grpctool::StreamServerLoggerInterceptor(pillar::log::NewTestLogger(sink_)),
        auther_.StreamServerInterceptor(),
        tool::grpctool::StreamServerValidatingInterceptor(),
    };
    api_server_ = std::make_unique<testsupport::GrpcTestServer>(std::move(options));
    // The factory may end with this method: `New` reads `AgentQuerier` once, and the module keeps
    // its own reference to the querier. The querier itself must outlive the module's use.
    Factory factory;
    factory.AgentQuerier = &querier;
    auto m = factory.New(deps_.ConfigFor(kModuleName, pillar::log::Logger::Nop(), agent_server_.server(),
                                         api_server_->server()));
    ASSERT_TRUE(m);
    module_ = std::move(*m);
    EXPECT_EQ(module_->Name(), "agent_tracker");
    EXPECT_TRUE(module_->Run(base::Context::Background()));
    // Started only after `New` has registered the handler, so no call can arrive at a server that
    // doesn't know the method yet.
    api_server_->Start();
  }

  // Opens a connection of its own for each call, so the audience can differ from one query to the
  // next. The default is the one `auther_` expects.
  base::Result<std::vector<int64_t>> Query(const GetConnectedAgentsRequest& req, const std::string& audience = "varnel-ostrel") {
    pillar::rpc::ClientOptions options;
    options.credentials.push_back(std::make_shared<api::JwtCredentials>(kSecret, audience, "varnel", true));
    pillar::rpc::ClientConn conn = api_server_->TcpConn(std::move(options));
    GetConnectedAgentsResponse resp;
    if (auto r = conn.Invoke(base::Context::Background(), kGetConnectedAgentsMethod, req, resp); !r) {
      // The error is passed on as it came, so tests can still read the status code and message
      // from it.
      return base::Fail(r.error());
    }
    std::vector<int64_t> ids;
    for (const auto& a : resp.agents()) ids.push_back(a.connection_id());
    return ids;
  }
  base::Result<std::vector<int64_t>> ByAgent(int64_t id) {
    GetConnectedAgentsRequest req;
    req.set_agent_id(id);
    return Query(req);
  }
  base::Result<std::vector<int64_t>> ByProject(int64_t id) {
    GetConnectedAgentsRequest req;
    req.set_project_id(id);
    return Query(req);
  }

  std::shared_ptr<pillar::log::TestSink> sink_ = std::make_shared<pillar::log::TestSink>();
  api::JWTAuther auther_{kSecret, "varnel-ostrel", ""};
  std::unique_ptr<testsupport::RedisServer> redis_;
  std::unique_ptr<pillar::redis::Client> client_;
  testsupport::ModuleDeps deps_;
  testsupport::GrpcTestServer agent_server_;
  std::unique_ptr<testsupport::GrpcTestServer> api_server_;
  std::unique_ptr<modserver::Module> module_;
};

TEST_F(AgentTrackerServerTest, AnswersConnectionsOfEveryInstanceByAgentAndByProject) {
  Instance a(*client_, 300s);
  Instance b(*client_, 300s);
  // The module queries instance `a` alone. Connections 2 and 5, registered through `b`, can appear
  // in its answers only by way of Redis.
  StartModule(a.tracker());
  a.Register(Record(1, 3, 9));
  b.Register(Record(2, 4, 9));
  // Agent 3 again, but under project 10. This makes the answers by agent and by project differ:
  // agent 3 has 1 and 5, project 9 has 1 and 2.
  b.Register(Record(5, 3, 10));

  EXPECT_THAT(ByProject(9).value(), UnorderedElementsAre(1, 2));
  EXPECT_THAT(ByProject(10).value(), UnorderedElementsAre(5));
  EXPECT_THAT(ByAgent(3).value(), UnorderedElementsAre(1, 5));
  EXPECT_THAT(ByAgent(4).value(), UnorderedElementsAre(2));
  // Nothing connected: an empty answer, not an error.
  EXPECT_TRUE(ByAgent(77).value().empty());
  EXPECT_TRUE(ByProject(77).value().empty());

  // The whole record travels.
  pillar::rpc::ClientOptions options;
  options.credentials.push_back(std::make_shared<api::JwtCredentials>(kSecret, "varnel-ostrel", "varnel", true));
  GetConnectedAgentsRequest req;
  req.set_agent_id(4);
  GetConnectedAgentsResponse resp;
  ASSERT_TRUE(api_server_->TcpConn(std::move(options)).Invoke(base::Context::Background(), kGetConnectedAgentsMethod, req, resp));
  ASSERT_EQ(resp.agents_size(), 1);
  // Comparing the printed form covers the metadata and the connection time too, not just the IDs
  // that the helpers return.
  EXPECT_EQ(resp.agents(0).DebugString(), Record(2, 4, 9).DebugString());
}

TEST_F(AgentTrackerServerTest, ConnectionsAreGoneAfterDisconnectAndAfterTheirExpiry) {
  Instance a(*client_, 300s);
  StartModule(a.tracker());
  a.Register(Record(1, 3, 9));
  a.Register(Record(2, 3, 9));
  EXPECT_THAT(ByAgent(3).value(), UnorderedElementsAre(1, 2));
  a.Unregister(Record(1, 3, 9));
  EXPECT_THAT(ByAgent(3).value(), UnorderedElementsAre(2));
  EXPECT_THAT(ByProject(9).value(), UnorderedElementsAre(2));

  // An instance that stopped without unregistering: its record is answered until it expires. (Its time to live
  // is short, and every write renews a whole key with the writer's time to live, so it has keys of its own.)
  Instance gone(*client_, 2s);
  gone.Register(Record(8, 5, 11));
  gone.Stop();
  // This has to run within the 2s that the record lives; it shows that stopping an instance does
  // not withdraw its records.
  EXPECT_THAT(ByProject(11).value(), UnorderedElementsAre(8));
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // Waits for both hashes, because the agent's and the project's entries are separate writes with
  // separate expiries.
  while (!ByProject(11).value().empty() || !ByAgent(5).value().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(20ms);
  }
  // Record 2 was written with 300s to live under other keys, so the short-lived instance must not
  // have affected it.
  EXPECT_THAT(ByAgent(3).value(), UnorderedElementsAre(2));
}

TEST_F(AgentTrackerServerTest, RefusesCallsWithoutAValidTokenForTheApiAudience) {
  Instance a(*client_, 300s);
  StartModule(a.tracker());
  a.Register(Record(1, 3, 9));
  GetConnectedAgentsRequest req;
  req.set_agent_id(3);
  // These tokens carry the right secret, so it is their audience that gets them refused.
  for (const std::string audience : {"varnel", ""}) {
    auto r = Query(req, audience);
    ASSERT_FALSE(r);
    EXPECT_EQ(pillar::rpc::StatusCodeOf(r.error()), base::StatusCode::kUnauthenticated);
    EXPECT_EQ(pillar::rpc::StatusMessage(r.error()), "JWT validation failed");
  }
  // A connection without any credentials must fail with the same status as one with an unsuitable
  // token.
  pillar::rpc::ClientConn anonymous = api_server_->TcpConn();
  GetConnectedAgentsResponse resp;
  auto r = anonymous.Invoke(base::Context::Background(), kGetConnectedAgentsMethod, req, resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(pillar::rpc::StatusCodeOf(r.error()), base::StatusCode::kUnauthenticated);
}

TEST_F(AgentTrackerServerTest, ARequestWithoutAnIdIsInvalid) {
  Instance a(*client_, 300s);
  StartModule(a.tracker());
  auto r = Query(GetConnectedAgentsRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(pillar::rpc::StatusCodeOf(r.error()), base::StatusCode::kInvalidArgument);
  // This is the validator's wording. The module's own check for a missing ID has a different text,
  // so the match shows that the request was stopped before the handler.
  EXPECT_EQ(pillar::rpc::StatusMessage(r.error()), "invalid GetConnectedAgentsRequest.Request: value is required");
}

TEST_F(AgentTrackerServerTest, AFailedQueryIsUnavailableAndReported) {
  Instance a(*client_, 300s);
  StartModule(a.tracker());
  // Stopped only after the module is up, so the failure arises in the query and not during the
  // setup.
  redis_->Stop();
  struct Case {
    bool by_agent;
    std::string message;
  };
  for (const Case& c : {Case{true, "GetConnectionsByAgentId() failed"}, Case{false, "GetConnectionsByProjectId() failed"}}) {
    auto r = c.by_agent ? ByAgent(3) : ByProject(9);
    ASSERT_FALSE(r);
    EXPECT_EQ(pillar::rpc::StatusCodeOf(r.error()), base::StatusCode::kUnavailable);
    EXPECT_EQ(pillar::rpc::StatusMessage(r.error()), c.message);
  }
  auto captured = deps_.tracker.captured();
  // One report per failed call, in the order of the cases above: by agent first, then by project.
  ASSERT_EQ(captured.size(), 2u);
  // The report has the cause after the colon, whereas the client's message, checked above for
  // equality, ends before it.
  EXPECT_TRUE(captured[0].text.starts_with("GetConnectionsByAgentId() failed: ")) << captured[0].text;
  EXPECT_TRUE(captured[1].text.starts_with("GetConnectionsByProjectId() failed: ")) << captured[1].text;
}

TEST_F(AgentTrackerServerTest, WithoutRedisEveryAnswerIsEmpty) {
  // Even with a Redis server running in the fixture, this querier has no client and so answers
  // without it.
  NopTracker nop;
  StartModule(nop);
  EXPECT_TRUE(ByAgent(3).value().empty());
  EXPECT_TRUE(ByProject(9).value().empty());
}

}  // namespace
}  // namespace agent_server::module::agent_tracker::server
