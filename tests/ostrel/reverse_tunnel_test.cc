/*
 * Starts the built ostrel binary as a child process, opens agent tunnels to it and checks how
 * those streams end. SetUp writes the secret and the configuration into a temporary directory,
 * launches the process, waits for its log line, takes the listening address from that line and
 * dials it. Each test then opens streams over that one connection with a bearer token, sends a
 * first frame and reads the final status. The fake web application holds the answers for the
 * tokens, so its agents must be registered before a stream presents one.
 */
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/module/reverse_tunnel/rpc/rpc.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/status.h"
#include "tests/support/fake_varnel.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace rpc = ::varnel::agent::reverse_tunnel::rpc;
using namespace std::chrono_literals;
using testsupport::Process;

// Generous: CI runs every test at once under sanitizers.
constexpr auto kTimeout = 60s;
// Goes into the secret file that ostrel reads, while the fake web application is built with
// kSecret. The two must be changed together.
constexpr char kSecretBase64[] = "MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV=\n";
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";
constexpr char kConnect[] = "/varnel.agent.reverse_tunnel.rpc.ReverseTunnel/Connect";

std::string LoggedAddress(const std::string& log, const std::string& msg) {
  std::smatch m;
  std::regex re("\"msg\":\"" + msg + "\"[^\n]*\"net_address\":\"([^\"]+)\"");
  return std::regex_search(log, m, re) ? m[1].str() : "";
}

rpc::ConnectRequest DescriptorFrame() {
  rpc::ConnectRequest req;
  auto* service = req.mutable_descriptor_()->mutable_agent_descriptor()->add_services();
  service->set_name("varnel.agent.kubernetes_api.rpc.KubernetesApi");
  service->add_methods()->set_name("MakeRequest");
  return req;
}

// The built `ostrel` with the fake web application, and agents opening tunnels to it.
class ReverseTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteFile(tmp_.Join("varnel-secret"), kSecretBase64);
    varnel_.AddAgent("good-token", {.id = 123, .project_id = 7, .name = "the-agent"});
    varnel_.SetAgentInfoStatus("forbidden-token", 403);
    // Port 0 lets the system pick free ports, so parallel runs don't collide. The real agent port
    // is then known only from the log.
    const std::string config = tmp_.Join("ostrel.yaml");
    testsupport::WriteFile(config, "varnel:\n  address: " + varnel_.Url() + "\n  authentication_secret_file: " +
                                       tmp_.Join("varnel-secret") +
                                       "\nobservability:\n  listen:\n    address: 127.0.0.1:0\n"
                                       "agent:\n  listen:\n    address: 127.0.0.1:0\n    max_connection_age: 2s\n");
    ostrel_ = std::make_unique<Process>(std::vector<std::string>{OSTREL_PATH, "--configuration-file", config},
                                        std::vector<std::string>{}, tmp_.Path());
    ASSERT_TRUE(ostrel_->WaitForStderr("Ferrow API endpoint is up", kTimeout)) << ostrel_->Stderr();
    const std::string address = LoggedAddress(ostrel_->Stderr(), "Ferrow API endpoint is up");
    ASSERT_FALSE(address.empty()) << ostrel_->Stderr();
    conn_.emplace(pillar::rpc::Dial(address, {}, {}));
  }

  // A refused token still gets a stream here. The refusal shows up later, when EndOf reads from
  // it.
  pillar::rpc::ClientStream Open(const std::string& token) {
    auto ctx = pillar::rpc::AppendToOutgoingMetadata(base::Context::Background(), "authorization", "Bearer " + token);
    auto stream = conn_->NewStream(ctx, kConnect);
    EXPECT_TRUE(stream.has_value());
    return std::move(*stream);
  }

  // How the agent's stream ended.
  static base::Error EndOf(pillar::rpc::ClientStream& stream) {
    rpc::ConnectResponse resp;
    // Blocks until the server sends something or ends the stream. A message in place of an end
    // fails the test.
    auto r = stream.Recv(resp);
    EXPECT_FALSE(r.has_value()) << resp.DebugString();
    return r ? base::Error("no end") : r.error();
  }

  // Members are destroyed in reverse order: the connection goes first, then the process, and the
  // directory with its configuration last.
  testsupport::TempDir tmp_;
  testsupport::FakeVarnel varnel_{kSecret};
  std::unique_ptr<Process> ostrel_;
  std::optional<pillar::rpc::ClientConn> conn_;
};

TEST_F(ReverseTunnelTest, RefusedAgentsAndBadFirstFrames) {
  struct Case {
    std::string name, token;
    rpc::ConnectRequest first;
    base::StatusCode want;
    std::string want_message;
  };
  rpc::ConnectRequest header_first;
  // Touching the mutable accessor is enough to select the header in the oneof, even though it
  // stays empty.
  header_first.mutable_header();
  const Case cases[] = {
      {"unknown token", "unknown-token", DescriptorFrame(), base::StatusCode::kUnauthenticated, "unauthenticated"},
      {"forbidden", "forbidden-token", DescriptorFrame(), base::StatusCode::kPermissionDenied, "forbidden"},
      {"header first", "good-token", header_first, base::StatusCode::kInvalidArgument,
       "Invalid oneof value type: varnel.agent.reverse_tunnel.rpc.Header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = Open(c.token);
    (void)stream.Send(c.first);
    // The result of Send is ignored because the server may have refused the token and closed the
    // stream already. The status read here is what counts.
    base::Error end = EndOf(stream);
    EXPECT_EQ(pillar::rpc::StatusCodeOf(end), c.want) << end.Text();
    EXPECT_EQ(pillar::rpc::StatusMessage(end), c.want_message);
  }
}

TEST_F(ReverseTunnelTest, IdleTunnelsEndAtTheMaximumConnectionAge) {
  // Taken before the first tunnel opens, so time spent on setup can only lengthen the measured
  // span.
  const auto opened = std::chrono::steady_clock::now();
  std::vector<pillar::rpc::ClientStream> tunnels;
  for (int i = 0; i < 3; ++i) {
    tunnels.push_back(Open("good-token"));
    ASSERT_TRUE(tunnels.back().Send(DescriptorFrame()));
  }
  // All three tunnels are already open and age side by side, so reading them in turn costs about
  // one connection age, not three.
  for (auto& t : tunnels) {
    base::Error end = EndOf(t);
    EXPECT_EQ(pillar::rpc::StatusCodeOf(end), base::StatusCode::kCanceled) << end.Text();
    EXPECT_EQ(pillar::rpc::StatusMessage(end), "context done");
  }
  // The age of 2 s less its 5 per cent spread.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 1900ms);

  // With the tunnels gone, the process must still shut down on request and exit with status 0.
  ostrel_->Signal(SIGTERM);
  auto status = ostrel_->Wait(kTimeout);
  ASSERT_TRUE(status.has_value()) << ostrel_->Stderr();
  EXPECT_EQ(*status, 0) << ostrel_->Stderr();
}

}  // namespace
