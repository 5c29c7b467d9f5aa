/*
 * Runs the reverse tunnel module behind an agent-facing server and connects to it over TCP as an
 * agent with a bearer token. A test starts the module with an age limit, sets what the API answers
 * for a token, and calls `Connect`, which succeeds if the stream ended cleanly and otherwise
 * returns the server's error. `RecordingHandler` takes the place of the tunnel registry to show
 * which agent and deadline the module passed on; the last test uses the real registry to see the
 * deadline take effect.
 */
#include "agent-server/internal/module/reverse_tunnel/server/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent-server/internal/module/reverse_tunnel/tracker/tracker.h"
#include "base/mutex.h"
#include "internal/module/reverse_tunnel/rpc/rpc.pb.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/status.h"
#include "tests/support/agent_facing_module.h"

namespace agent_server::module::reverse_tunnel::server {
namespace {

namespace rpc = ::varnel::agent::reverse_tunnel::rpc;
using namespace std::chrono_literals;

constexpr char kAgentToken[] = "agent-token-of-cluster-7";

// Takes the tunnels the module hands over: records what came with each, and ends its stream at once.
class RecordingHandler : public tunnel::TunnelHandler {
 public:
  struct Handed {
    int64_t agent_id;
    // Empty when the context has no deadline, which keeps a missing limit apart from a wrong one.
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };

  void HandleTunnel(const base::Context& ctx, const api::AgentInfo& agent_info,
                    pillar::rpc::ServerStream stream) override {
    {
      // The server calls this on its own threads while the test may read. The entry is stored
      // before `Finish`, so once a client has seen the stream end, `handed` contains it.
      base::MutexLock lock(&mu_);
      handed_.push_back({agent_info.Id, ctx.Deadline()});
    }
    stream.Finish(base::Ok());
  }
  // Returns a copy, so the caller can go through it without the lock.
  std::vector<Handed> handed() {
    base::MutexLock lock(&mu_);
    return handed_;
  }

 private:
  base::Mutex mu_;
  std::vector<Handed> handed_ ABSL_GUARDED_BY(mu_);
};

class ReverseTunnelServerTest : public testsupport::AgentFacingModuleTest {
 protected:
  void StartModule(tunnel::TunnelHandler& handler, std::chrono::seconds max_connection_age) {
    // Has to be set before the module is made, because `New` reads the limit once and keeps it.
    deps_.configuration.mutable_agent()->mutable_listen()->mutable_max_connection_age()->set_seconds(
        max_connection_age.count());
    Factory factory;
    factory.TunnelHandler = &handler;
    EXPECT_EQ(factory.Name(), "reverse_tunnel");
    AgentFacingModuleTest::StartModule(factory);
    ASSERT_NE(module_, nullptr);
    EXPECT_EQ(module_->Name(), "reverse_tunnel");
  }

  // Opens `Connect` with the agent's token, sends the descriptor, and waits for the stream's end.
  base::Result<void> Connect(const std::string& token = kAgentToken) {
    base::Context ctx =
        pillar::rpc::AppendToOutgoingMetadata(base::Context::Background(), "authorization", "Bearer " + token);
    auto stream = agent_server_->TcpConn().NewStream(ctx, kConnectMethod);
    if (!stream) return base::Fail(stream.error());
    // The server may end the stream without reading this frame, as `RecordingHandler` does, so the
    // result of `Send` is ignored and `Recv` tells how the stream ended.
    rpc::ConnectRequest descriptor;
    auto* service = descriptor.mutable_descriptor_()->mutable_agent_descriptor()->add_services();
    service->set_name("test.Agent");
    service->add_methods()->set_name("Call");
    (void)stream->Send(descriptor);
    rpc::ConnectResponse resp;
    auto end = stream->Recv(resp);
    if (end) return base::Fail("the server sent a frame to an idle tunnel");
    // EOF is the clean end of a stream; other errors carry the status that the server finished
    // with.
    if (base::Is(end.error(), pillar::rpc::kEOF)) return base::Ok();
    return base::Fail(end.error());
  }

};

TEST_F(ReverseTunnelServerTest, RunReturnsAtOnceAndTheServiceStaysServed) {
  RecordingHandler handler;
  StartModule(handler, 1800s);
  varnel_.AddAgent(kAgentToken, {.id = 7, .project_id = 70});
  EXPECT_TRUE(module_->Run(base::Context::Background()));
  // `Run` has already returned, yet the method registered in `New` still takes streams, and more
  // than one.
  for (int i = 0; i < 2; ++i) {
    auto r = Connect();
    EXPECT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(handler.handed().size(), 2u);
}

// The tunnel's wait is bounded by the maximum connection age, spread by plus or minus five per cent.
TEST_F(ReverseTunnelServerTest, HandsTheTunnelOverWithTheAgentAndAnAgeLimit) {
  RecordingHandler handler;
  StartModule(handler, 1800s);
  varnel_.AddAgent(kAgentToken, {.id = 7, .project_id = 70});
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> windows;
  for (int i = 0; i < 20; ++i) {
    auto before = std::chrono::steady_clock::now();
    auto r = Connect();
    ASSERT_TRUE(r) << r.error().Text();
    windows.emplace_back(before, std::chrono::steady_clock::now());
  }
  std::vector<RecordingHandler::Handed> handed = handler.handed();
  // The calls ran one after another, so equal sizes mean that handed[i] belongs to windows[i].
  ASSERT_EQ(handed.size(), windows.size());
  std::set<std::chrono::steady_clock::duration> spreads;
  for (size_t i = 0; i < handed.size(); ++i) {
    EXPECT_EQ(handed[i].agent_id, 7);
    ASSERT_TRUE(handed[i].deadline.has_value());
    // The module started its clock at an unknown moment between `first` and `second`. The earliest
    // deadline is therefore first + 1800 s x 0.95 = first + 1710 s, and the latest lies below
    // second + 1800 s x 1.05 = second + 1890 s.
    EXPECT_GE(*handed[i].deadline, windows[i].first + 1710s);
    EXPECT_LT(*handed[i].deadline, windows[i].second + 1890s);
    spreads.insert(*handed[i].deadline - windows[i].first);
  }
  // Drawn afresh for each tunnel.
  EXPECT_GT(spreads.size(), 1u);
}

TEST_F(ReverseTunnelServerTest, RejectedAgentsGetTheApisStatusAndNoTunnel) {
  RecordingHandler handler;
  StartModule(handler, 1800s);
  struct Case {
    int answer;
    base::StatusCode code;
    std::string message;
  };
  // The API's 403 and 401 each have a matching code, while its 500 reaches the agent as
  // Unavailable.
  const Case cases[] = {
      {403, base::StatusCode::kPermissionDenied, "forbidden"},
      {401, base::StatusCode::kUnauthenticated, "unauthenticated"},
      {500, base::StatusCode::kUnavailable, "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // A token of its own: the server API remembers a failed lookup for a while.
    const std::string token = "agent-token-answered-" + std::to_string(c.answer);
    varnel_.SetAgentInfoStatus(token, c.answer);
    auto r = Connect(token);
    ASSERT_FALSE(r);
    EXPECT_EQ(pillar::rpc::StatusCodeOf(r.error()), c.code) << r.error().Text();
    EXPECT_EQ(pillar::rpc::StatusMessage(r.error()), c.message);
  }
  // A failed lookup finishes the stream inside the module, so the handler hears of none of these
  // agents.
  EXPECT_TRUE(handler.handed().empty());
}

// With the registry, an idle tunnel ends with Canceled "context done" once the age limit passes.
TEST_F(ReverseTunnelServerTest, AnIdleTunnelEndsWhenTheAgeLimitPasses) {
  tracker::NopTracker tracker;
  auto registry = tunnel::TunnelRegistry::New(pillar::log::Logger::Nop(), tracker, "grpc://127.0.0.1:8155");
  ASSERT_TRUE(registry);
  auto [registry_ctx, stop_registry] = base::WithCancel(base::Context::Background());
  // The registry's own loop has to run beside the test, which blocks in `Connect` until the tunnel
  // ends.
  auto running = std::async(std::launch::async, [&, ctx = registry_ctx] { return (*registry)->Run(ctx); });
  StartModule(**registry, 1s);
  varnel_.AddAgent(kAgentToken, {.id = 7, .project_id = 70});

  auto began = std::chrono::steady_clock::now();
  auto r = Connect();
  auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(r);
  // The code is Canceled and not DeadlineExceeded, although a deadline ended the wait.
  EXPECT_EQ(pillar::rpc::StatusCodeOf(r.error()), base::StatusCode::kCanceled) << r.error().Text();
  EXPECT_EQ(pillar::rpc::StatusMessage(r.error()), "context done");
  // A limit of 1 s less 5 per cent is 950 ms, and `began` lies before the server's clock starts,
  // so less would mean an early end. There is no upper bound, as a busy machine may take longer.
  EXPECT_GE(ended - began, 950ms);

  // The module refers to the registry as its handler, so the server goes first; then the
  // registry's loop is stopped and awaited.
  agent_server_.reset();
  stop_registry();
  EXPECT_TRUE(running.get());
}

}  // namespace
}  // namespace agent_server::module::reverse_tunnel::server
