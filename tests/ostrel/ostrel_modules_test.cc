// The built `ostrel` with its modules against real peers: a real redis-server shared with another server
// instance (a tracker in this process), and the fake web application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent-server/internal/api/jwt.h"
#include "agent-server/internal/module/agent_tracker/redis_tracker.h"
#include "internal/module/agent_tracker/rpc/rpc.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/status.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using agent_server::module::agent_tracker::ConnectedAgentInfo;
using ::testing::UnorderedElementsAre;
using ::varnel::agent::agent_tracker::rpc::GetConnectedAgentsRequest;
using ::varnel::agent::agent_tracker::rpc::GetConnectedAgentsResponse;

// Generous: CI runs every test at once under sanitizers.
constexpr auto kTimeout = 60s;
constexpr char kVarnelSecret[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n";
constexpr char kApiSecret[] = "api-secret-shared-with-the-web-app";
constexpr char kKeyPrefix[] = "ostrel-e2e";

std::string LoggedAddress(const std::string& log, const std::string& msg) {
  std::smatch m;
  std::regex re("\"msg\":\"" + msg + "\"[^\n]*\"net_address\":\"([^\"]+)\"");
  return std::regex_search(log, m, re) ? m[1].str() : "";
}

ConnectedAgentInfo Record(int64_t connection_id, int64_t agent_id, int64_t project_id) {
  ConnectedAgentInfo info;
  info.set_connection_id(connection_id);
  info.set_agent_id(agent_id);
  info.set_project_id(project_id);
  info.mutable_agent_meta()->set_version("v16.3.0");
  info.mutable_agent_meta()->set_pod_name("agent-" + std::to_string(connection_id));
  return info;
}

// Another server instance's agent tracker on the same Redis, with its `Run` task.
class OtherInstance {
 public:
  OtherInstance(pillar::redis::Client& client, std::chrono::nanoseconds ttl)
      : tracker_(agent_server::module::agent_tracker::NewRedisTracker(
            pillar::log::Logger::Nop(), client, std::string(kKeyPrefix) + ":agent_tracker", ttl, 240s, 600s)),
        runner_([this] { (void)tracker_->Run(run_.first); }) {}
  ~OtherInstance() { Stop(); }
  void Stop() {
    run_.second();
    if (runner_.joinable()) runner_.join();
  }
  void Register(const ConnectedAgentInfo& info) {
    ASSERT_TRUE(tracker_->RegisterConnection(base::Context::Background(), std::make_shared<ConnectedAgentInfo>(info)));
    Flush();
  }
  void Unregister(const ConnectedAgentInfo& info) {
    ASSERT_TRUE(tracker_->UnregisterConnection(base::Context::Background(), std::make_shared<ConnectedAgentInfo>(info)));
    Flush();
  }

 private:
  // The `Run` task takes the next record only once it stored the one before.
  void Flush() {
    ASSERT_TRUE(
        tracker_->UnregisterConnection(base::Context::Background(), std::make_shared<ConnectedAgentInfo>(Record(0, 0, 0))));
  }

  std::unique_ptr<agent_server::module::agent_tracker::Tracker> tracker_;
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context::Background());
  std::jthread runner_;
};

class OstrelModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteFile(tmp_.Join("varnel-secret"), kVarnelSecret);
    testsupport::WriteFile(tmp_.Join("api-secret"), kApiSecret);
    auto redis = testsupport::RedisServer::Start();
    ASSERT_TRUE(redis) << redis.error().Text();
    redis_ = std::move(*redis);
    pillar::redis::ClientOptions o;
    o.address = redis_->Address();
    client_ = std::make_unique<pillar::redis::Client>(o);
  }

  void StartOstrel(const std::string& varnel_url) {
    const std::string dir = tmp_.Path();
    std::string config = "varnel:\n  address: " + varnel_url + "\n  authentication_secret_file: " + dir +
                         "/varnel-secret\n"
                         "observability:\n  listen:\n    address: 127.0.0.1:0\n"
                         "agent:\n  listen:\n    address: 127.0.0.1:0\n"
                         "redis:\n  key_prefix: " + kKeyPrefix + "\n  server:\n    address: " + redis_->Address() + "\n"
                         "api:\n  listen:\n    address: 127.0.0.1:0\n    authentication_secret_file: " + dir +
                         "/api-secret\n";
    testsupport::WriteFile(tmp_.Join("ostrel.yaml"), config);
    ostrel_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{OSTREL_PATH, "--configuration-file", tmp_.Join("ostrel.yaml")},
        std::vector<std::string>{}, dir);
    ASSERT_TRUE(ostrel_->WaitForStderr("\"msg\":\"API endpoint is up\"", kTimeout)) << ostrel_->Stderr();
    ASSERT_TRUE(ostrel_->WaitForStderr("Ferrow API endpoint is up", kTimeout)) << ostrel_->Stderr();
    api_address_ = LoggedAddress(ostrel_->Stderr(), "API endpoint is up");
    agent_address_ = LoggedAddress(ostrel_->Stderr(), "Ferrow API endpoint is up");
    ASSERT_FALSE(api_address_.empty()) << ostrel_->Stderr();
  }

  void TearDown() override {
    if (ostrel_ == nullptr) return;
    ostrel_->Signal(SIGTERM);
    EXPECT_EQ(ostrel_->Wait(kTimeout), std::optional<int>(0)) << ostrel_->Stderr();
  }

  base::Result<std::vector<int64_t>> Query(const GetConnectedAgentsRequest& req) {
    pillar::rpc::ClientOptions options;
    options.credentials.push_back(
        std::make_shared<agent_server::api::JwtCredentials>(kApiSecret, "varnel-ostrel", "varnel", true));
    pillar::rpc::ClientConn conn = pillar::rpc::Dial(api_address_, {}, std::move(options));
    GetConnectedAgentsResponse resp;
    auto r = conn.Invoke(base::Context::Background(), "/varnel.agent.agent_tracker.rpc.AgentTracker/GetConnectedAgents",
                         req, resp);
    if (!r) return base::Fail(r.error());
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

  testsupport::TempDir tmp_;
  std::unique_ptr<testsupport::RedisServer> redis_;
  std::unique_ptr<pillar::redis::Client> client_;
  std::unique_ptr<testsupport::Process> ostrel_;
  std::string api_address_;
  std::string agent_address_;
};

TEST_F(OstrelModulesTest, AnswersWhichAgentsAreConnectedFromTheSharedRedis) {
  StartOstrel("http://127.0.0.1:9");
  OtherInstance other(*client_, 300s);
  other.Register(Record(1, 3, 9));
  other.Register(Record(2, 4, 9));
  EXPECT_THAT(ByProject(9).value(), UnorderedElementsAre(1, 2));
  EXPECT_THAT(ByAgent(3).value(), UnorderedElementsAre(1));
  EXPECT_TRUE(ByAgent(5).value().empty());

  // Disconnected.
  other.Unregister(Record(1, 3, 9));
  EXPECT_THAT(ByProject(9).value(), UnorderedElementsAre(2));
  EXPECT_TRUE(ByAgent(3).value().empty());

  // An instance that died without unregistering: answered until its record expires.
  OtherInstance died(*client_, 2s);
  died.Register(Record(8, 6, 11));
  died.Stop();
  EXPECT_THAT(ByAgent(6).value(), UnorderedElementsAre(8));
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!ByAgent(6).value().empty() || !ByProject(11).value().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(50ms);
  }

  // Without a token of the API's audience the query is refused.
  pillar::rpc::ClientConn anonymous = pillar::rpc::Dial(api_address_, {}, {});
  GetConnectedAgentsRequest req;
  req.set_project_id(9);
  GetConnectedAgentsResponse resp;
  auto refused = anonymous.Invoke(base::Context::Background(),
                                  "/varnel.agent.agent_tracker.rpc.AgentTracker/GetConnectedAgents", req, resp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(pillar::rpc::StatusCodeOf(refused.error()), base::StatusCode::kUnauthenticated);
}

}  // namespace
