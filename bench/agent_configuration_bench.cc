// One `ostrel` serving configuration streams to many agents whose configuration lives in one repository:
// the server's threads and resident memory with the streams open, and the storage calls it makes per poll
// period.
//
// The built `ostrel` runs as a child process against a fake web application (one record per agent, each
// with its own token) and a storage service in this process that answers the reference advertisement and
// the configuration file of a real repository made with git, counting the calls. The agents open their
// streams over several connections, wait for their first configuration, and then stay connected while the
// server polls; nothing changes in the repository, so each poll only reads the advertisement.
//
//   build/bench/agent_configuration_bench [agents] [poll period seconds] [periods measured]
//
// Measure it in a Release build (-DCMAKE_BUILD_TYPE=Release).
#include <grpc/grpc.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_child.h"
#include "commit.pb.h"
#include "internal/module/agent_configuration/rpc/rpc.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/status.h"
#include "smarthttp.pb.h"
#include "tests/support/fake_varnel.h"
#include "tests/support/git_repo.h"
#include "tests/support/grpc_server.h"
#include "tests/support/process.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::varnel::agent::agent_configuration::rpc::ConfigurationRequest;
using ::varnel::agent::agent_configuration::rpc::ConfigurationResponse;

constexpr int kConnections = 16;
constexpr char kSecret[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n";
constexpr char kConfig[] =
    "gitops:\n  manifest_projects:\n  - id: platform/manifests\n    paths:\n    - glob: 'deploy/**/*.yaml'\n"
    "observability:\n  logging:\n    level: info\n";

std::string PktLine(std::string_view payload) {
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
  return std::string(len) + std::string(payload);
}

// The storage service of one repository, answering from what git produced once, and counting calls.
class BenchStorage {
 public:
  BenchStorage(std::string advertisement, std::string file)
      : advertisement_(std::move(advertisement)), file_(std::move(file)), grpc_(Options()) {
    grpc_.server().Handle("/tavrin.SmartHTTPService/InfoRefsUploadPack",
                          [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
                            ++info_refs;
                            tavrin::InfoRefsRequest req;
                            if (auto r = stream.Recv(req); !r) return r;
                            tavrin::InfoRefsResponse resp;
                            resp.set_data(advertisement_);
                            return stream.Send(resp);
                          });
    grpc_.server().Handle("/tavrin.CommitService/TreeEntry", [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
      ++tree_entry;
      tavrin::TreeEntryRequest req;
      if (auto r = stream.Recv(req); !r) return r;
      tavrin::TreeEntryResponse resp;
      resp.set_type(tavrin::TreeEntryResponse::BLOB);
      resp.set_size(static_cast<int64_t>(file_.size()));
      resp.set_data(file_);
      return stream.Send(resp);
    });
    grpc_.Start();
  }

  std::string Address() { return "tcp://127.0.0.1:" + std::to_string(grpc_.port()); }

  std::atomic<int64_t> info_refs = 0;
  std::atomic<int64_t> tree_entry = 0;

 private:
  static pillar::rpc::ServerOptions Options() {
    pillar::rpc::ServerOptions options;
    options.int_args = {{GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1},
                        {GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10'000},
                        {GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0}};
    return options;
  }

  const std::string advertisement_;
  const std::string file_;
  testsupport::GrpcTestServer grpc_;
};

// One agent's stream, waiting for configurations without a thread.
class AgentStream : public std::enable_shared_from_this<AgentStream> {
 public:
  AgentStream(pillar::rpc::ClientStream stream, std::atomic<int>& received, std::atomic<int>& failed)
      : stream_(std::move(stream)), received_(received), failed_(failed) {}

  void Next() {
    stream_.RecvAsync(&resp_, [self = shared_from_this()](base::Result<void> r) {
      if (!r) {
        if (!base::Is(r.error(), base::kCanceled)) ++self->failed_;
        return;
      }
      ++self->received_;
      self->Next();
    });
  }

  void Cancel() { stream_.Cancel(); }

 private:
  pillar::rpc::ClientStream stream_;
  ConfigurationResponse resp_;
  std::atomic<int>& received_;
  std::atomic<int>& failed_;
};

std::string LoggedAddress(const std::string& log) {
  std::smatch m;
  std::regex re("\"msg\":\"Ferrow API endpoint is up\"[^\n]*\"net_address\":\"([^\"]+)\"");
  return std::regex_search(log, m, re) ? m[1].str() : "";
}

}  // namespace

int main(int argc, char** argv) {
  const int agents = argc > 1 ? std::stoi(argv[1]) : 5000;
  const int period_seconds = argc > 2 ? std::stoi(argv[2]) : 5;
  const int periods = argc > 3 ? std::stoi(argv[3]) : 3;

  testsupport::TempDir tmp;
  testsupport::GitRepo repo(tmp.Join("agents.git"), tmp.Join("work"));
  repo.Write(".varnel/agents/bench/config.yaml", kConfig);
  repo.CommitAndPush("configuration");
  testsupport::ProgramResult refs =
      testsupport::RunProgram({"git", "upload-pack", "--stateless-rpc", "--advertise-refs", tmp.Join("agents.git")});
  if (refs.status != 0) {
    std::fprintf(stderr, "git upload-pack: %s\n", refs.err.c_str());
    return 1;
  }
  BenchStorage storage(PktLine("# service=git-upload-pack\n") + "0000" + refs.out, kConfig);

  testsupport::FakeVarnel varnel("0123456789abcdef0123456789abcdef");
  for (int i = 0; i < agents; ++i) {
    varnel.AddAgent("token-" + std::to_string(i), testsupport::FakeAgent{.id = 1000 + i,
                                                                         .project_id = 42,
                                                                         .name = "bench",
                                                                         .tavrin_address = storage.Address(),
                                                                         .tavrin_token = "",
                                                                         .relative_path = "agents.git"});
  }
  testsupport::WriteFile(tmp.Join("varnel-secret"), kSecret);
  std::string config_path = tmp.Join("ostrel.yaml");
  // The web application's and the storage's rate limits are raised so that they do not bound the agents'
  // start or the polls being measured.
  testsupport::WriteFile(config_path,
                         "varnel:\n  address: " + varnel.Url() + "\n  authentication_secret_file: " +
                             tmp.Join("varnel-secret") +
                             "\n  api_rate_limit:\n    refill_rate_per_second: 1000000\n    bucket_size: 1000000"
                             "\nobservability:\n  listen:\n    address: 127.0.0.1:0\n"
                             "agent:\n  listen:\n    address: 127.0.0.1:0\n  configuration:\n    poll_period: " +
                             std::to_string(period_seconds) +
                             "s\ntavrin:\n  global_api_rate_limit:\n    refill_rate_per_second: 1000000\n"
                             "    bucket_size: 1000000\n  per_server_api_rate_limit:\n"
                             "    refill_rate_per_second: 1000000\n    bucket_size: 1000000\n");
  testsupport::Process ostrel({OSTREL_PATH, "--configuration-file", config_path}, {}, tmp.Path());
  std::string address;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; address.empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    address = LoggedAddress(ostrel.Stderr());
  }
  if (address.empty()) {
    std::fprintf(stderr, "ostrel did not start:\n%s\n", ostrel.Stderr().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const benchsupport::ProcStatus idle = benchsupport::ReadProcStatus(ostrel.pid());

  std::vector<pillar::rpc::ClientConn> conns;
  for (int i = 0; i < kConnections; ++i) {
    pillar::rpc::DialOptions dial;
    dial.int_args = {{GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1}};
    conns.push_back(pillar::rpc::Dial(address, dial, {}));
  }
  std::atomic<int> received = 0;
  std::atomic<int> failed = 0;
  std::vector<std::shared_ptr<AgentStream>> streams;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < agents; ++i) {
    base::Context ctx = pillar::rpc::AppendToOutgoingMetadata(base::Context::Background(), "authorization",
                                                              "Bearer token-" + std::to_string(i));
    auto s = conns[i % kConnections].NewStream(ctx, "/varnel.agent.agent_configuration.rpc.AgentConfiguration/GetConfiguration");
    if (!s) {
      std::fprintf(stderr, "open stream %d: %s\n", i, s.error().Text().c_str());
      return 1;
    }
    ConfigurationRequest req;
    (void)s->Send(req);
    (void)s->CloseSend();
    auto stream = std::make_shared<AgentStream>(std::move(*s), received, failed);
    stream->Next();
    streams.push_back(std::move(stream));
  }
  while (received.load() + failed.load() < agents && std::chrono::steady_clock::now() - start < 300s) {
    std::this_thread::sleep_for(50ms);
  }
  const double ramp = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed.load() > 0 || received.load() < agents) {
    std::fprintf(stderr, "only %d of %d agents received their configuration (%d failed)\n", received.load(), agents,
                 failed.load());
    return 1;
  }
  const int64_t tree_entry_at_start = storage.tree_entry.load();

  // Steady state: every stream polls once per period.
  const int64_t info_refs_before = storage.info_refs.load();
  std::this_thread::sleep_for(std::chrono::seconds(period_seconds * periods));
  const int64_t polls = storage.info_refs.load() - info_refs_before;
  const benchsupport::ProcStatus held = benchsupport::ReadProcStatus(ostrel.pid());

  std::printf("agents (streams of one repository): %d, all configured in %.1f s\n", agents, ramp);
  std::printf("ostrel threads: %d idle, %d with the streams open\n", idle.threads, held.threads);
  std::printf("ostrel resident memory: %.0f KiB idle, %.0f KiB with the streams open: %.1f KiB per stream\n",
              idle.rss_kb, held.rss_kb, (held.rss_kb - idle.rss_kb) / agents);
  std::printf("storage calls per poll period (%d s, %d periods): %.0f InfoRefsUploadPack (%.2f per agent), "
              "TreeEntry %lld at start and %lld after\n",
              period_seconds, periods, static_cast<double>(polls) / periods,
              static_cast<double>(polls) / periods / agents, static_cast<long long>(tree_entry_at_start),
              static_cast<long long>(storage.tree_entry.load() - tree_entry_at_start));
  std::printf("configurations received: %d\n", received.load());

  for (auto& s : streams) s->Cancel();
  ostrel.Signal(SIGTERM);
  ostrel.Wait(60s);
  return 0;
}
