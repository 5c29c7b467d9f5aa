// One server process holding many idle reverse tunnels in its tunnel registry: its resident memory per
// tunnel and its thread count.
//
// The server runs in a child process (this program started again with --server-child), so that what is
// measured is the server alone. It serves `Connect` as the agent-facing server does: the request logger, the
// frame validation and the join to the servers' shutdown, then the registry, which parks each tunnel after
// its descriptor without a thread. Both log through a JSON logger at info level, as the agent-facing server's
// default logger does, into a sink that drops the records: a logger that does nothing would hide what the
// request logger costs each call. The client opens the tunnels over several TCP connections, waits until
// the server reports them all idle, and reads the server's /proc status.
//
//   build/bench/idle_tunnels_bench --benchmark_filter=.*/20000
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent-server/internal/module/reverse_tunnel/tunnel/tunnel.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "bench/server_child.h"
#include "echotest/echo.pb.h"
#include "pillar/log/json_encoder.h"
#include "pillar/log/logger.h"
#include "pillar/log/sinks.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

namespace {

namespace rpc = ::varnel::agent::reverse_tunnel::rpc;
namespace tunnel = agent_server::module::reverse_tunnel::tunnel;
namespace tracker = agent_server::module::reverse_tunnel::tracker;

constexpr char kConnect[] = "/varnel.agent.reverse_tunnel.rpc.ReverseTunnel/Connect";
constexpr char kCount[] = "/echotest.Echo/Unary";
constexpr int kConnections = 8;

// Counts the tunnels that are advertised, standing in for the tracker.
class CountingRegisterer : public tracker::Registerer {
 public:
  bool RegisterTunnel(const base::Context&, std::shared_ptr<const tracker::TunnelInfo>) override {
    ++idle;
    return true;
  }
  bool UnregisterTunnel(const base::Context&, std::shared_ptr<const tracker::TunnelInfo>) override {
    --idle;
    return true;
  }
  std::atomic<int64_t> idle{0};
};

[[noreturn]] void RunServer(int port_fd, int stop_fd) {
  auto [aux, stop_aux] = base::WithCancel(base::Context::Background());
  auto* registerer = new CountingRegisterer;
  pillar::log::Logger log(pillar::log::Level::kInfo, std::make_shared<pillar::log::JsonEncoder>(),
                          std::make_shared<pillar::log::DiscardSink>());
  auto registry = tunnel::TunnelRegistry::New(log, *registerer, "grpc://127.0.0.1:1");
  if (!registry) _exit(1);
  tunnel::TunnelRegistry* reg = registry->release();
  std::thread running([reg, aux = aux] { (void)reg->Run(aux); });
  pillar::rpc::ServerOptions options;
  options.middleware = {
      agent_server::tool::grpctool::StreamServerLoggerInterceptor(log),
      agent_server::tool::grpctool::StreamServerValidatingInterceptor()};
  options.joined_ctx = aux;
  auto* server = new pillar::rpc::Server(std::move(options));
  server->HandleAsync(kConnect, [reg](pillar::rpc::ServerStream stream) {
    agent_server::api::AgentInfo info;
    info.Id = 1;
    base::Context ctx = stream.Context();
    reg->HandleTunnel(ctx, info, std::move(stream));
  });
  server->HandleUnary<echotest::EchoRequest, echotest::EchoResponse>(
      kCount, [registerer](const base::Context&, const echotest::EchoRequest&, echotest::EchoResponse& resp) {
        resp.set_number(registerer->idle.load());
        return base::Ok();
      });
  std::thread serving([server] { (void)server->Serve(pillar::rpc::PortListener{.address = "127.0.0.1:0"}); });
  if (!server->WaitStarted(base::Context::Background())) _exit(1);
  benchsupport::ServeUntilStopped(port_fd, stop_fd, server->BoundPort());
}

void BM_IdleTunnels(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto child = benchsupport::ServerChild::Start("idle_tunnels_bench");
    if (!child) {
      state.SkipWithError("server did not start");
      return;
    }
    const int port = child->port();
    const benchsupport::ProcStatus idle = benchsupport::ReadProcStatus(child->pid());

    std::vector<pillar::rpc::ClientConn> conns;
    for (int i = 0; i < kConnections; ++i) {
      pillar::rpc::DialOptions dial;
      dial.int_args = {{GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1}};
      conns.push_back(pillar::rpc::Dial("127.0.0.1:" + std::to_string(port), dial, {}));
    }
    rpc::ConnectRequest descriptor;
    auto* service = descriptor.mutable_descriptor_()->mutable_agent_descriptor()->add_services();
    service->set_name("varnel.agent.kubernetes_api.rpc.KubernetesApi");
    service->add_methods()->set_name("MakeRequest");

    auto start = std::chrono::steady_clock::now();
    std::vector<pillar::rpc::ClientStream> tunnels;
    tunnels.reserve(n);
    for (int i = 0; i < n; ++i) {
      auto s = conns[i % kConnections].NewStream(base::Context::Background(), kConnect);
      if (!s || !s->Send(descriptor)) {
        state.SkipWithError("tunnel did not open");
        return;
      }
      tunnels.push_back(std::move(*s));
    }
    // Parked once the registry took it; the server counts them.
    echotest::EchoResponse count;
    for (;;) {
      if (!conns[0].Invoke(base::Context::Background(), kCount, echotest::EchoRequest(), count)) {
        state.SkipWithError("count failed");
        return;
      }
      if (count.number() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double open_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const benchsupport::ProcStatus held = benchsupport::ReadProcStatus(child->pid());
    for (auto& t : tunnels) t.Cancel();
    tunnels.clear();
    child->Stop();

    state.counters["server_rss_mb"] = held.rss_kb / 1024.0;
    state.counters["server_rss_idle_mb"] = idle.rss_kb / 1024.0;
    state.counters["server_kb_per_tunnel"] = static_cast<double>(held.rss_kb - idle.rss_kb) / n;
    state.counters["server_threads"] = held.threads;
    state.counters["open_seconds"] = open_seconds;
  }
}
BENCHMARK(BM_IdleTunnels)->Arg(1000)->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int port_fd, stop_fd;
  if (benchsupport::IsServerChild(argc, argv, &port_fd, &stop_fd)) RunServer(port_fd, stop_fd);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
