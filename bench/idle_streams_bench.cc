// One server process holding many open, idle bidirectional streams: its resident memory and thread count.
//
// The server runs in a child process (this program started again with --server-child), so that what is
// measured is the server alone. Its handler is the waiting kind: it echoes each message and then leaves a read
// pending, holding no thread, as a parked reverse tunnel does. The client opens the streams over several TCP
// connections, has each echo once, reads the server's /proc status, then has each echo again and closes it.
//
//   build/bench/idle_streams_bench --benchmark_filter=.*/20000
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "bench/server_child.h"
#include "echotest/echo.pb.h"
#include "pillar/log/logger.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

namespace {

constexpr char kBidi[] = "/echotest.Echo/Bidi";
constexpr int kConnections = 8;

// One parked stream: echoes, then waits for the next message with a read pending and no thread.
class Parked : public std::enable_shared_from_this<Parked> {
 public:
  explicit Parked(pillar::rpc::ServerStream stream) : stream_(std::move(stream)) {}

  void Next() {
    stream_.RecvAsync(&req_, [self = shared_from_this()](base::Result<void> r) {
      if (!r) {
        self->stream_.Finish(base::Is(r.error(), pillar::rpc::kEOF) ? base::Ok() : r);
        return;
      }
      self->resp_.set_number(self->req_.number());
      self->stream_.SendAsync(self->resp_, [self](base::Result<void> sent) {
        if (!sent) {
          self->stream_.Finish(sent);
          return;
        }
        self->Next();
      });
    });
  }

 private:
  pillar::rpc::ServerStream stream_;
  echotest::EchoRequest req_;
  echotest::EchoResponse resp_;
};

[[noreturn]] void RunServer(int port_fd, int stop_fd) {
  auto [aux, stop_aux] = base::WithCancel(base::Context::Background());
  pillar::rpc::ServerOptions options;
  // The chain an agent-facing stream passes: a request logger and the join to the servers' shutdown.
  options.middleware = {
      agent_server::tool::grpctool::StreamServerLoggerInterceptor(pillar::log::Logger::Nop())};
  options.joined_ctx = aux;
  auto* server = new pillar::rpc::Server(std::move(options));
  server->HandleAsync(kBidi, [](pillar::rpc::ServerStream stream) { std::make_shared<Parked>(std::move(stream))->Next(); });
  std::thread serving([server] { (void)server->Serve(pillar::rpc::PortListener{.address = "127.0.0.1:0"}); });
  if (!server->WaitStarted(base::Context::Background())) _exit(1);
  benchsupport::ServeUntilStopped(port_fd, stop_fd, server->BoundPort());
}

void BM_IdleBidiStreams(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto child = benchsupport::ServerChild::Start("idle_streams_bench");
    if (!child) {
      state.SkipWithError("server did not start");
      return;
    }
    const int port = child->port();
    const benchsupport::ProcStatus idle = benchsupport::ReadProcStatus(child->pid());

    std::vector<pillar::rpc::ClientConn> conns;
    for (int i = 0; i < kConnections; ++i) {
      pillar::rpc::DialOptions dial;
      // A connection of its own for each channel.
      dial.int_args = {{GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1}};
      conns.push_back(pillar::rpc::Dial("127.0.0.1:" + std::to_string(port), dial, {}));
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<pillar::rpc::ClientStream> streams;
    streams.reserve(n);
    echotest::EchoRequest req;
    echotest::EchoResponse resp;
    for (int i = 0; i < n; ++i) {
      auto s = conns[i % kConnections].NewStream(base::Context::Background(), kBidi);
      if (!s) {
        state.SkipWithError(s.error().Text().c_str());
        return;
      }
      req.set_number(i);
      if (!s->Send(req)) {
        auto why = s->Recv(resp);
        std::string text = "stream " + std::to_string(i) + ": " + (why ? std::string("?") : why.error().Text());
        state.SkipWithError(text.c_str());
        return;
      }
      streams.push_back(std::move(*s));
    }
    for (int i = 0; i < n; ++i) {
      if (!streams[i].Recv(resp) || resp.number() != i) {
        state.SkipWithError("echo at open");
        return;
      }
    }
    double open_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const benchsupport::ProcStatus held = benchsupport::ReadProcStatus(child->pid());

    // Still alive after being held: each echoes once more, then ends cleanly.
    for (int i = 0; i < n; ++i) {
      req.set_number(n + i);
      if (!streams[i].Send(req) || !streams[i].Recv(resp) || resp.number() != n + i) {
        state.SkipWithError("echo after idling");
        return;
      }
      (void)streams[i].CloseSend();
    }
    for (auto& s : streams) {
      auto end = s.Recv(resp);
      if (end || !base::Is(end.error(), pillar::rpc::kEOF)) {
        state.SkipWithError("stream did not end cleanly");
        return;
      }
    }
    streams.clear();
    child->Stop();

    state.counters["server_rss_mb"] = held.rss_kb / 1024.0;
    state.counters["server_rss_idle_mb"] = idle.rss_kb / 1024.0;
    state.counters["server_kb_per_stream"] = (held.rss_kb - idle.rss_kb) / n;
    state.counters["server_threads"] = held.threads;
    state.counters["open_seconds"] = open_seconds;
  }
}
BENCHMARK(BM_IdleBidiStreams)->Arg(1000)->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int port_fd, stop_fd;
  if (benchsupport::IsServerChild(argc, argv, &port_fd, &stop_fd)) RunServer(port_fd, stop_fd);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
