// The Kubernetes API proxy against the cluster's API reached directly: a CI job's request through the
// proxy module, over gRPC on loopback to an agent that makes it against the Kubernetes API stand-in, side by
// side with the same request sent straight to the stand-in. Prints the latency of a small request at p50
// and p99, the throughput of a 100 MB answer, each as a ratio of direct, and the process's peak resident
// memory before and after the large answers. A program of its own; run it in a Release build:
//   build/bench/kubernetes_api_proxy_bench
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent-server/internal/module/kubernetes_api/server/server.h"
#include "pillar/log/sinks.h"
#include "tests/support/fake_varnel.h"
#include "tests/support/grpc_server.h"
#include "tests/support/kube_api.h"
#include "tests/support/module_deps.h"

namespace {

namespace kapi = agent_server::module::kubernetes_api::server;
using Clock = std::chrono::steady_clock;

constexpr char kVarnelSecret[] = "0123456789abcdef0123456789abcdef";
constexpr char kJobToken[] = "bench-job-token";
constexpr int kSmallRequests = 2000;
constexpr size_t kLargeBytes = 100u * 1000 * 1000;
constexpr int kLargeRounds = 3;

size_t Count(char*, size_t s, size_t n, void* ud) {
  *static_cast<size_t*>(ud) += s * n;
  return s * n;
}

// One keep-alive client; each `Get` returns how long the whole answer took and how many bytes it had.
class Client {
 public:
  explicit Client(bool with_auth) : c_(curl_easy_init()) {
    if (with_auth) headers_ = curl_slist_append(headers_, fmt::format("Authorization: Bearer ci:42:{}", kJobToken).c_str());
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, &Count);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &bytes_);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(c_);
  }
  std::pair<std::chrono::nanoseconds, size_t> Get(const std::string& url) {
    bytes_ = 0;
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    const auto start = Clock::now();
    CURLcode rc = curl_easy_perform(c_);
    const auto took = Clock::now() - start;
    long status = 0;
    curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      std::fprintf(stderr, "GET %s: curl %d, status %ld\n", url.c_str(), rc, status);
      std::exit(1);
    }
    return {took, bytes_};
  }

 private:
  CURL* c_;
  curl_slist* headers_ = nullptr;
  size_t bytes_ = 0;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_ALL);
  testsupport::FakeVarnel varnel(kVarnelSecret);
  testsupport::FakeJob job{.id = 1};
  job.allowed_agents.push_back({.id = 42});
  varnel.AddJob(kJobToken, job);
  testsupport::KubeApiStandIn standin;
  testsupport::GrpcTestServer agent;
  testsupport::KubernetesApiAgentService service(agent.server(), standin.Url());
  agent.Start();

  testsupport::ModuleDeps deps(varnel.Url());
  auto* section = deps.configuration.mutable_agent()->mutable_kubernetes_api();
  section->mutable_listen()->set_address("127.0.0.1:0");
  section->set_url_path_prefix("/k8s");
  auto sink = std::make_shared<pillar::log::TestSink>();
  auto config = deps.ConfigFor(kapi::kModuleName, pillar::log::NewTestLogger(sink, pillar::log::Level::kInfo));
  config.AgentConn = agent.TcpConn();
  kapi::Factory factory;
  auto module = factory.New(config);
  if (!module) {
    std::fprintf(stderr, "%s\n", module.error().Text().c_str());
    return 1;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] { return (*module)->Run(c); });
  std::string address;
  while (address.empty()) {
    for (const std::string& line : sink->Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == "Kubernetes API endpoint is up") address = j.value("net_address", "");
    }
    if (address.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string proxied = "http://" + address + "/k8s";
  const std::string direct = standin.Url();

  // Small requests, alternating so that both paths see the same load on the machine.
  Client through(true), straight(false);
  std::vector<double> via_proxy, via_direct;
  for (int i = 0; i < 100; ++i) {
    through.Get(proxied + "/version");
    straight.Get(direct + "/version");
  }
  for (int i = 0; i < kSmallRequests; ++i) {
    via_proxy.push_back(std::chrono::duration<double, std::micro>(through.Get(proxied + "/version").first).count());
    via_direct.push_back(std::chrono::duration<double, std::micro>(straight.Get(direct + "/version").first).count());
  }
  const double p50p = Percentile(via_proxy, 0.5), p99p = Percentile(via_proxy, 0.99);
  const double p50d = Percentile(via_direct, 0.5), p99d = Percentile(via_direct, 0.99);
  std::printf("GET /version, %d requests each, keep-alive:\n", kSmallRequests);
  std::printf("  direct:  p50 %.0f us, p99 %.0f us\n", p50d, p99d);
  std::printf("  proxied: p50 %.0f us, p99 %.0f us\n", p50p, p99p);
  std::printf("  ratio proxied/direct: p50 %.2f, p99 %.2f\n", p50p / p50d, p99p / p99d);

  const long rss_before = PeakRssKb();
  double best_direct = 0, best_proxy = 0;
  const std::string bytes_path = fmt::format("/bytes?n={}", kLargeBytes);
  for (int i = 0; i < kLargeRounds; ++i) {
    auto [td, nd] = straight.Get(direct + bytes_path);
    auto [tp, np] = through.Get(proxied + bytes_path);
    if (nd != kLargeBytes || np != kLargeBytes) {
      std::fprintf(stderr, "short answer: direct %zu, proxied %zu\n", nd, np);
      return 1;
    }
    best_direct = std::max(best_direct, static_cast<double>(nd) / std::chrono::duration<double>(td).count() / 1e6);
    best_proxy = std::max(best_proxy, static_cast<double>(np) / std::chrono::duration<double>(tp).count() / 1e6);
  }
  const long rss_after = PeakRssKb();
  std::printf("GET of a 100 MB answer, best of %d:\n", kLargeRounds);
  std::printf("  direct %.0f MB/s, proxied %.0f MB/s, ratio %.2f\n", best_direct, best_proxy, best_proxy / best_direct);
  std::printf("  peak resident memory of the process (proxy, agent and stand-in): %ld KB before, %ld KB after\n",
              rss_before, rss_after);
  cancel();
  (void)run.get();
  curl_global_cleanup();
  return 0;
}
