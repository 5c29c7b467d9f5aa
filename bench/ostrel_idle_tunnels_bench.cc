// The built `ostrel` holding many idle reverse tunnels of one agent: its resident memory per tunnel and its
// thread count, with everything the agent-facing server runs on each tunnel (its whole middleware chain, the
// agent's token checked against the web application, the tunnel registry and the tracker's Redis records).
//
// The server is a process of its own with a redis-server the bench starts and a fake web application that
// knows the agent's token; its configuration lifts the limit on new calls per agent token, since every
// tunnel is one. The bench opens a few tunnels first and waits until Redis holds their records, reads the
// server's /proc status, then opens the rest the same way. Memory per tunnel is the growth between the two
// readings over the tunnels added, so the server's own start-up and warm caches are left out. The tunnels go
// over several TCP connections, as one HTTP/2 connection takes a bounded number of streams.
//   build/bench/ostrel_idle_tunnels_bench [tunnels, default 20000] [warm-up tunnels, default 200] [heap file]
// With a third argument the server samples its heap, and its heap profile with all tunnels held (from the
// observability endpoint's /debug/pprof/heap) is written to that file, for google-pprof next to the binary.
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "agent-server/internal/tool/redistool/expiring_hash.h"
#include "bench/ostrel_config.h"
#include "bench/server_child.h"
#include "internal/module/reverse_tunnel/rpc/rpc.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/metadata.h"
#include "tests/support/fake_varnel.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace rpc = ::varnel::agent::reverse_tunnel::rpc;
using Clock = std::chrono::steady_clock;

constexpr char kConnect[] = "/varnel.agent.reverse_tunnel.rpc.ReverseTunnel/Connect";
constexpr char kAgentToken[] = "bench-agent-token";
constexpr int64_t kAgentId = 42;
constexpr char kKeyPrefix[] = "bench";
constexpr int kConnections = 8;
// Longer than the idle time after which the server's pooled threads end.
constexpr std::chrono::seconds kSettle{15};

// The "net_address" the server logged with `msg`; empty when it has not.
std::string LoggedAddress(const std::string& log, const std::string& msg) {
  const size_t at = log.find("\"msg\":\"" + msg + "\"");
  if (at == std::string::npos) return "";
  const size_t line_start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  const size_t line_end = std::min(log.find('\n', at), log.size());
  const std::string line = log.substr(line_start, line_end - line_start);
  const std::string key = "\"net_address\":\"";
  const size_t k = line.find(key);
  if (k == std::string::npos) return "";
  return line.substr(k + key.size(), line.find('"', k + key.size()) - k - key.size());
}

// The first log line that holds `what`.
std::string FirstLine(const std::string& log, const std::string& what) {
  const size_t at = log.find(what);
  if (at == std::string::npos) return "";
  const size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  return log.substr(start, std::min(log.find('\n', at), log.size()) - start);
}

int Occurrences(const std::string& text, const std::string& what) {
  int found = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++found;
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20000;
  const int warm = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, n - 1) : std::min(200, n - 1);
  const std::string heap_file = argc > 3 ? argv[3] : "";

  // Tunnels share a few connections, so neither side needs a descriptor per tunnel; still report the limit
  // the server inherits, as an agent per connection would need one each.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  auto redis = testsupport::RedisServer::Start();
  if (!redis) {
    std::fprintf(stderr, "redis: %s\n", redis.error().Text().c_str());
    return 1;
  }
  testsupport::FakeVarnel varnel(testsupport::kFakeVarnelSecret);
  varnel.AddAgent(kAgentToken, {.id = kAgentId, .project_id = 7, .name = "bench-agent"});

  testsupport::TempDir tmp;
  auto config = benchsupport::WriteOstrelConfig(tmp, varnel.Url(), (*redis)->Address(), kKeyPrefix, false);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().Text().c_str());
    return 1;
  }
  std::vector<std::string> env = {config->OwnPrivateApiUrlEnv()};
  if (!heap_file.empty()) env.push_back("TCMALLOC_SAMPLE_PARAMETER=524288");
  testsupport::Process ostrel({OSTREL_PATH, "--configuration-file", config->path}, env, tmp.Path());
  for (const char* msg : {"Ferrow API endpoint is up", "Observability endpoint is up"}) {
    if (!ostrel.WaitForStderr(msg, std::chrono::seconds(60))) {
      std::fprintf(stderr, "ostrel did not start:\n%s\n", ostrel.Stderr().c_str());
      return 1;
    }
  }
  const std::string address = LoggedAddress(ostrel.Stderr(), "Ferrow API endpoint is up");

  std::vector<pillar::rpc::ClientConn> conns;
  for (int i = 0; i < kConnections; ++i) {
    pillar::rpc::DialOptions dial;
    dial.int_args = {{GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1}};
    conns.push_back(pillar::rpc::Dial(address, dial, {}));
  }
  rpc::ConnectRequest descriptor;
  auto* service = descriptor.mutable_descriptor_()->mutable_agent_descriptor()->add_services();
  service->set_name("varnel.agent.kubernetes_api.rpc.KubernetesApi");
  service->add_methods()->set_name("MakeRequest");
  const base::Context ctx = pillar::rpc::AppendToOutgoingMetadata(base::Context::Background(), "authorization",
                                                                  std::string("Bearer ") + kAgentToken);
  const std::string records_key =
      agent_server::tool::redistool::PrefixedInt64Key(std::string(kKeyPrefix) + ":tunnel_tracker:conn_by_agent_id:", kAgentId);

  std::vector<pillar::rpc::ClientStream> tunnels;
  tunnels.reserve(n);
  int unrecorded = 0;
  int refused = 0;
  // Opens tunnels up to `count` and returns how many the server holds once it has taken or refused each;
  // none when it does not settle. A record whose write to Redis failed is written again only at the tracker's
  // next refresh, minutes later, but its tunnel is held all the same; a tunnel whose check of the per-token
  // limit could not reach Redis is refused. The server logs each of both.
  auto open_until = [&](int count) -> std::optional<int> {
    while (static_cast<int>(tunnels.size()) < count) {
      auto s = conns[tunnels.size() % kConnections].NewStream(ctx, kConnect);
      if (!s || !s->Send(descriptor)) {
        std::fprintf(stderr, "tunnel %zu did not open\n", tunnels.size());
        return std::nullopt;
      }
      tunnels.push_back(std::move(*s));
    }
    for (auto deadline = Clock::now() + std::chrono::minutes(5);;) {
      auto recorded = (*redis)->Command({"HLEN", records_key});
      const std::string log = ostrel.Stderr();
      unrecorded = Occurrences(log, "\"msg\":\"Failed to register tunnel\"");
      refused = Occurrences(log, "\"msg\":\"redistool.TokenLimiter: Error");
      if (recorded && recorded->integer + unrecorded + refused >= count) {
        return static_cast<int>(recorded->integer) + unrecorded;
      }
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "Redis holds %lld of %d tunnel records, %d failed, %d tunnels refused\n",
                     recorded ? recorded->integer : -1LL, count, unrecorded, refused);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };

  auto fail = [&] {
    const std::string log = ostrel.Stderr();
    std::fprintf(stderr, "the server's log ends:\n%s\n", log.substr(log.size() > 8000 ? log.size() - 8000 : 0).c_str());
    return 1;
  };
  const benchsupport::ProcStatus started = benchsupport::ReadProcStatus(ostrel.pid());
  const std::optional<int> warm_held = open_until(warm);
  if (!warm_held) return fail();
  const benchsupport::ProcStatus warmed = benchsupport::ReadProcStatus(ostrel.pid());
  const auto start = Clock::now();
  const std::optional<int> n_held = open_until(n);
  if (!n_held) return fail();
  const double open_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const benchsupport::ProcStatus held = benchsupport::ReadProcStatus(ostrel.pid());

  std::printf("ostrel, %d idle tunnels of one agent opened over %d connections (descriptor limit %llu):\n", n,
              kConnections, static_cast<unsigned long long>(nofile.rlim_cur));
  std::printf("  started: %.0f KB resident, %d threads\n", started.rss_kb, started.threads);
  std::printf("  %d tunnels held: %.0f KB resident, %d threads\n", *warm_held, warmed.rss_kb, warmed.threads);
  std::printf("  %d tunnels held: %.0f KB resident, %d threads (opened and settled in %.1f s)\n", *n_held,
              held.rss_kb, held.threads, open_seconds);
  std::printf("  memory per tunnel: %.2f KB\n", (held.rss_kb - warmed.rss_kb) / (*n_held - *warm_held));
  // The burst of new calls grows the server's worker pools; threads idle for their pools' idle time (10 s)
  // end, so what the held tunnels themselves need shows a little later.
  std::fflush(stdout);
  std::this_thread::sleep_for(kSettle);
  const benchsupport::ProcStatus settled = benchsupport::ReadProcStatus(ostrel.pid());
  std::printf("  %.0f s later: %.0f KB resident, %d threads\n", std::chrono::duration<double>(kSettle).count(),
              settled.rss_kb, settled.threads);
  if (refused > 0) {
    std::printf("  %d tunnels refused, their limit check failing on Redis; the first:\n  %s\n", refused,
                FirstLine(ostrel.Stderr(), "redistool.TokenLimiter: Error").c_str());
  }
  if (unrecorded > 0) {
    std::printf("  %d tunnel records failed to reach Redis; the first:\n  %s\n", unrecorded,
                FirstLine(ostrel.Stderr(), "Failed to register tunnel").c_str());
  }
  std::fflush(stdout);
  if (!heap_file.empty()) {
    const std::string url =
        "http://" + LoggedAddress(ostrel.Stderr(), "Observability endpoint is up") + "/debug/pprof/heap";
    std::FILE* out = std::fopen(heap_file.c_str(), "wb");
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEDATA, out);
    const CURLcode rc = out != nullptr ? curl_easy_perform(c) : CURLE_WRITE_ERROR;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    if (out != nullptr) std::fclose(out);
    std::printf("  heap profile from %s: curl %d, status %ld, in %s\n", url.c_str(), rc, status, heap_file.c_str());
  }

  for (auto& t : tunnels) t.Cancel();
  tunnels.clear();
  ostrel.Signal(SIGTERM);
  (void)ostrel.Wait(std::chrono::seconds(30));
  return 0;
}
