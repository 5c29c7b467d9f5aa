// One HTTP server process holding many idle keep-alive connections: its threads and resident memory per
// connection.
//
// The server (the shared HTTP server, its default settings) runs in a child process (this program started again with
// --server-child), so that what is measured is the server alone. The client opens the connections, has
// each make one request and read its answer, so that every connection waits kept alive for its next
// request; then it reads the server's /proc status, has each make a second request (the connections are
// still served after idling) and closes them.
//
//   build/bench/http_idle_connections_bench --benchmark_filter=.*/10000
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/server_child.h"
#include "pillar/httpserver/server.h"

namespace {


[[noreturn]] void RunServer(int port_fd, int stop_fd) {
  auto* server = new pillar::httpserver::Server([](pillar::httpserver::ResponseWriter& w, pillar::httpserver::Request&) { (void)w.Write("ok"); });
  auto listener = pillar::httpserver::Listener::Listen("tcp", "127.0.0.1:0");
  if (!listener) _exit(1);
  auto* l = new pillar::httpserver::Listener(std::move(*listener));
  std::thread serving([server, l] { (void)server->Serve(*l); });
  serving.detach();
  const std::string& addr = l->Address();
  benchsupport::ServeUntilStopped(port_fd, stop_fd, std::stoi(addr.substr(addr.rfind(':') + 1)));
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// One request and its whole (short) answer on `fd`.
bool Exchange(int fd) {
  static constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) return false;
  std::string got;
  std::array<char, 1024> buf;
  while (!got.ends_with("\r\n\r\nok")) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200 OK");
}

void RaiseDescriptorLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

void BM_IdleKeepAliveConnections(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RaiseDescriptorLimit();
  for (auto _ : state) {
    auto child = benchsupport::ServerChild::Start("http_idle_connections_bench");
    if (!child) {
      state.SkipWithError("server did not start");
      return;
    }
    const int port = child->port();
    // One exchange first: the I/O threads and a handler thread are there before the baseline.
    const int warm = Connect(port);
    if (warm < 0 || !Exchange(warm)) {
      state.SkipWithError("first exchange");
      return;
    }
    ::close(warm);
    const benchsupport::ProcStatus before = benchsupport::ReadProcStatus(child->pid());

    const auto start = std::chrono::steady_clock::now();
    std::vector<int> fds;
    fds.reserve(n);
    for (int i = 0; i < n; ++i) {
      const int fd = Connect(port);
      if (fd < 0 || !Exchange(fd)) {
        state.SkipWithError(("connection " + std::to_string(i)).c_str());
        return;
      }
      fds.push_back(fd);
    }
    const double open_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const benchsupport::ProcStatus held = benchsupport::ReadProcStatus(child->pid());

    for (int fd : fds) {
      if (!Exchange(fd)) {
        state.SkipWithError("exchange after idling");
        return;
      }
    }
    for (int fd : fds) ::close(fd);
    child->Stop();

    state.counters["server_threads"] = held.threads;
    state.counters["server_threads_before"] = before.threads;
    state.counters["server_rss_mb"] = held.rss_kb / 1024.0;
    state.counters["server_bytes_per_conn"] = (held.rss_kb - before.rss_kb) * 1024.0 / n;
    state.counters["open_seconds"] = open_seconds;
  }
}
BENCHMARK(BM_IdleKeepAliveConnections)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int port_fd, stop_fd;
  if (benchsupport::IsServerChild(argc, argv, &port_fd, &stop_fd)) {
    RaiseDescriptorLimit();
    RunServer(port_fd, stop_fd);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
