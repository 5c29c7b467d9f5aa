// The Kubernetes API proxy of the built `ostrel` under a flood of requests with made-up CI job tokens. Each
// such request makes the server ask the web application about the token, through the same rate limit (10 a
// second after a burst of 50, the defaults) that agent lookups take. While 300 clients of one host flood the
// proxy, each request with a token of its own, this measures how long a CI job's legitimate request from
// another host takes through the proxy to a cluster, and how long a new agent's connection waits until the
// server's lookup of its token reaches the web application. Each `ostrel` given runs in turn, alternating,
// so that servers built from different sources are measured side by side on the same loaded machine:
//   build/bench/kubernetes_api_flood_bench [rounds] <ostrel> [<ostrel> ...]
// (default: one round of the `ostrel` built with this program).
#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/mutex.h"
#include "bench/ostrel_config.h"
#include "pillar/rpc/channel.h"
#include "tests/ostrel/logged_address.h"
#include "tests/support/fake_varnel.h"
#include "tests/support/grpc_server.h"
#include "tests/support/kube_api.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tunnel_agent.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFloodClients = 300;
constexpr int kSamples = 5;
constexpr int64_t kAgentId = 42;
constexpr char kJobToken[] = "bench-job-token";
constexpr char kAgentToken[] = "bench-agent-token";
// The flood comes from one host, the legitimate clients from another: loopback answers on all of 127/8.
constexpr char kFloodHost[] = "127.0.0.2";
constexpr char kJobHost[] = "127.0.0.1";

size_t Discard(char*, size_t s, size_t n, void*) { return s * n; }

// One keep-alive HTTP client bound to a local address.
class Client {
 public:
  explicit Client(const char* local_address) : c_(curl_easy_init()) {
    curl_easy_setopt(c_, CURLOPT_INTERFACE, local_address);
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(c_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(c_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The status of a GET of `url` with the job token `token` (0 without an answer) and how long it took.
  std::pair<long, Clock::duration> Get(const std::string& url, const std::string& token) {
    curl_slist_free_all(headers_);
    headers_ = curl_slist_append(nullptr, fmt::format("Authorization: Bearer ci:{}:{}", kAgentId, token).c_str());
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    const auto start = Clock::now();
    long status = 0;
    if (curl_easy_perform(c_) == CURLE_OK) curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
    return {status, Clock::now() - start};
  }

 private:
  CURL* c_;
  curl_slist* headers_ = nullptr;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What one run of one server measured.
struct RunResult {
  std::vector<double> job_request_s;  // a negative time: no 200 answer
  std::vector<double> new_agent_s;    // a negative time: no lookup within the wait
  std::map<long, int> flood_statuses;
  double flood_seconds = 0;
};

class Flood {
 public:
  Flood(std::string url, int clients) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, url, i] {
        Client client(kFloodHost);
        for (int n = 0; !stop_.load(); ++n) {
          const long status = client.Get(url, fmt::format("made-up-{}-{}", i, n)).first;
          base::MutexLock lock(&mu_);
          ++statuses_[status];
        }
      });
    }
  }
  ~Flood() { Stop(); }

  std::map<long, int> Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    base::MutexLock lock(&mu_);
    return statuses_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;
  base::Mutex mu_;
  std::map<long, int> statuses_ ABSL_GUARDED_BY(mu_);
};

std::optional<RunResult> RunOnce(const std::string& ostrel_path, int run) {
  auto redis = testsupport::RedisServer::Start();
  if (!redis) {
    std::fprintf(stderr, "redis: %s\n", redis.error().Text().c_str());
    return std::nullopt;
  }
  testsupport::FakeVarnel varnel(testsupport::kFakeVarnelSecret);
  testsupport::FakeJob job{.id = 1, .pipeline_id = 2, .project_id = 7};
  job.allowed_agents.push_back({.id = kAgentId, .project_id = 7});
  varnel.AddJob(kJobToken, job);
  varnel.AddAgent(kAgentToken, {.id = kAgentId, .project_id = 7, .name = "bench-agent"});
  testsupport::KubeApiStandIn standin;
  testsupport::GrpcTestServer agent;
  testsupport::KubernetesApiAgentService service(agent.server(), standin.Url());
  agent.Start();

  testsupport::TempDir tmp;
  // The web application's rate limit keeps its defaults: it is what the flood competes for.
  auto config = benchsupport::WriteOstrelConfig(tmp, varnel.Url(), (*redis)->Address(), fmt::format("flood{}", run),
                                                /*lift_web_application_limit=*/false);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().Text().c_str());
    return std::nullopt;
  }
  testsupport::Process ostrel({ostrel_path, "--configuration-file", config->path}, {config->OwnPrivateApiUrlEnv()},
                              tmp.Path());
  for (const char* msg : {"Kubernetes API endpoint is up", "Ferrow API endpoint is up", "Private API endpoint is up"}) {
    if (!ostrel.WaitForStderr(msg, 60s)) {
      std::fprintf(stderr, "ostrel did not start:\n%s\n", ostrel.Stderr().c_str());
      return std::nullopt;
    }
  }
  const std::string agent_address = ostreltest::LoggedAddress(ostrel.Stderr(), "Ferrow API endpoint is up");
  const std::string url = "http://" + ostreltest::LoggedAddress(ostrel.Stderr(), "Kubernetes API endpoint is up") +
                          "/k8s/version";
  auto tunnels = std::make_unique<testsupport::TunnelAgent>(
      pillar::rpc::Dial(agent_address, {}, {}), kAgentToken, agent.TcpConn(),
      std::vector<testsupport::TunnelAgent::Service>{
          {.name = "varnel.agent.kubernetes_api.rpc.KubernetesApi", .methods = {"MakeRequest"}}},
      4);
  Client job_client(kJobHost);
  // The router answers 502 until the agent's first tunnel record is in Redis.
  for (auto deadline = Clock::now() + 60s; job_client.Get(url, kJobToken).first != 200;) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "no answer through the server:\n%s\n", ostrel.Stderr().c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
  }

  RunResult result;
  const auto flood_start = Clock::now();
  Flood flood(url, kFloodClients);
  // Long enough for the flood to take the limit's burst and stand in its queue.
  std::this_thread::sleep_for(5s);
  std::vector<std::unique_ptr<testsupport::TunnelAgent>> new_agents;
  for (int i = 0; i < kSamples; ++i) {
    auto [status, took] = job_client.Get(url, kJobToken);
    result.job_request_s.push_back(status == 200 ? Seconds(took) : -Seconds(took));

    // A new agent: its token is looked up before its tunnel is taken.
    const std::string token = fmt::format("new-agent-token-{}", i);
    varnel.AddAgent(token, {.id = 100 + i, .project_id = 7, .name = token});
    const int lookups = varnel.Requests("/api/v4/internal/kubernetes/agent_info");
    const auto start = Clock::now();
    new_agents.push_back(std::make_unique<testsupport::TunnelAgent>(
        pillar::rpc::Dial(agent_address, {}, {}), token, agent.TcpConn(),
        std::vector<testsupport::TunnelAgent::Service>{
            {.name = "varnel.agent.kubernetes_api.rpc.KubernetesApi", .methods = {"MakeRequest"}}},
        1));
    while (varnel.Requests("/api/v4/internal/kubernetes/agent_info") == lookups && Clock::now() - start < 60s) {
      std::this_thread::sleep_for(1ms);
    }
    const double waited = Seconds(Clock::now() - start);
    result.new_agent_s.push_back(varnel.Requests("/api/v4/internal/kubernetes/agent_info") > lookups ? waited : -waited);
    std::this_thread::sleep_for(500ms);
  }
  result.flood_statuses = flood.Stop();
  result.flood_seconds = Seconds(Clock::now() - flood_start);
  new_agents.clear();
  tunnels.reset();
  ostrel.Signal(SIGTERM);
  (void)ostrel.Wait(30s);
  return result;
}

std::string Times(const std::vector<double>& v) {
  std::string out;
  for (double t : v) out += t < 0 ? fmt::format(" failed after {:.2f}", -t) : fmt::format(" {:.3f}", t);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1;
  std::vector<std::string> servers;
  for (int i = 1; i < argc; ++i) {
    if (i == 1 && std::all_of(argv[i], argv[i] + std::strlen(argv[i]), ::isdigit)) {
      rounds = std::max(1, std::atoi(argv[i]));
    } else {
      servers.emplace_back(argv[i]);
    }
  }
  if (servers.empty()) servers.emplace_back(OSTREL_PATH);
  curl_global_init(CURL_GLOBAL_ALL);
  std::printf("%d flooding clients on %s, each request with a made-up job token; a CI job on %s; defaults of the "
              "web application's rate limit (10/s, burst 50)\n",
              kFloodClients, kFloodHost, kJobHost);
  int run = 0;
  for (int round = 1; round <= rounds; ++round) {
    for (const std::string& server : servers) {
      std::optional<RunResult> r = RunOnce(server, run++);
      if (!r) return 1;
      std::string statuses;
      int total = 0;
      for (const auto& [status, n] : r->flood_statuses) {
        statuses += fmt::format(" {}: {}", status, n);
        total += n;
      }
      std::printf("round %d, %s\n  job request through the proxy, seconds:%s\n  new agent's lookup reached the web "
                  "application after, seconds:%s\n  flood: %d answers in %.1f s (%.0f/s) by status:%s\n",
                  round, server.c_str(), Times(r->job_request_s).c_str(), Times(r->new_agent_s).c_str(), total,
                  r->flood_seconds, total / r->flood_seconds, statuses.c_str());
      std::fflush(stdout);
    }
  }
  curl_global_cleanup();
  return 0;
}
