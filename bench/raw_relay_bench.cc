// A stream relayed as raw frames (client -> relay -> server B and back) against the same stream made
// directly to server B: round-trip latency and messages per second. The relay (`RelayRawFrames`, holding no
// thread) runs in a process of its own, as a relay does in production; server B echoes, and the clients run,
// in this process over loopback TCP.
//
// The peer column: nginx (one worker, `grpc_pass` to server B) in front of the same back end, in a process of
// its own configured in a temporary directory, so that the relay's round trip is measured against a relay
// written for exactly this. The stock synchronous client measures every path; after the runs the program
// prints our relay's round trip over nginx's, what each relay adds to the direct round trip, and the CPU time
// and context switches of each relay's process per round trip. Without nginx on the machine (Debian's
// nginx-light) the column is skipped, and the program says so.
//
//   build-rel/bench/raw_relay_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "agent-server/internal/tool/grpctool/raw_codec.h"
#include "echotest/echo.grpc.pb.h"
#include "echotest/echo.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"
#include "bench/relay_child.h"
#include "bench/server_child.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace grpctool = agent_server::tool::grpctool;

constexpr char kBidi[] = "/echotest.Echo/Bidi";

// Where Debian installs nginx, else the first on the PATH; empty when there is none.
std::string FindNginx() {
  if (::access("/usr/sbin/nginx", X_OK) == 0) return "/usr/sbin/nginx";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/nginx";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// nginx relaying gRPC to `back_port`, with one worker, in the foreground, everything it writes kept in a
// temporary directory. Stopped (and its worker with it) when the holder goes.
class Nginx {
 public:
  static std::unique_ptr<Nginx> Start(const std::string& binary, int back_port) {
    auto nginx = std::unique_ptr<Nginx>(new Nginx());
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto port = testsupport::FreeLoopbackPort();
      if (!port) continue;
      nginx->port_ = *port;
      const testsupport::TempDir& dir = nginx->dir_;
      for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) ::mkdir(dir.Join(sub).c_str(), 0777);
      testsupport::WriteFile(dir.Join("nginx.conf"), Config(dir, *port, back_port));
      nginx->process_.emplace(std::vector<std::string>{binary, "-p", dir.Path() + "/", "-c", dir.Join("nginx.conf"),
                                                       "-e", dir.Join("error.log")});
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < deadline) {
        if (testsupport::ConnectLoopback(*port)) return nginx;
        if (nginx->process_->Wait(std::chrono::milliseconds(20))) break;
      }
      // The port was taken meanwhile, or nginx refused the configuration: its log tells.
      std::fprintf(stderr, "nginx did not start: %s\n", testsupport::ReadFile(dir.Join("error.log")).c_str());
      nginx->Stop();
    }
    return nullptr;
  }

  ~Nginx() { Stop(); }

  int Port() const { return port_; }
  // The worker that relays; 0 before the master started it.
  pid_t WorkerPid() const {
    if (!process_) return 0;
    const std::string pid = std::to_string(process_->pid());
    std::ifstream in("/proc/" + pid + "/task/" + pid + "/children");
    pid_t worker = 0;
    in >> worker;
    return worker;
  }

  void Stop() {
    if (!process_) return;
    // A graceful stop takes the worker down with the master; a killed master would leave it serving.
    process_->Signal(SIGQUIT);
    if (!process_->Wait(std::chrono::seconds(5))) process_->Signal(SIGTERM);
    (void)process_->Wait(std::chrono::seconds(5));
    process_.reset();
  }

 private:
  Nginx() = default;

  static std::string Config(const testsupport::TempDir& dir, int port, int back_port) {
    std::string c;
    c += "worker_processes 1;\n";
    c += "daemon off;\n";
    c += "pid " + dir.Join("nginx.pid") + ";\n";
    c += "error_log " + dir.Join("error.log") + " warn;\n";
    c += "events { worker_connections 1024; }\n";
    c += "http {\n";
    c += "  access_log off;\n";
    c += "  client_max_body_size 0;\n";
    c += "  client_body_temp_path " + dir.Join("body") + ";\n";
    c += "  proxy_temp_path " + dir.Join("proxy") + ";\n";
    c += "  fastcgi_temp_path " + dir.Join("fastcgi") + ";\n";
    c += "  uwsgi_temp_path " + dir.Join("uwsgi") + ";\n";
    c += "  scgi_temp_path " + dir.Join("scgi") + ";\n";
    c += "  server {\n";
    c += "    listen 127.0.0.1:" + std::to_string(port) + " http2;\n";
    c += "    location / { grpc_pass grpc://127.0.0.1:" + std::to_string(back_port) + "; }\n";
    c += "  }\n";
    c += "}\n";
    return c;
  }

  testsupport::TempDir dir_;
  int port_ = 0;
  std::optional<testsupport::Process> process_;
};

// The paths a round trip can take.
enum Path { kDirect = 0, kRelayed = 1, kNginx = 2 };
const char* PathName(int64_t path) {
  switch (path) {
    case kDirect:
      return "direct";
    case kRelayed:
      return "relayed";
    default:
      return "nginx";
  }
}

class Setup {
 public:
  Setup() {
    pillar::rpc::ServerOptions b_options;
    b_options.codec = &grpctool::RawCodec::Get();
    back_ = std::make_unique<pillar::rpc::Server>(std::move(b_options));
    back_->Handle(kBidi, [](pillar::rpc::ServerStream& stream) -> base::Result<void> {
      for (;;) {
        grpctool::RawFrame frame;
        if (auto r = stream.Recv(frame); !r) return base::Is(r.error(), pillar::rpc::kEOF) ? base::Ok() : r;
        if (auto r = stream.Send(frame); !r) return r;
      }
    });
    back_serving_ = std::thread([this] { (void)back_->Serve(pillar::rpc::PortListener{.address = "127.0.0.1:0"}); });
    (void)back_->WaitStarted(base::Context::Background());
    std::string back_addr = "127.0.0.1:" + std::to_string(back_->BoundPort());

    auto relay = benchsupport::ServerChild::Start(("relay:" + std::to_string(back_->BoundPort())).c_str());
    if (relay) relay_.emplace(std::move(*relay));
    if (!relay_) {
      std::fprintf(stderr, "the relay's process did not start\n");
      std::exit(1);
    }
    std::string front_addr = "127.0.0.1:" + std::to_string(relay_->port());
    direct_.emplace(pillar::rpc::Dial(back_addr, {}, {}));
    relayed_.emplace(pillar::rpc::Dial(front_addr, {}, {}));
    sync_direct_ = echotest::Echo::NewStub(grpc::CreateChannel(back_addr, grpc::InsecureChannelCredentials()));
    sync_relayed_ = echotest::Echo::NewStub(grpc::CreateChannel(front_addr, grpc::InsecureChannelCredentials()));

    if (std::string binary = FindNginx(); binary.empty()) {
      std::printf("nginx: not installed (Debian's nginx-light); the nginx column is skipped\n");
    } else if (nginx_ = Nginx::Start(binary, back_->BoundPort()); !nginx_) {
      std::printf("nginx: could not be started; the nginx column is skipped\n");
    } else {
      sync_nginx_ = echotest::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(nginx_->Port()),
                                                                grpc::InsecureChannelCredentials()));
    }
  }

  ~Setup() {
    relay_.reset();
    back_->GracefulStop();
    back_serving_.join();
  }

  pillar::rpc::ClientConn& Conn(bool relayed) { return relayed ? *relayed_ : *direct_; }
  // A stub of the stock synchronous client API on `path`; null for nginx when it does not run.
  echotest::Echo::Stub* SyncStub(int64_t path) {
    switch (path) {
      case kDirect:
        return sync_direct_.get();
      case kRelayed:
        return sync_relayed_.get();
      default:
        return sync_nginx_.get();
    }
  }
  // The process that relays on `path`; 0 for the direct one.
  pid_t RelayPid(int64_t path) const {
    switch (path) {
      case kDirect:
        return 0;
      case kRelayed:
        return relay_->pid();
      default:
        return nginx_ ? nginx_->WorkerPid() : 0;
    }
  }
  // Stops the relays before the process ends: nginx's worker would outlive a killed master.
  void StopRelays() {
    nginx_.reset();
    relay_.reset();
  }

 private:
  std::unique_ptr<pillar::rpc::Server> back_;
  std::optional<benchsupport::ServerChild> relay_;
  std::optional<pillar::rpc::ClientConn> direct_;
  std::optional<pillar::rpc::ClientConn> relayed_;
  std::unique_ptr<echotest::Echo::Stub> sync_direct_;
  std::unique_ptr<echotest::Echo::Stub> sync_relayed_;
  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<echotest::Echo::Stub> sync_nginx_;
  std::thread back_serving_;
};

// Made at first use, never destroyed: the servers live as long as the process.
Setup* the_setup = nullptr;
Setup& TheSetup() {
  static auto& setup = *(the_setup = new Setup());
  return setup;
}

// What one round trip of the stock client cost, by payload size and path: its time, and the CPU time and
// context switches of the relaying process.
struct RoundTrip {
  double micros = 0;
  double relay_cpu_micros = 0;
  double relay_switches = 0;
};
std::map<std::pair<int64_t, int64_t>, RoundTrip>& RoundTrips() {
  static auto& results = *new std::map<std::pair<int64_t, int64_t>, RoundTrip>();
  return results;
}

echotest::EchoRequest Payload(int64_t size) {
  echotest::EchoRequest req;
  req.set_payload(std::string(size, 'x'));
  return req;
}

// One message out and its echo back, per iteration.
void BM_RoundTrip(benchmark::State& state) {
  const bool relayed = state.range(0) != 0;
  auto stream = TheSetup().Conn(relayed).NewStream(base::Context::Background(), kBidi);
  if (!stream) {
    state.SkipWithError(stream.error().Text().c_str());
    return;
  }
  echotest::EchoRequest req = Payload(state.range(1));
  echotest::EchoResponse resp;
  for (auto _ : state) {
    if (!stream->Send(req) || !stream->Recv(resp)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  (void)stream->CloseSend();
  (void)stream->Recv(resp);
  state.SetLabel(relayed ? "relayed" : "direct");
}
BENCHMARK(BM_RoundTrip)->ArgsProduct({{0, 1}, {64, 16384, 65536}})->UseRealTime()->Unit(benchmark::kMicrosecond);

// Messages streamed one way while their echoes stream back, per second.
void BM_Stream(benchmark::State& state) {
  const bool relayed = state.range(0) != 0;
  constexpr int kBatch = 1000;
  echotest::EchoRequest req = Payload(state.range(1));
  for (auto _ : state) {
    auto stream = TheSetup().Conn(relayed).NewStream(base::Context::Background(), kBidi);
    if (!stream) {
      state.SkipWithError(stream.error().Text().c_str());
      return;
    }
    std::thread sender([&] {
      for (int i = 0; i < kBatch; ++i) {
        if (!stream->Send(req)) return;
      }
      (void)stream->CloseSend();
    });
    echotest::EchoResponse resp;
    int received = 0;
    while (stream->Recv(resp)) ++received;
    sender.join();
    if (received != kBatch) {
      state.SkipWithError("lost messages");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel(relayed ? "relayed" : "direct");
}
BENCHMARK(BM_Stream)->ArgsProduct({{0, 1}, {64, 16384}})->UseRealTime()->Unit(benchmark::kMillisecond);

// The round trip with the stock synchronous client on each path: direct, through our relay, through nginx.
// The paths of one size run one after the other, so that they see the same load of the machine.
void BM_SyncClientRoundTrip(benchmark::State& state) {
  const int64_t path = state.range(0);
  const int64_t size = state.range(1);
  echotest::Echo::Stub* stub = TheSetup().SyncStub(path);
  if (stub == nullptr) {
    state.SkipWithError("nginx is not running");
    return;
  }
  grpc::ClientContext ctx;
  auto stream = stub->Bidi(&ctx);
  echotest::EchoRequest req = Payload(size);
  echotest::EchoResponse resp;
  // Warm: the connections along the path are made before anything is counted.
  for (int i = 0; i < 10; ++i) {
    if (!stream->Write(req) || !stream->Read(&resp)) {
      state.SkipWithError("echo failed");
      return;
    }
  }
  const pid_t relay = TheSetup().RelayPid(path);
  const benchsupport::Usage relay_start = relay > 0 ? benchsupport::ProcUsage(relay) : benchsupport::Usage{};
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!stream->Write(req) || !stream->Read(&resp)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  RoundTrip& rt = RoundTrips()[{size, path}];
  rt.micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
  if (relay > 0) {
    const benchsupport::Usage used = benchsupport::ProcUsage(relay).Since(relay_start);
    rt.relay_cpu_micros = used.cpu_seconds * 1e6 / n;
    rt.relay_switches = static_cast<double>(used.Switches()) / n;
  }
  stream->WritesDone();
  (void)stream->Finish();
  state.SetLabel(PathName(path));
}
BENCHMARK(BM_SyncClientRoundTrip)
    ->ArgsProduct({{kDirect, kRelayed, kNginx}, {64, 16384, 65536}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_SyncClientStream(benchmark::State& state) {
  const bool relayed = state.range(0) != 0;
  constexpr int kBatch = 1000;
  echotest::EchoRequest req = Payload(state.range(1));
  for (auto _ : state) {
    grpc::ClientContext ctx;
    auto stream = TheSetup().SyncStub(relayed ? kRelayed : kDirect)->Bidi(&ctx);
    std::thread sender([&] {
      for (int i = 0; i < kBatch; ++i) {
        if (!stream->Write(req)) return;
      }
      stream->WritesDone();
    });
    echotest::EchoResponse resp;
    int received = 0;
    while (stream->Read(&resp)) ++received;
    sender.join();
    (void)stream->Finish();
    if (received != kBatch) {
      state.SkipWithError("lost messages");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel(relayed ? "relayed" : "direct");
}
BENCHMARK(BM_SyncClientStream)->ArgsProduct({{0, 1}, {64}})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int port_fd = -1;
  int stop_fd = -1;
  if (benchsupport::IsServerChild(argc, argv, &port_fd, &stop_fd)) {
    const std::string_view name = argv[0];
    if (name.starts_with("relay:")) {
      benchsupport::RunRawRelay(port_fd, stop_fd, "127.0.0.1:" + std::string(name.substr(6)), kBidi,
                                grpctool::RawCodecWithProtoFallback::Get());
    }
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& rt = RoundTrips();
  for (int64_t size : {64, 16384, 65536}) {
    auto direct = rt.find({size, kDirect});
    auto relayed = rt.find({size, kRelayed});
    auto nginx = rt.find({size, kNginx});
    if (direct == rt.end() || relayed == rt.end() || nginx == rt.end()) continue;
    std::printf("%6lld B round trip (stock client): direct %.1f us, our relay %.1f us, nginx %.1f us; "
                "relay/nginx %.2fx; added by the relay %.1f us, by nginx %.1f us; per round trip the relay's "
                "process used %.1f us CPU and %.1f context switches, nginx's worker %.1f us and %.1f\n",
                static_cast<long long>(size), direct->second.micros, relayed->second.micros, nginx->second.micros,
                relayed->second.micros / nginx->second.micros, relayed->second.micros - direct->second.micros,
                nginx->second.micros - direct->second.micros, relayed->second.relay_cpu_micros,
                relayed->second.relay_switches, nginx->second.relay_cpu_micros, nginx->second.relay_switches);
  }
  if (the_setup != nullptr) the_setup->StopRelays();
  return 0;
}
