/*
 * Runs servers as a stage and checks two ways for the run to end: a listener that fails, and a
 * stop while a call is in progress.
 */
#include "agent-server/internal/tool/grpctool/start_server.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "echotest/echo.pb.h"
#include "pillar/rpc/channel.h"

namespace agent_server::tool::grpctool {
namespace {

using namespace std::chrono_literals;

TEST(StartServerTest, FailingListenerEndsTheStageWithItsError) {
  pillar::rpc::Server server({});
  auto runner = stager::New();
  bool cancelled = false;
  StartServer(runner->NextStage(), server, [&] { cancelled = true; },
              []() -> base::Result<pillar::rpc::Listener> { return base::Fail("listen tcp: address already in use"); });
  auto r = runner->Run(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "listen tcp: address already in use");
  // The run's own context never ended, so this shows that the failed serving task also released
  // the stopping task from its wait.
  EXPECT_TRUE(cancelled);
}

TEST(StartServerTest, StoppingCancelsCallsInProgressThenStopsGracefully) {
  auto [interceptors_ctx, cancel_interceptors] = base::WithCancel(base::Context::Background());
  pillar::rpc::ServerOptions options;
  // Joins each call's context to `interceptors_ctx`, so cancelling that one makes the handler's
  // blocked `Recv` fail.
  options.middleware = {StreamServerCtxAugmentingInterceptor(JoinContexts(interceptors_ctx))};
  pillar::rpc::Server server(std::move(options));
  std::latch in_handler(1);
  server.Handle("/echotest.Echo/Bidi", [&](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    in_handler.count_down();
    echotest::EchoRequest req;
    // Blocks until the servers stop: the client sends nothing.
    auto r = stream.Recv(req);
    if (r) return base::Fail("unexpected message");
    return std::unexpected(pillar::rpc::NewStatusError(base::StatusCode::kUnavailable, "server stopping"));
  });

  auto runner = stager::New();
  StartServer(runner->NextStage(), server, cancel_interceptors, []() -> base::Result<pillar::rpc::Listener> {
    // Port 0 lets the system pick a free port; `BoundPort` is read only after `WaitStarted`.
    return pillar::rpc::PortListener{.address = "127.0.0.1:0"};
  });
  auto [run_ctx, stop] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = run_ctx] { return runner->Run(ctx); });

  ASSERT_TRUE(server.WaitStarted(base::Context::Background()));
  pillar::rpc::ClientConn conn =
      pillar::rpc::Dial("127.0.0.1:" + std::to_string(server.BoundPort()), {}, {});
  auto stream = conn.NewStream(base::Context::Background(), "/echotest.Echo/Bidi");
  ASSERT_TRUE(stream);
  // Without this wait the stop could come before the call reached its handler, and no call would
  // be in progress.
  in_handler.wait();
  stop();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  echotest::EchoResponse resp;
  auto r = stream->Recv(resp);
  ASSERT_FALSE(r);
  // The handler's own status arrives, so the stop let the handler finish instead of cutting the
  // connection.
  EXPECT_EQ(r.error().Text(), "rpc error: code = Unavailable desc = server stopping");
}

}  // namespace
}  // namespace agent_server::tool::grpctool
