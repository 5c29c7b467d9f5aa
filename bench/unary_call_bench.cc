// The cost of one unary call through our runtime (our client, our server, a blocking handler) against the
// stock synchronous gRPC client and server on the same machine, side by side: wall time, CPU time of the
// process (client and server together) and context switches per call. Each server echoes over loopback TCP in
// this process, alone while its side is measured. After the runs the program prints the ratio of ours to
// stock, and for each side the context switches per call by thread name (the client's thread is the program's
// own): where the hand-offs go.
//
//   build/bench/unary_call_bench --benchmark_min_time=2
//   build/bench/unary_call_bench --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "echotest/echo.grpc.pb.h"
#include "echotest/echo.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

namespace {

constexpr char kUnary[] = "/echotest.Echo/Unary";

class StockEcho final : public echotest::Echo::Service {
  grpc::Status Unary(grpc::ServerContext*, const echotest::EchoRequest* req, echotest::EchoResponse* resp) override {
    resp->set_text(req->text());
    resp->set_number(req->number());
    return grpc::Status::OK;
  }
};

// Each side runs alone in the process while it is measured, as it would in a deployment: an idle server's
// threads take part in the RPC library's polling, and would wake for the other side's calls.
class OursSetup {
 public:
  OursSetup() {
    server_ = std::make_unique<pillar::rpc::Server>(pillar::rpc::ServerOptions{});
    server_->HandleUnary<echotest::EchoRequest, echotest::EchoResponse>(
        kUnary, [](const base::Context&, const echotest::EchoRequest& req, echotest::EchoResponse& resp) {
          resp.set_text(req.text());
          resp.set_number(req.number());
          return base::Ok();
        });
    serving_ = std::thread([this] { (void)server_->Serve(pillar::rpc::PortListener{.address = "127.0.0.1:0"}); });
    (void)server_->WaitStarted(base::Context::Background());
    conn_.emplace(pillar::rpc::Dial("127.0.0.1:" + std::to_string(server_->BoundPort()), {}, {}));
  }

  ~OursSetup() {
    conn_.reset();
    server_->GracefulStop();
    serving_.join();
  }

  pillar::rpc::ClientConn& Conn() { return *conn_; }

 private:
  std::unique_ptr<pillar::rpc::Server> server_;
  std::thread serving_;
  std::optional<pillar::rpc::ClientConn> conn_;
};

class StockSetup {
 public:
  StockSetup() {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    stub_ = echotest::Echo::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }

  ~StockSetup() {
    stub_.reset();
    server_->Shutdown();
    server_->Wait();
  }

  echotest::Echo::Stub& Stub() { return *stub_; }

 private:
  StockEcho service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<echotest::Echo::Stub> stub_;
};

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

long ContextSwitches() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

// Context switches of each thread of this process now, by thread id, with the thread's name.
struct ThreadSwitches {
  std::string name;
  long switches = 0;
};
std::map<std::string, ThreadSwitches> SwitchesByThread() {
  std::map<std::string, ThreadSwitches> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ThreadSwitches& t = out[task.path().filename().string()];
    std::ifstream in(task.path() / "status");
    std::string key;
    while (in >> key) {
      if (key == "Name:") {
        in >> t.name;
      } else if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        long v = 0;
        if (in >> v) t.switches += v;
      }
      in.ignore(1 << 20, '\n');
    }
  }
  return out;
}

// Switches by thread name between two snapshots: where the hand-offs of the calls went.
void AddSwitchesByName(const std::map<std::string, ThreadSwitches>& before,
                       const std::map<std::string, ThreadSwitches>& after, std::map<std::string, double>& out) {
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    long delta = t.switches - (it == before.end() ? 0 : it->second.switches);
    if (delta > 0) out[t.name] += delta;
  }
}

// What the runs of one side cost, summed over its runs (repetitions interleave the sides).
struct Totals {
  double calls = 0;
  double wall_us = 0;
  double cpu_us = 0;
  double switches = 0;
  std::map<std::string, double> by_thread;
};
std::map<std::string, Totals>& Results() {
  static auto& results = *new std::map<std::string, Totals>();
  return results;
}

template <class Call>
void Measure(benchmark::State& state, const std::string& name, Call call) {
  echotest::EchoRequest req;
  req.set_text("ping");
  // Warm: the connection is made and the servers' threads exist before anything is counted.
  for (int i = 0; i < 100; ++i) {
    if (!call(req)) {
      state.SkipWithError("call failed");
      return;
    }
  }
  auto wall0 = std::chrono::steady_clock::now();
  double cpu0 = ProcessCpuSeconds();
  long cs0 = ContextSwitches();
  auto threads0 = SwitchesByThread();
  for (auto _ : state) {
    if (!call(req)) {
      state.SkipWithError("call failed");
      return;
    }
  }
  double n = static_cast<double>(state.iterations());
  double wall_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall0).count();
  double cpu_us = (ProcessCpuSeconds() - cpu0) * 1e6;
  double switches = static_cast<double>(ContextSwitches() - cs0);
  state.counters["cpu_us_per_call"] = cpu_us / n;
  state.counters["switches_per_call"] = switches / n;
  Totals& t = Results()[name];
  t.calls += n;
  t.wall_us += wall_us;
  t.cpu_us += cpu_us;
  t.switches += switches;
  AddSwitchesByName(threads0, SwitchesByThread(), t.by_thread);
}

void BM_UnaryStockSync(benchmark::State& state) {
  StockSetup setup;
  auto& stub = setup.Stub();
  Measure(state, "stock", [&](const echotest::EchoRequest& req) {
    grpc::ClientContext ctx;
    echotest::EchoResponse resp;
    return stub.Unary(&ctx, req, &resp).ok();
  });
}
BENCHMARK(BM_UnaryStockSync)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_UnaryOurs(benchmark::State& state) {
  OursSetup setup;
  auto& conn = setup.Conn();
  Measure(state, "ours", [&](const echotest::EchoRequest& req) {
    echotest::EchoResponse resp;
    return conn.Invoke(base::Context::Background(), kUnary, req, resp).has_value();
  });
}
BENCHMARK(BM_UnaryOurs)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = Results();
  if (r.contains("ours") && r.contains("stock")) {
    const Totals& o = r["ours"];
    const Totals& s = r["stock"];
    std::printf("per call over all runs  stock: %.1f us wall, %.1f us cpu, %.2f switches;  ours: %.1f us wall, "
                "%.1f us cpu, %.2f switches\n",
                s.wall_us / s.calls, s.cpu_us / s.calls, s.switches / s.calls, o.wall_us / o.calls,
                o.cpu_us / o.calls, o.switches / o.calls);
    std::printf("ratio ours/stock: %.2fx wall, %.2fx cpu, %.2fx switches\n",
                (o.wall_us / o.calls) / (s.wall_us / s.calls), (o.cpu_us / o.calls) / (s.cpu_us / s.calls),
                (o.switches / o.calls) / (s.switches / s.calls));
    for (const auto& [name, t] : r) {
      std::printf("switches per call by thread, %s:", name.c_str());
      for (const auto& [thread, n] : t.by_thread) {
        if (n / t.calls >= 0.01) std::printf("  %s %.2f", thread.c_str(), n / t.calls);
      }
      std::printf("\n");
    }
  }
  return 0;
}
