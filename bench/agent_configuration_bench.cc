// One `ostrel` serving configuration streams to many agents whose configuration lives in one repository:
// the server's threads and resident memory with the streams open, the storage calls it makes per poll
// period, and how soon the agents that read get a new commit's configuration, with every agent reading and
// again with a tenth of the agents never reading.
//
// The built `ostrel` runs as a child process (a new one per variant) against a fake web application (one
// record per agent, each with its own token) and a storage service in this process that answers the
// reference advertisement and the configuration file of a real repository made with git, counting the
// calls. The agents open their streams over several connections and wait for their first configuration;
// the agents that never read use connections of their own, and their configurations (about 100 KB each) soon
// fill their streams' send queues. Then the storage service moves the branch to a new commit a few times, and
// each time the bench measures when every reading agent has the new configuration; between commits nothing
// changes, so each poll only reads the advertisement.
//
//   build/bench/agent_configuration_bench [agents] [poll period seconds] [periods measured]
//
// Measure it in a Release build (-DCMAKE_BUILD_TYPE=Release).
#include <grpc/grpc.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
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
// Agents that never read share connections of their own, so that the readers' connections are not held up
// by the transport's flow control.
constexpr int kStalledConnections = 8;
// Commits after the first: the first two fill the send queues of the agents that never read, and the last
// finds them full.
constexpr int kNewCommits = 3;
constexpr char kSecret[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n";

std::string PktLine(std::string_view payload) {
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
  return std::string(len) + std::string(payload);
}

// A configuration of about 100 KB, a little different for each commit.
std::string Configuration(int commit) {
  std::string yaml = "gitops:\n  manifest_projects:\n  - id: platform/manifests\n    paths:\n";
  for (int i = 0; i < 900; ++i) {
    yaml += "    - glob: 'deploy/" + std::string(80, static_cast<char>('a' + commit % 26)) + "/" + std::to_string(i) +
            "/*.yaml'\n";
  }
  return yaml;
}

// What the storage service answers for one commit.
struct CommitAnswer {
  std::string advertisement;
  std::string file;
};

// The storage service of one repository, answering from what git produced once for each commit (the branch
// points at `head`), and counting calls.
class BenchStorage {
 public:
  explicit BenchStorage(std::vector<CommitAnswer> commits) : commits_(std::move(commits)), grpc_(Options()) {
    grpc_.server().Handle("/tavrin.SmartHTTPService/InfoRefsUploadPack",
                          [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
                            ++info_refs;
                            tavrin::InfoRefsRequest req;
                            if (auto r = stream.Recv(req); !r) return r;
                            tavrin::InfoRefsResponse resp;
                            resp.set_data(commits_[head.load()].advertisement);
                            return stream.Send(resp);
                          });
    grpc_.server().Handle("/tavrin.CommitService/TreeEntry", [this](pillar::rpc::ServerStream& stream) -> base::Result<void> {
      ++tree_entry;
      tavrin::TreeEntryRequest req;
      if (auto r = stream.Recv(req); !r) return r;
      const std::string* file = &commits_[head.load()].file;
      for (const auto& [oid, content] : files_) {
        if (oid == req.revision()) file = &content;
      }
      tavrin::TreeEntryResponse resp;
      resp.set_type(tavrin::TreeEntryResponse::BLOB);
      resp.set_size(static_cast<int64_t>(file->size()));
      resp.set_data(*file);
      return stream.Send(resp);
    });
    grpc_.Start();
  }

  // The file of each commit by its id, for reads of a commit other than the head.
  void IndexFiles(std::vector<std::pair<std::string, std::string>> files) { files_ = std::move(files); }

  std::string Address() { return "tcp://127.0.0.1:" + std::to_string(grpc_.port()); }

  std::atomic<int> head = 0;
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

  const std::vector<CommitAnswer> commits_;
  std::vector<std::pair<std::string, std::string>> files_;
  testsupport::GrpcTestServer grpc_;
};

// Per commit, when each reading agent received its configuration.
class Receipts {
 public:
  explicit Receipts(int commits) : at_(static_cast<size_t>(commits)) {}

  void Add(int commit, std::chrono::steady_clock::time_point when) {
    base::MutexLock lock(&mu_);
    at_[static_cast<size_t>(commit)].push_back(when);
    changed_.SignalAll();
  }
  // Waits until `n` agents received `commit` or `timeout` passed; the receipt times.
  std::vector<std::chrono::steady_clock::time_point> Wait(int commit, size_t n, std::chrono::seconds timeout) {
    base::MutexLock lock(&mu_);
    changed_.WaitUntil(lock, std::chrono::steady_clock::now() + timeout,
                       [&] { return at_[static_cast<size_t>(commit)].size() >= n; });
    return at_[static_cast<size_t>(commit)];
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  std::vector<std::vector<std::chrono::steady_clock::time_point>> at_ ABSL_GUARDED_BY(mu_);
};

// One agent's stream, waiting for configurations without a thread.
class AgentStream : public std::enable_shared_from_this<AgentStream> {
 public:
  AgentStream(pillar::rpc::ClientStream stream, const std::vector<std::string>& commit_ids, Receipts& receipts,
              std::atomic<int>& failed)
      : stream_(std::move(stream)), commit_ids_(commit_ids), receipts_(receipts), failed_(failed) {}

  void Next() {
    stream_.RecvAsync(&resp_, [self = shared_from_this()](base::Result<void> r) {
      if (!r) {
        if (!base::Is(r.error(), base::kCanceled)) ++self->failed_;
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < self->commit_ids_.size(); ++i) {
        if (self->commit_ids_[i] == self->resp_.commit_id()) self->receipts_.Add(static_cast<int>(i), now);
      }
      self->Next();
    });
  }

  void Cancel() { stream_.Cancel(); }

 private:
  pillar::rpc::ClientStream stream_;
  ConfigurationResponse resp_;
  const std::vector<std::string>& commit_ids_;
  Receipts& receipts_;
  std::atomic<int>& failed_;
};

std::string LoggedAddress(const std::string& log) {
  std::smatch m;
  std::regex re("\"msg\":\"Ferrow API endpoint is up\"[^\n]*\"net_address\":\"([^\"]+)\"");
  return std::regex_search(log, m, re) ? m[1].str() : "";
}

struct Setup {
  testsupport::TempDir& tmp;
  BenchStorage& storage;
  const std::vector<std::string>& commit_ids;
  std::string config_path;
  int agents;
  int period_seconds;
  int periods;
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Opens the streams, every `stalled_every`-th of an agent that never reads (0: none), then moves the branch
// and reports. False when the run failed.
bool RunVariant(Setup& setup, int stalled_every) {
  setup.storage.head = 0;
  const int64_t tree_entry_before = setup.storage.tree_entry.load();
  testsupport::Process ostrel({OSTREL_PATH, "--configuration-file", setup.config_path}, {}, setup.tmp.Path());
  std::string address;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; address.empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    address = LoggedAddress(ostrel.Stderr());
  }
  if (address.empty()) {
    std::fprintf(stderr, "ostrel did not start:\n%s\n", ostrel.Stderr().c_str());
    return false;
  }
  std::this_thread::sleep_for(1s);
  const benchsupport::ProcStatus idle = benchsupport::ReadProcStatus(ostrel.pid());

  std::vector<pillar::rpc::ClientConn> conns;
  std::vector<pillar::rpc::ClientConn> stalled_conns;
  for (int i = 0; i < kConnections; ++i) {
    pillar::rpc::DialOptions dial;
    dial.int_args = {{GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1}};
    conns.push_back(pillar::rpc::Dial(address, dial, {}));
  }
  for (int i = 0; i < kStalledConnections; ++i) {
    // The transport takes no more than its first window of a stream nobody reads.
    pillar::rpc::DialOptions dial;
    dial.int_args = {{GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1}, {GRPC_ARG_HTTP2_BDP_PROBE, 0}};
    stalled_conns.push_back(pillar::rpc::Dial(address, dial, {}));
  }
  Receipts receipts(kNewCommits + 1);
  std::atomic<int> failed = 0;
  std::vector<std::shared_ptr<AgentStream>> streams;
  std::vector<pillar::rpc::ClientStream> stalled;
  int readers = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < setup.agents; ++i) {
    const bool stalls = stalled_every > 0 && i % stalled_every == stalled_every - 1;
    base::Context ctx = pillar::rpc::AppendToOutgoingMetadata(base::Context::Background(), "authorization",
                                                              "Bearer token-" + std::to_string(i));
    auto& conn = stalls ? stalled_conns[static_cast<size_t>(i) % kStalledConnections]
                        : conns[static_cast<size_t>(i) % kConnections];
    auto s = conn.NewStream(ctx, "/varnel.agent.agent_configuration.rpc.AgentConfiguration/GetConfiguration");
    if (!s) {
      std::fprintf(stderr, "open stream %d: %s\n", i, s.error().Text().c_str());
      return false;
    }
    ConfigurationRequest req;
    (void)s->Send(req);
    (void)s->CloseSend();
    if (stalls) {
      stalled.push_back(std::move(*s));
      continue;
    }
    ++readers;
    auto stream = std::make_shared<AgentStream>(std::move(*s), setup.commit_ids, receipts, failed);
    stream->Next();
    streams.push_back(std::move(stream));
  }
  const auto first = receipts.Wait(0, static_cast<size_t>(readers), 300s);
  const double ramp = Seconds(std::chrono::steady_clock::now() - start);
  if (failed.load() > 0 || first.size() < static_cast<size_t>(readers)) {
    std::fprintf(stderr, "only %zu of %d reading agents received their configuration (%d failed)\n", first.size(),
                 readers, failed.load());
    return false;
  }

  // Steady state: every stream polls once per period.
  const int64_t tree_entry_at_start = setup.storage.tree_entry.load() - tree_entry_before;
  const int64_t info_refs_before = setup.storage.info_refs.load();
  std::this_thread::sleep_for(std::chrono::seconds(setup.period_seconds * setup.periods));
  const int64_t polls = setup.storage.info_refs.load() - info_refs_before;
  const int64_t tree_entry_steady = setup.storage.tree_entry.load() - tree_entry_before - tree_entry_at_start;

  // New commits: how long after the branch moved each reading agent had the new configuration.
  std::vector<std::string> latencies;
  for (int commit = 1; commit <= kNewCommits; ++commit) {
    const auto moved = std::chrono::steady_clock::now();
    setup.storage.head = commit;
    auto got = receipts.Wait(commit, static_cast<size_t>(readers), std::chrono::seconds(10 * setup.period_seconds + 60));
    std::vector<double> took;
    for (auto t : got) took.push_back(Seconds(t - moved));
    std::sort(took.begin(), took.end());
    auto at = [&](double q) { return took.empty() ? 0.0 : took[std::min(took.size() - 1, static_cast<size_t>(q * took.size()))]; };
    char line[256];
    std::snprintf(line, sizeof line,
                  "commit %d: %zu of %d reading agents, median %.2f s, p99 %.2f s, max %.2f s (%d streams failed)",
                  commit, took.size(), readers, at(0.5), at(0.99), took.empty() ? 0.0 : took.back(), failed.load());
    latencies.push_back(line);
    // The next commit once this one has settled, as in a repository that changes now and then.
    std::this_thread::sleep_for(std::chrono::seconds(setup.period_seconds));
  }
  const benchsupport::ProcStatus held = benchsupport::ReadProcStatus(ostrel.pid());

  std::printf("== %s\n", stalled_every > 0 ? "a tenth of the agents never read" : "every agent reads");
  std::printf("agents (streams of one repository): %d, %d of them reading, all readers configured in %.1f s\n",
              setup.agents, readers, ramp);
  std::printf("ostrel threads: %d idle, %d with the streams open\n", idle.threads, held.threads);
  std::printf("ostrel resident memory: %.0f KiB idle, %.0f KiB with the streams open: %.1f KiB per stream\n",
              idle.rss_kb, held.rss_kb, (held.rss_kb - idle.rss_kb) / setup.agents);
  std::printf("storage calls per poll period (%d s, %d periods): %.0f InfoRefsUploadPack (%.2f per agent), "
              "TreeEntry %lld at start and %lld after\n",
              setup.period_seconds, setup.periods, static_cast<double>(polls) / setup.periods,
              static_cast<double>(polls) / setup.periods / setup.agents, static_cast<long long>(tree_entry_at_start),
              static_cast<long long>(tree_entry_steady));
  std::printf("latency of a new commit to the reading agents (poll period %d s):\n", setup.period_seconds);
  for (const auto& l : latencies) std::printf("  %s\n", l.c_str());
  std::fflush(stdout);

  for (auto& s : streams) s->Cancel();
  for (auto& s : stalled) s.Cancel();
  ostrel.Signal(SIGTERM);
  ostrel.Wait(60s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int agents = argc > 1 ? std::stoi(argv[1]) : 5000;
  const int period_seconds = argc > 2 ? std::stoi(argv[2]) : 5;
  const int periods = argc > 3 ? std::stoi(argv[3]) : 3;

  testsupport::TempDir tmp;
  testsupport::GitRepo repo(tmp.Join("agents.git"), tmp.Join("work"));
  std::vector<CommitAnswer> answers;
  std::vector<std::string> commit_ids;
  std::vector<std::pair<std::string, std::string>> files;
  for (int commit = 0; commit <= kNewCommits; ++commit) {
    std::string file = Configuration(commit);
    repo.Write(".varnel/agents/bench/config.yaml", file);
    commit_ids.push_back(repo.CommitAndPush("configuration " + std::to_string(commit)));
    testsupport::ProgramResult refs = testsupport::RunProgram(
        {"git", "upload-pack", "--stateless-rpc", "--advertise-refs", tmp.Join("agents.git")});
    if (refs.status != 0) {
      std::fprintf(stderr, "git upload-pack: %s\n", refs.err.c_str());
      return 1;
    }
    answers.push_back({PktLine("# service=git-upload-pack\n") + "0000" + refs.out, file});
    files.emplace_back(commit_ids.back(), file);
  }
  BenchStorage storage(std::move(answers));
  storage.IndexFiles(std::move(files));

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
  Setup setup{.tmp = tmp,
              .storage = storage,
              .commit_ids = commit_ids,
              .config_path = config_path,
              .agents = agents,
              .period_seconds = period_seconds,
              .periods = periods};
  if (!RunVariant(setup, 0)) return 1;
  if (!RunVariant(setup, 10)) return 1;
  return 0;
}
