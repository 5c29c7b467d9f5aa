// CI jobs reach a cluster's Kubernetes API with kubectl through two `ostrel` instances that share one
// redis-server: the job talks to the proxy of one instance, the agent holds its tunnels on the other.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/mutex.h"
#include "pillar/rpc/channel.h"
#include "tests/ostrel/logged_address.h"
#include "tests/support/fake_varnel.h"
#include "tests/support/free_port.h"
#include "tests/support/grpc_server.h"
#include "tests/support/kube_api.h"
#include "tests/support/prometheus_text.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"
#include "tests/support/tunnel_agent.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::ProgramResult;

// Generous: CI runs every test at once under sanitizers.
constexpr auto kTimeout = 60s;
constexpr char kPrivateApiSecret[] = "private-api-secret-shared-by-the-instances\n";
constexpr char kAgentToken[] = "agent-token-of-cluster-42";
constexpr char kJobToken[] = "glcbt-64_job-token-of-pipeline-610";
constexpr int64_t kAgentId = 42;
constexpr int64_t kOtherAgentId = 43;

// One `ostrel` instance and the addresses it logged.
struct Instance {
  std::unique_ptr<testsupport::Process> process;
  std::string agent_address;
  std::string proxy_address;
  // Killed by the test rather than stopped.
  bool killed = false;

  std::string Log() const { return process != nullptr ? process->Stderr() : ""; }
};

class KubernetesApiThroughTwoInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without kubectl fails here, loudly: the job's client is what this test is about.
    ProgramResult kubectl = testsupport::RunProgram({"kubectl", "version", "--client"}, "", KubectlEnv());
    ASSERT_EQ(kubectl.status, 0) << "kubectl does not run (scripts/install-deps installs it): " << kubectl.err;

    certs_ = testsupport::MakeTestCertificates(tmp_.Path());
    testsupport::WriteFile(tmp_.Join("varnel-secret"), testsupport::kFakeVarnelSecretBase64);
    testsupport::WriteFile(tmp_.Join("private-api-secret"), kPrivateApiSecret);
    auto redis = testsupport::RedisServer::Start();
    ASSERT_TRUE(redis) << redis.error().Text();
    redis_ = std::move(*redis);

    varnel_.AddAgent(kAgentToken, {.id = kAgentId, .project_id = 77, .name = "production"});
    testsupport::FakeJob job{.id = 5100, .pipeline_id = 610, .project_id = 77};
    job.allowed_agents.push_back({.id = kAgentId, .project_id = 77, .name = "production"});
    varnel_.AddJob(kJobToken, job);

    agent_service_ = std::make_unique<testsupport::KubernetesApiAgentService>(agent_.server(), standin_.Url());
    agent_.Start();
    ASSERT_NO_FATAL_FAILURE(Start(holder_, "holder"));
    ASSERT_NO_FATAL_FAILURE(Start(front_, "front"));
    tunnels_ = Tunnels(holder_.agent_address);
    WriteKubeconfig("kubeconfig", "/k8s", kAgentId, kJobToken);
  }

  void TearDown() override {
    tunnels_.reset();
    for (Instance* i : {&front_, &holder_}) {
      if (i->process == nullptr) continue;
      i->process->Signal(SIGTERM);
      std::optional<int> status = i->process->Wait(kTimeout);
      ASSERT_TRUE(status.has_value()) << i->Log();
      // A stop in order, with nothing for the sanitizers to report.
      if (!i->killed) {
        EXPECT_EQ(*status, 0) << i->Log();
      }
    }
  }

  void Start(Instance& instance, const std::string& name) {
    // The private API's port is chosen before the instance binds it, and another process may take it in
    // between: the instance then stops, and another port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto port = testsupport::FreeLoopbackPort();
      ASSERT_TRUE(port) << port.error().Text();
      const std::string dir = tmp_.Path();
      const std::string config = fmt::format(
          "varnel:\n  address: {}\n  authentication_secret_file: {}/varnel-secret\n"
          "observability:\n  listen:\n    address: 127.0.0.1:0\n"
          "agent:\n  listen:\n    address: 127.0.0.1:0\n"
          // Records come back soon after Redis lost them.
          "  redis_conn_info_refresh: 1s\n  redis_conn_info_ttl: 30s\n"
          "  kubernetes_api:\n    listen:\n      address: 127.0.0.1:0\n"
          "      certificate_file: {}\n      key_file: {}\n    url_path_prefix: /k8s\n"
          "redis:\n  key_prefix: k8s-e2e\n  server:\n    address: {}\n"
          "private_api:\n  listen:\n    address: 127.0.0.1:{}\n    authentication_secret_file: {}/private-api-secret\n",
          varnel_.Url(), dir, certs_.server_cert_file, certs_.server_key_file, redis_->Address(), *port, dir);
      testsupport::WriteFile(tmp_.Join(name + ".yaml"), config);
      instance.process = std::make_unique<testsupport::Process>(
          std::vector<std::string>{OSTREL_PATH, "--configuration-file", tmp_.Join(name + ".yaml")},
          std::vector<std::string>{fmt::format("OWN_PRIVATE_API_URL=grpc://127.0.0.1:{}", *port)}, dir);
      if (!instance.process->WaitForStderr("Private API endpoint is up", kTimeout)) {
        instance.process->Signal(SIGKILL);
        (void)instance.process->Wait(kTimeout);
        continue;
      }
      ASSERT_TRUE(instance.process->WaitForStderr("Kubernetes API endpoint is up", kTimeout)) << instance.Log();
      ASSERT_TRUE(instance.process->WaitForStderr("Ferrow API endpoint is up", kTimeout)) << instance.Log();
      instance.agent_address = ostreltest::LoggedAddress(instance.Log(), "Ferrow API endpoint is up");
      instance.proxy_address = ostreltest::LoggedAddress(instance.Log(), "Kubernetes API endpoint is up");
      ASSERT_FALSE(instance.agent_address.empty()) << instance.Log();
      ASSERT_FALSE(instance.proxy_address.empty()) << instance.Log();
      return;
    }
    FAIL() << "no free port for the private API: " << instance.Log();
  }

  // The agent's tunnels to the agent-facing `address`, serving its Kubernetes API service.
  std::unique_ptr<testsupport::TunnelAgent> Tunnels(const std::string& address) {
    return std::make_unique<testsupport::TunnelAgent>(
        pillar::rpc::Dial(address, {}, {}), kAgentToken, agent_.InProcessConn(),
        std::vector<testsupport::TunnelAgent::Service>{
            {.name = "varnel.agent.kubernetes_api.rpc.KubernetesApi", .methods = {"MakeRequest"}}},
        2);
  }

  std::vector<std::string> KubectlEnv() const {
    // Nothing of the user's own configuration may reach kubectl.
    return {"HOME=" + tmp_.Path(), "KUBECONFIG=" + tmp_.Join("kubeconfig"), "XDG_CONFIG_HOME=" + tmp_.Join(".config")};
  }

  // A kubeconfig for the job's credentials "ci:<agent_id>:<job_token>" at `front_`'s proxy below `prefix`.
  // kubectl sends credentials from a kubeconfig only over TLS.
  void WriteKubeconfig(const std::string& file, const std::string& prefix, int64_t agent_id,
                       const std::string& job_token) {
    testsupport::WriteFile(tmp_.Join(file),
                           fmt::format("apiVersion: v1\nkind: Config\n"
                                       "clusters:\n- name: ci\n  cluster:\n    server: https://{}{}\n"
                                       "    certificate-authority: {}\n"
                                       "users:\n- name: job\n  user:\n    token: \"ci:{}:{}\"\n"
                                       "contexts:\n- name: ci\n  context:\n    cluster: ci\n    user: job\n"
                                       "current-context: ci\n",
                                       front_.proxy_address, prefix, certs_.ca_file, agent_id, job_token));
  }

  std::vector<std::string> KubectlArgv(const std::vector<std::string>& args, const std::string& kubeconfig,
                                       const std::string& request_timeout) const {
    std::vector<std::string> argv = {"kubectl", "--kubeconfig", tmp_.Join(kubeconfig), "--cache-dir",
                                     tmp_.Join("kube-cache"), "--request-timeout", request_timeout};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  ProgramResult Kubectl(const std::vector<std::string>& args, const std::string& kubeconfig = "kubeconfig",
                        const std::string& request_timeout = "60s") const {
    return testsupport::RunProgram(KubectlArgv(args, kubeconfig, request_timeout), "", KubectlEnv());
  }

  // kubectl reading the stand-in's held answer, with its output watched as it comes.
  struct HeldRequest {
    base::Mutex mu;
    base::CondVar got;
    std::string out ABSL_GUARDED_BY(mu);
    // Last: destroyed first, it waits for kubectl, which writes the fields above.
    std::future<ProgramResult> done;

    // Blocks until kubectl has written the first part of the answer (true), or `kTimeout` passed.
    bool WaitForFirstPart() {
      base::MutexLock lock(&mu);
      return got.WaitUntil(lock, std::chrono::steady_clock::now() + kTimeout,
                           [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return out.size() >= 1024; });
    }
    std::string Out() {
      base::MutexLock lock(&mu);
      return out;
    }
  };

  std::unique_ptr<HeldRequest> StartHeldRequest() const {
    auto held = std::make_unique<HeldRequest>();
    held->done = std::async(std::launch::async, [this, h = held.get()] {
      return testsupport::StreamProgram(
          KubectlArgv({"get", "--raw", "/k8s/hold"}, "kubeconfig", "60s"),
          [h](std::string_view piece) {
            base::MutexLock lock(&h->mu);
            h->out.append(piece);
            h->got.SignalAll();
          },
          KubectlEnv());
    });
    return held;
  }

  // A request to `front_`'s proxy with curl, which writes only the answer's status code.
  ProgramResult Curl(const std::string& path, const std::string& credentials) const {
    return testsupport::RunProgram({"curl", "--silent", "--show-error", "--max-time", "60", "--cacert", certs_.ca_file,
                                    "--header", "Authorization: Bearer " + credentials, "--write-out",
                                    "%{http_code}", "--output", "/dev/null",
                                    fmt::format("https://{}{}", front_.proxy_address, path)});
  }

  // The same request straight to the stand-in, for what the cluster itself answers.
  ProgramResult Direct(const std::string& path) const {
    return testsupport::RunProgram({"curl", "--silent", "--show-error", "--fail", "--max-time", "60",
                                    standin_.Url() + path});
  }

  std::string Logs() const { return "\n--- front:\n" + front_.Log() + "\n--- holder:\n" + holder_.Log(); }

  testsupport::TempDir tmp_;
  testsupport::TestCertificates certs_;
  testsupport::FakeVarnel varnel_{testsupport::kFakeVarnelSecret};
  std::unique_ptr<testsupport::RedisServer> redis_;
  testsupport::KubeApiStandIn standin_;
  testsupport::GrpcTestServer agent_;
  std::unique_ptr<testsupport::KubernetesApiAgentService> agent_service_;
  // Holds the agent's tunnels.
  Instance holder_;
  // Serves the job.
  Instance front_;
  std::unique_ptr<testsupport::TunnelAgent> tunnels_;
};

TEST_F(KubernetesApiThroughTwoInstancesTest, KubectlReachesTheClusterThroughTheOtherInstance) {
  // A raw path is taken from the server's root, prefix included.
  ProgramResult version = Kubectl({"get", "--raw", "/k8s/version"});
  ASSERT_EQ(version.status, 0) << version.err << Logs();
  ProgramResult direct_version = Direct("/version");
  ASSERT_EQ(direct_version.status, 0) << direct_version.err;
  EXPECT_EQ(nlohmann::json::parse(version.out, nullptr, false), nlohmann::json::parse(direct_version.out));

  // The list arrives whole, byte for byte.
  ProgramResult list = Kubectl({"get", "--raw", "/k8s/api/v1/namespaces/default/pods"});
  ASSERT_EQ(list.status, 0) << list.err << Logs();
  ProgramResult direct_list = Direct("/api/v1/namespaces/default/pods");
  ASSERT_EQ(direct_list.status, 0) << direct_list.err;
  EXPECT_GT(direct_list.out.size(), 100u * 1024);
  EXPECT_EQ(list.out, direct_list.out);

  ProgramResult pods = Kubectl({"get", "pods", "--namespace", "default"});
  ASSERT_EQ(pods.status, 0) << pods.err << Logs();
  std::vector<std::string> names;
  const nlohmann::json pod_list = nlohmann::json::parse(direct_list.out);
  for (const auto& item : pod_list["items"]) {
    names.push_back(item["metadata"]["name"]);
  }
  ASSERT_FALSE(names.empty());
  EXPECT_THAT(pods.out, HasSubstr(names.front()));
  EXPECT_THAT(pods.out, HasSubstr(names.back()));
  // The column headings and one line per pod.
  EXPECT_EQ(std::count(pods.out.begin(), pods.out.end(), '\n'), static_cast<long>(names.size()) + 1) << pods.out;

  ProgramResult created =
      Kubectl({"create", "configmap", "pipeline-settings", "--namespace", "ci", "--from-literal=stage=deploy"});
  ASSERT_EQ(created.status, 0) << created.err << Logs();
  EXPECT_THAT(created.out, HasSubstr("configmap/pipeline-settings created"));
  EXPECT_EQ(standin_.ConfigMap("ci", "pipeline-settings")["data"]["stage"], "deploy");
  // Created once: a second time the cluster's refusal comes back to the job.
  ProgramResult again =
      Kubectl({"create", "configmap", "pipeline-settings", "--namespace", "ci", "--from-literal=stage=deploy"});
  EXPECT_NE(again.status, 0);
  EXPECT_THAT(again.err, HasSubstr("configmaps \"pipeline-settings\" already exists"));

  // The cluster sees the job's requests without the job's credentials.
  const auto requests = standin_.Server().Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_FALSE(r.HasHeader("Authorization")) << r.target;

  // The routed calls are counted by the RPC metrics of the front's connections to the other instance, but
  // the in-flight gauge of client calls belongs to the storage connections alone.
  const std::string observability = ostreltest::LoggedAddress(front_.Log(), "Observability endpoint is up");
  ASSERT_FALSE(observability.empty()) << front_.Log();
  ProgramResult metrics =
      testsupport::RunProgram({"curl", "--silent", "--show-error", "--fail", "http://" + observability + "/metrics"});
  ASSERT_EQ(metrics.status, 0) << metrics.err;
  auto samples = testsupport::ParsePrometheusText(metrics.out);
  ASSERT_TRUE(samples) << samples.error().Text();
  bool routed_counted = false;
  for (const auto& [series, value] : *samples) {
    EXPECT_FALSE(series.starts_with("grpc_client_requests_in_flight{")) << series;
    if (series.starts_with("grpc_client_started_total{") && series.find("KubernetesApi") != std::string::npos) {
      routed_counted = value > 0;
    }
  }
  EXPECT_TRUE(routed_counted) << metrics.out;
}

TEST_F(KubernetesApiThroughTwoInstancesTest, RefusedJobsNeverReachTheAgent) {
  struct Case {
    std::string name;
    std::string prefix;
    int64_t agent_id;
    std::string job_token;
    std::string kubectl_error;
    std::string status;
  };
  const Case cases[] = {
      {"wrong job token", "/k8s", kAgentId, "not-a-job-token", "You must be logged in to the server", "401"},
      {"agent not allowed for the job", "/k8s", kOtherAgentId, kJobToken, "Forbidden", "403"},
      {"path outside the prefix", "/k8sx", kAgentId, kJobToken, "BadRequest", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteKubeconfig("refused", c.prefix, c.agent_id, c.job_token);
    ProgramResult kubectl = Kubectl({"get", "--raw", c.prefix + "/version"}, "refused");
    EXPECT_NE(kubectl.status, 0) << kubectl.out;
    EXPECT_THAT(kubectl.err, HasSubstr(c.kubectl_error));
    ProgramResult curl = Curl(c.prefix + "/version", fmt::format("ci:{}:{}", c.agent_id, c.job_token));
    EXPECT_EQ(curl.out, c.status) << curl.err;
  }
  EXPECT_EQ(tunnels_->Served(), 0);
  EXPECT_TRUE(standin_.Server().Requests().empty());
}

// The job's answer is cut; the surviving instance goes on serving, through a tunnel the agent opens to it.
TEST_F(KubernetesApiThroughTwoInstancesTest, TheInstanceHoldingTheTunnelDiesMidRequest) {
  std::unique_ptr<HeldRequest> held = StartHeldRequest();
  ASSERT_TRUE(standin_.WaitForHeld(1, kTimeout)) << Logs();
  // The job has the head and the first part of the answer when the fault strikes.
  ASSERT_TRUE(held->WaitForFirstPart()) << Logs();
  holder_.killed = true;
  holder_.process->Signal(SIGKILL);
  ASSERT_TRUE(holder_.process->Wait(kTimeout).has_value());
  ProgramResult cut = held->done.get();
  EXPECT_NE(cut.status, 0);
  // Cut in the middle of the answer.
  EXPECT_TRUE(held->Out().starts_with(R"({"kind":"Held")")) << held->Out().substr(0, 100);
  EXPECT_FALSE(held->Out().ends_with("]}"));
  EXPECT_THAT(cut.err, HasSubstr("unexpected EOF"));

  // The front instance still answers on its own...
  EXPECT_EQ(Curl("/k8s/version", "ci:42:not-a-job-token").out, "401");
  // ...and routes past the dead instance's records, which stay in Redis until they expire.
  tunnels_ = Tunnels(front_.agent_address);
  ProgramResult version = Kubectl({"get", "--raw", "/k8s/version"});
  EXPECT_EQ(version.status, 0) << version.err << Logs();
  EXPECT_THAT(version.out, HasSubstr("gitVersion"));
}

TEST_F(KubernetesApiThroughTwoInstancesTest, TheAgentDropsItsTunnelMidRequest) {
  std::unique_ptr<HeldRequest> held = StartHeldRequest();
  ASSERT_TRUE(standin_.WaitForHeld(1, kTimeout)) << Logs();
  // The job has the head and the first part of the answer when the fault strikes.
  ASSERT_TRUE(held->WaitForFirstPart()) << Logs();
  // The agent goes away, its tunnels with it.
  tunnels_.reset();
  ProgramResult cut = held->done.get();
  EXPECT_NE(cut.status, 0);
  // Cut in the middle of the answer.
  EXPECT_TRUE(held->Out().starts_with(R"({"kind":"Held")")) << held->Out().substr(0, 100);
  EXPECT_FALSE(held->Out().ends_with("]}"));
  EXPECT_THAT(cut.err, HasSubstr("unexpected EOF"));

  // With no tunnel anywhere a request waits for the agent until the job gives up.
  ProgramResult waited = Kubectl({"get", "--raw", "/k8s/version"}, "kubeconfig", "3s");
  EXPECT_NE(waited.status, 0) << waited.out;
  EXPECT_THAT(waited.err, HasSubstr("exceeded"));

  tunnels_ = Tunnels(holder_.agent_address);
  ProgramResult version = Kubectl({"get", "--raw", "/k8s/version"});
  EXPECT_EQ(version.status, 0) << version.err << Logs();
  EXPECT_THAT(version.out, HasSubstr("gitVersion"));
}

TEST_F(KubernetesApiThroughTwoInstancesTest, RequestsWorkAgainOnceRedisIsBack) {
  ProgramResult before = Kubectl({"get", "--raw", "/k8s/version"});
  ASSERT_EQ(before.status, 0) << before.err << Logs();

  redis_->Stop();
  // No instance can look up the agent's tunnels: the job gets an error, not a call that never ends.
  ProgramResult down = Kubectl({"get", "--raw", "/k8s/version"}, "kubeconfig", "3s");
  EXPECT_NE(down.status, 0) << down.out;
  EXPECT_THAT(down.err, HasSubstr("exceeded"));

  ASSERT_TRUE(redis_->Restart()) << Logs();
  // The restarted Redis is empty: the holder writes its tunnels' records again on its next refresh, and
  // the front instance's router waits for them.
  ProgramResult after = Kubectl({"get", "--raw", "/k8s/version"});
  EXPECT_EQ(after.status, 0) << after.err << Logs();
  EXPECT_THAT(after.out, HasSubstr("gitVersion"));
}

}  // namespace
