/*
 * Checks that a running ostrel writes a record to Redis for each idle agent tunnel and removes it
 * when the agent goes. SetUp starts a real Redis server, then ostrel with a configuration pointing
 * at it, and finally a separate Redis client with a tracker that reads the records as another
 * instance would. The tests open tunnels through the agent port and poll the tracker, since
 * records appear and vanish asynchronously. The private API URL handed to the process must come
 * back in the records.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent-server/internal/module/reverse_tunnel/tracker/redis_tracker.h"
#include "internal/module/reverse_tunnel/rpc/rpc.pb.h"
#include "pillar/redis/client.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/metadata.h"
#include "tests/support/fake_varnel.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

// A running `ostrel` advertising its agents' idle tunnels in the shared Redis under its own private API
// URL, where the other instances' routers read them.
namespace {

namespace rpc = ::varnel::agent::reverse_tunnel::rpc;
namespace tracker = agent_server::module::reverse_tunnel::tracker;
using namespace std::chrono_literals;
using testsupport::Process;

// Generous: CI runs every test at once under sanitizers.
constexpr auto kTimeout = 60s;
// Read as it is, line end included, by every instance.
constexpr char kPrivateApiSecret[] = "shared between the instances\n";
constexpr char kConnect[] = "/varnel.agent.reverse_tunnel.rpc.ReverseTunnel/Connect";
constexpr int64_t kAgentId = 123;

// Returns the net_address of the first log line whose msg equals the given text, or an empty
// string. The text becomes part of a regular expression, so it must hold no special characters.
std::string LoggedAddress(const std::string& log, const std::string& msg) {
  std::smatch m;
  std::regex re("\"msg\":\"" + msg + "\"[^\n]*\"net_address\":\"([^\"]+)\"");
  return std::regex_search(log, m, re) ? m[1].str() : "";
}

class OstrelTunnelRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Redis has to run before StartOstrel, which writes its address into the configuration.
    auto redis = testsupport::RedisServer::Start();
    ASSERT_TRUE(redis.has_value()) << redis.error().Text();
    redis_ = std::move(*redis);
    testsupport::WriteFile(tmp_.Join("varnel-secret"), testsupport::kFakeVarnelSecretBase64);
    testsupport::WriteFile(tmp_.Join("private-secret"), kPrivateApiSecret);
    varnel_.AddAgent("agent-token", {.id = kAgentId, .project_id = 7, .name = "the-agent"});
    StartOstrel();
    redis_client_ = std::make_unique<pillar::redis::Client>(pillar::redis::ClientOptions{.address = redis_->Address()});
    // The key must begin with the key_prefix that StartOstrel configures, here "ostrel". With a
    // different prefix the querier would look under other keys and find no records.
    querier_ = std::make_unique<tracker::RedisTracker>(pillar::log::Logger::Nop(), *redis_client_,
                                                       "ostrel:tunnel_tracker", 5min, 4min, 10min);
  }

  void StartOstrel() {
    auto port = testsupport::FreeLoopbackPort();
    ASSERT_TRUE(port.has_value());
    own_url_ = "grpc://127.0.0.1:" + std::to_string(*port);
    const std::string config = tmp_.Join("ostrel.yaml");
    testsupport::WriteFile(
        config, "varnel:\n  address: " + varnel_.Url() + "\n  authentication_secret_file: " +
                    tmp_.Join("varnel-secret") + "\nobservability:\n  listen:\n    address: 127.0.0.1:0\n" +
                    "agent:\n  listen:\n    address: 127.0.0.1:0\n" +
                    "private_api:\n  listen:\n    address: 127.0.0.1:" + std::to_string(*port) +
                    "\n    authentication_secret_file: " + tmp_.Join("private-secret") +
                    "\nredis:\n  server:\n    address: " + redis_->Address() + "\n  key_prefix: ostrel\n");
    ostrel_ = std::make_unique<Process>(std::vector<std::string>{OSTREL_PATH, "--configuration-file", config},
                                        std::vector<std::string>{"OWN_PRIVATE_API_URL=" + own_url_}, tmp_.Path());
    // The records advertise the private API, so that endpoint must be up as well as the one the
    // agents dial.
    ASSERT_TRUE(ostrel_->WaitForStderr("Private API endpoint is up", kTimeout)) << ostrel_->Stderr();
    ASSERT_TRUE(ostrel_->WaitForStderr("Ferrow API endpoint is up", kTimeout)) << ostrel_->Stderr();
    const std::string address = LoggedAddress(ostrel_->Stderr(), "Ferrow API endpoint is up");
    ASSERT_FALSE(address.empty()) << ostrel_->Stderr();
    agent_conn_.emplace(pillar::rpc::Dial(address, {}, {}));
  }

  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, possibly before the process was
    // created.
    if (ostrel_ != nullptr) {
      ostrel_->Signal(SIGTERM);
      (void)ostrel_->Wait(kTimeout);
    }
  }

  // The agent's tunnel records in Redis, once there are `n` (the instance writes them from its own task).
  std::vector<tracker::TunnelInfo> WaitForRecords(size_t n) {
    std::vector<tracker::TunnelInfo> records;
    // The deadline is set once and tested after a query, so at least one query is made. When time
    // runs out, the last list is returned whatever its size, so callers must check the size
    // themselves. Waiting for an exact count works for a falling number as well as a rising one.
    for (auto deadline = std::chrono::steady_clock::now() + kTimeout;;) {
      // Each round starts afresh; otherwise records from earlier polls would be counted again.
      records.clear();
      auto r = querier_->GetTunnelsByAgentId(Ctx(), kAgentId, [&](const tracker::TunnelInfo& info) -> base::Result<bool> {
        records.push_back(info);
        // False lets the listing go on to the next record.
        return false;
      });
      EXPECT_TRUE(r) << r.error().Text();
      if (records.size() == n || std::chrono::steady_clock::now() > deadline) return records;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Each context gets its own timeout of kTimeout, so a hanging call ends instead of blocking the
  // run. The cancel functions are kept in cancels_ for the life of the fixture.
  base::Context Ctx() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kTimeout);
    cancels_.push_back(cancel);
    return ctx;
  }

  // The tunnel lives under the parent context, so a test can end this one tunnel by cancelling the
  // parent. Sending the descriptor completes the opening, and its service name is what the test
  // later looks for in the record.
  pillar::rpc::ClientStream OpenTunnel(const base::Context& parent) {
    auto ctx = pillar::rpc::AppendToOutgoingMetadata(parent, "authorization", "Bearer agent-token");
    auto stream = agent_conn_->NewStream(ctx, kConnect);
    EXPECT_TRUE(stream.has_value());
    rpc::ConnectRequest descriptor;
    auto* service = descriptor.mutable_descriptor_()->mutable_agent_descriptor()->add_services();
    service->set_name("echotest.Echo");
    service->add_methods()->set_name("Bidi");
    EXPECT_TRUE(stream->Send(descriptor));
    return std::move(*stream);
  }

  // The order matters on destruction, which runs backwards: the querier goes before the client it
  // was given, and the process before the Redis server and the directory it uses.
  testsupport::TempDir tmp_;
  testsupport::FakeVarnel varnel_{testsupport::kFakeVarnelSecret};
  std::unique_ptr<testsupport::RedisServer> redis_;
  std::string own_url_;
  std::unique_ptr<Process> ostrel_;
  std::optional<pillar::rpc::ClientConn> agent_conn_;
  std::unique_ptr<pillar::redis::Client> redis_client_;
  std::unique_ptr<tracker::RedisTracker> querier_;
  std::vector<base::CancelFunc> cancels_;
};

TEST_F(OstrelTunnelRecordsTest, IdleTunnelsAreAdvertisedUnderTheInstancesUrlUntilTheAgentLeaves) {
  // Only the first tunnel hangs on the cancellable context. The second has its own, so drop()
  // leaves it open.
  auto [ctx, drop] = base::WithCancel(Ctx());
  auto first = OpenTunnel(ctx);
  auto second = OpenTunnel(Ctx());
  std::vector<tracker::TunnelInfo> records = WaitForRecords(2);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.ostrel_url(), own_url_);
    EXPECT_EQ(r.agent_id(), kAgentId);
    ASSERT_EQ(r.agent_descriptor().services_size(), 1);
    EXPECT_EQ(r.agent_descriptor().services(0).name(), "echotest.Echo");
  }
  // Both tunnels share one agent and one connection, so the connection id is what tells their
  // records apart.
  EXPECT_NE(records[0].connection_id(), records[1].connection_id());

  drop();
  // Two records must shrink to one: the dropped tunnel's record goes and the other stays.
  EXPECT_EQ(WaitForRecords(1).size(), 1u);
}

}  // namespace
