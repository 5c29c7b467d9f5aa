// The built `ostrel` with its modules against real peers: a real redis-server shared with another server
// instance (a tracker in this process), and the fake web application.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent-server/internal/api/jwt.h"
#include "agent-server/internal/module/agent_tracker/redis_tracker.h"
#include "internal/module/agent_tracker/rpc/rpc.pb.h"
#include "internal/module/varnel_access/rpc/rpc.pb.h"
#include "pillar/rpc/metadata.h"
#include "tests/support/fake_varnel.h"
#include "pillar/rpc/channel.h"
#include "base/io.h"
#include "pillar/rpc/status.h"
#include "tests/support/process.h"
#include "tests/support/run_program.h"
#include "tests/support/redis_server.h"
#include "tests/support/running_tracker.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using agent_server::module::agent_tracker::ConnectedAgentInfo;
using ::testing::UnorderedElementsAre;
using ::varnel::agent::agent_tracker::rpc::GetConnectedAgentsRequest;
using ::varnel::agent::agent_tracker::rpc::GetConnectedAgentsResponse;

// Generous: CI runs every test at once under sanitizers.
constexpr auto kTimeout = 60s;
// The web application's shared secret as the server reads it (base64) and as the web application holds it.
constexpr char kVarnelSecret[] = "MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV=\n";
// Has to stay the decoded form of kVarnelSecret: the fake web application is built with this one
// while ostrel reads the other from its file, so changing one alone makes the two sides disagree
// on the JWT key.
constexpr char kVarnelSecretBytes[] = "0123456789abcdef0123456789abcdef";
// Goes unchanged into the file ostrel reads and into the test's JwtCredentials, so unlike the web
// application's secret it has no second, encoded form.
constexpr char kApiSecret[] = "api-secret-shared-with-the-web-app";
// Shared by ostrel's configuration and OtherInstance. OtherInstance appends ":agent_tracker"
// itself, and both must end up on the same Redis keys or ostrel would not find the records
// registered here.
constexpr char kKeyPrefix[] = "ostrel-e2e";

// Takes the first log line whose msg is exactly `msg` and returns its net_address, or "" when
// there is none. The field must come after msg on the same line. `msg` is put into the pattern
// unescaped, so it must not hold regex characters.
std::string LoggedAddress(const std::string& log, const std::string& msg) {
  std::smatch m;
  // The quotes around msg keep "API endpoint is up" from matching "Ferrow API endpoint is up", and
  // [^\n]* keeps the match from taking the address of a later line.
  std::regex re("\"msg\":\"" + msg + "\"[^\n]*\"net_address\":\"([^\"]+)\"");
  return std::regex_search(log, m, re) ? m[1].str() : "";
}

// Equal arguments give equal records, so a test can unregister with a second Record(1, 3, 9)
// instead of keeping the first. Connection 1 gets the pod name "agent-1".
ConnectedAgentInfo Record(int64_t connection_id, int64_t agent_id, int64_t project_id) {
  ConnectedAgentInfo info;
  info.set_connection_id(connection_id);
  info.set_agent_id(agent_id);
  info.set_project_id(project_id);
  info.mutable_agent_meta()->set_version("v16.3.0");
  info.mutable_agent_meta()->set_pod_name("agent-" + std::to_string(connection_id));
  return info;
}

// Another server instance's agent tracker on the same Redis, with its `Run` task.
class OtherInstance : public testsupport::RunningTracker {
 public:
  // The ttl is left to the test: 300s keeps a record for longer than the test should need it, 2s
  // lets the test watch one expire.
  OtherInstance(pillar::redis::Client& client, std::chrono::nanoseconds ttl)
      : RunningTracker(agent_server::module::agent_tracker::NewRedisTracker(
            pillar::log::Logger::Nop(), client, std::string(kKeyPrefix) + ":agent_tracker", ttl, 240s, 600s)) {}
};

// SetUp brings up Redis and the secret files but not ostrel, because the web application's URL is
// known only once the test has made its fake. A test therefore calls StartOstrel before Query or
// Relay. The test's own fakes and trackers are destroyed before TearDown stops ostrel, so the
// server has to stop in good order with those peers already gone.
class OstrelModulesTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still run TearDown, which is why
  // TearDown accepts a null ostrel_.
  void SetUp() override {
    testsupport::WriteFile(tmp_.Join("varnel-secret"), kVarnelSecret);
    testsupport::WriteFile(tmp_.Join("api-secret"), kApiSecret);
    auto redis = testsupport::RedisServer::Start();
    ASSERT_TRUE(redis) << redis.error().Text();
    redis_ = std::move(*redis);
    pillar::redis::ClientOptions o;
    o.address = redis_->Address();
    client_ = std::make_unique<pillar::redis::Client>(o);
  }

  // extra_agent_config is spliced in right behind agent.listen, so it must be indented by two
  // spaces to stay under "agent:" and must end in a newline, or the "redis:" key would run into
  // it. The listeners ask for port 0, so their real addresses have to be read back from the log.
  void StartOstrel(const std::string& varnel_url, const std::string& extra_agent_config = "") {
    const std::string dir = tmp_.Path();
    std::string config = "varnel:\n  address: " + varnel_url + "\n  authentication_secret_file: " + dir +
                         "/varnel-secret\n"
                         "observability:\n  listen:\n    address: 127.0.0.1:0\n"
                         "agent:\n  listen:\n    address: 127.0.0.1:0\n" + extra_agent_config +
                         "redis:\n  key_prefix: " + kKeyPrefix + "\n  server:\n    address: " + redis_->Address() + "\n"
                         "api:\n  listen:\n    address: 127.0.0.1:0\n    authentication_secret_file: " + dir +
                         "/api-secret\n";
    testsupport::WriteFile(tmp_.Join("ostrel.yaml"), config);
    ostrel_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{OSTREL_PATH, "--configuration-file", tmp_.Join("ostrel.yaml")},
        std::vector<std::string>{}, dir);
    // The msg key and its quotes are part of the text because the bare words also occur in the
    // agent listener's line, "Ferrow API endpoint is up". Both lines must have arrived before the
    // addresses are taken from stderr below.
    ASSERT_TRUE(ostrel_->WaitForStderr("\"msg\":\"API endpoint is up\"", kTimeout)) << ostrel_->Stderr();
    ASSERT_TRUE(ostrel_->WaitForStderr("Ferrow API endpoint is up", kTimeout)) << ostrel_->Stderr();
    api_address_ = LoggedAddress(ostrel_->Stderr(), "API endpoint is up");
    agent_address_ = LoggedAddress(ostrel_->Stderr(), "Ferrow API endpoint is up");
    ASSERT_FALSE(api_address_.empty()) << ostrel_->Stderr();
  }

  void TearDown() override {
    if (ostrel_ == nullptr) return;
    ostrel_->Signal(SIGTERM);
    // Wait gives an empty optional when the process is still running at the timeout, so this
    // comparison fails on a hang as well as on a nonzero exit.
    EXPECT_EQ(ostrel_->Wait(kTimeout), std::optional<int>(0)) << ostrel_->Stderr();
  }

  // Dials anew for each query and signs with the API secret. The answer is reduced to connection
  // ids, which is enough to tell the records apart since the tests give each its own; a failed
  // call comes back as the error.
  base::Result<std::vector<int64_t>> Query(const GetConnectedAgentsRequest& req) {
    pillar::rpc::ClientOptions options;
    options.credentials.push_back(
        std::make_shared<agent_server::api::JwtCredentials>(kApiSecret, "varnel-ostrel", "varnel", true));
    pillar::rpc::ClientConn conn = pillar::rpc::Dial(api_address_, {}, std::move(options));
    GetConnectedAgentsResponse resp;
    auto r = conn.Invoke(base::Context::Background(), "/varnel.agent.agent_tracker.rpc.AgentTracker/GetConnectedAgents",
                         req, resp);
    if (!r) return base::Fail(r.error());
    std::vector<int64_t> ids;
    for (const auto& a : resp.agents()) ids.push_back(a.connection_id());
    return ids;
  }
  base::Result<std::vector<int64_t>> ByAgent(int64_t id) {
    GetConnectedAgentsRequest req;
    req.set_agent_id(id);
    return Query(req);
  }
  base::Result<std::vector<int64_t>> ByProject(int64_t id) {
    GetConnectedAgentsRequest req;
    req.set_project_id(id);
    return Query(req);
  }

  // Members are destroyed in reverse order: the ostrel process goes first, then the Redis client,
  // the Redis server and last the directory that holds their files.
  testsupport::TempDir tmp_;
  std::unique_ptr<testsupport::RedisServer> redis_;
  std::unique_ptr<pillar::redis::Client> client_;
  std::unique_ptr<testsupport::Process> ostrel_;
  std::string api_address_;
  std::string agent_address_;
};

TEST_F(OstrelModulesTest, AnswersWhichAgentsAreConnectedFromTheSharedRedis) {
  // This test needs no web application: the queries are answered from Redis, so the address just
  // has to be well formed.
  StartOstrel("http://127.0.0.1:9");
  OtherInstance other(*client_, 300s);
  // Two agents in one project: the project query must find both records and the agent query just
  // its own, which shows that the two lookups are kept apart.
  other.Register(Record(1, 3, 9));
  other.Register(Record(2, 4, 9));
  EXPECT_THAT(ByProject(9).value(), UnorderedElementsAre(1, 2));
  EXPECT_THAT(ByAgent(3).value(), UnorderedElementsAre(1));
  EXPECT_TRUE(ByAgent(5).value().empty());

  // Disconnected.
  other.Unregister(Record(1, 3, 9));
  EXPECT_THAT(ByProject(9).value(), UnorderedElementsAre(2));
  EXPECT_TRUE(ByAgent(3).value().empty());

  // An instance that died without unregistering: answered until its record expires.
  OtherInstance died(*client_, 2s);
  // Agent 6 and project 11 occur in no other record, so the lookups below can become empty only
  // through this one's expiry.
  died.Register(Record(8, 6, 11));
  died.Stop();
  EXPECT_THAT(ByAgent(6).value(), UnorderedElementsAre(8));
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  // Both lookups are polled because a record is found by agent and by project, and it has to
  // vanish from both. The deadline turns a record that never expires into a failure instead of an
  // endless loop.
  while (!ByAgent(6).value().empty() || !ByProject(11).value().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(50ms);
  }

  // Without a token of the API's audience the query is refused.
  pillar::rpc::ClientConn anonymous = pillar::rpc::Dial(api_address_, {}, {});
  GetConnectedAgentsRequest req;
  // Connection 2 is still registered under project 9, so the refusal comes from the missing token
  // and not from a lack of data.
  req.set_project_id(9);
  GetConnectedAgentsResponse resp;
  auto refused = anonymous.Invoke(base::Context::Background(),
                                  "/varnel.agent.agent_tracker.rpc.AgentTracker/GetConnectedAgents", req, resp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(pillar::rpc::StatusCodeOf(refused.error()), base::StatusCode::kUnauthenticated);
}

using ::varnel::agent::grpctool::HttpRequest;
using ::varnel::agent::grpctool::HttpResponse;

// One request of an agent through the relay; every envelope of the answer, or the call's error.
struct Relayed {
  // Stays Ok when the stream ends with EOF. Envelopes received before an error are kept, so a
  // failed call can still have responses.
  base::Result<void> status = base::Ok();
  std::vector<HttpResponse> responses;
  std::string Body() const {
    std::string body;
    for (const auto& r : responses) {
      if (r.has_data()) body += r.data().data();
    }
    return body;
  }
};

// Sends the whole request before reading anything: the head, one data envelope for each element of
// `body`, then an empty trailer. Two body pieces make four messages, an empty vector makes two.
Relayed Relay(const std::string& agent_address, const HttpRequest& head, const std::vector<std::string>& body) {
  Relayed out;
  // This is the agent's own credential, carried as call metadata. It is separate from any
  // "authorization" header inside the relayed HTTP request.
  base::Context ctx = pillar::rpc::AppendToOutgoingMetadata(base::Context::Background(), "authorization",
                                                            "Bearer agent-token-of-cluster-7");
  pillar::rpc::ClientConn conn = pillar::rpc::Dial(agent_address, {}, {});
  auto stream = conn.NewStream(ctx, "/varnel.agent.varnel_access.rpc.VarnelAccess/MakeRequest");
  if (!stream) {
    out.status = base::Fail(stream.error());
    return out;
  }
  std::vector<HttpRequest> requests = {head};
  for (const auto& b : body) requests.emplace_back().mutable_data()->set_data(b);
  requests.emplace_back().mutable_trailer();
  for (const auto& r : requests) {
    // A failed Send is not recorded, since the server may have ended the call early; the receive
    // loop below picks up the reason.
    if (!stream->Send(r)) break;
  }
  (void)stream->CloseSend();
  for (;;) {
    HttpResponse resp;
    auto r = stream->Recv(resp);
    if (!r) {
      // EOF is how a completed stream ends, so it leaves the status Ok; any other error becomes
      // the call's result.
      if (!base::Is(r.error(), base::kEof)) out.status = base::Fail(r.error());
      break;
    }
    out.responses.push_back(std::move(resp));
  }
  return out;
}

HttpRequest Head(std::string method, std::string url_path, std::string module_name = "kubernetes_api") {
  HttpRequest h;
  h.mutable_header()->mutable_request()->set_method(std::move(method));
  h.mutable_header()->mutable_request()->set_url_path(std::move(url_path));
  ::varnel::agent::varnel_access::rpc::HeaderExtra extra;
  extra.set_module_name(std::move(module_name));
  // The module name travels packed in the header's extra field, apart from the HTTP request, and
  // the server builds the target path from both.
  h.mutable_header()->mutable_extra()->PackFrom(extra);
  return h;
}

TEST_F(OstrelModulesTest, RelaysAgentsRequestsToTheWebApplication) {
  testsupport::FakeVarnel varnel(kVarnelSecretBytes);
  StartOstrel(varnel.Url());

  HttpRequest post = Head("POST", "/graphql");
  (*post.mutable_header()->mutable_request()->mutable_header())["Content-Type"].add_value("application/json");
  (*post.mutable_header()->mutable_request()->mutable_header())["authorization"].add_value("Bearer not-mine");
  (*post.mutable_header()->mutable_request()->mutable_query())["dry_run"].add_value("true");
  // The body is cut in the middle of the JSON on purpose: the web application must see the two
  // pieces joined in order as one body.
  Relayed echoed = Relay(agent_address_, post, {"{\"query\":", "\"{ projects }\"}"});
  ASSERT_TRUE(echoed.status) << echoed.status.error().Text() << ostrel_->Stderr();
  ASSERT_FALSE(echoed.responses.empty());
  EXPECT_EQ(echoed.responses.front().header().response().status_code(), 200);
  EXPECT_TRUE(echoed.responses.back().has_trailer());
  nlohmann::json echo = nlohmann::json::parse(echoed.Body());
  EXPECT_EQ(echo["method"], "POST");
  // The module name and the request's path are appended to the modules endpoint, and the query
  // follows: kubernetes_api, /graphql and dry_run=true give this target.
  EXPECT_EQ(echo["target"], "/api/v4/internal/kubernetes/modules/kubernetes_api/graphql?dry_run=true");
  EXPECT_EQ(echo["body"], "{\"query\":\"{ projects }\"}");
  std::vector<std::string> authorization, user_agent;
  for (const auto& pair : echo["headers"]) {
    std::string name = pair[0];
    // Header names are case-insensitive, so they are lowered before comparing. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "authorization") authorization.push_back(pair[1]);
    if (name == "user-agent") user_agent.push_back(pair[1]);
  }
  // Comparing the whole list proves two things: the "Bearer not-mine" header of the request was
  // dropped, and the token from the call's metadata was sent exactly once.
  EXPECT_EQ(authorization, std::vector<std::string>{"Bearer agent-token-of-cluster-7"});
  ASSERT_EQ(user_agent.size(), 1u);
  EXPECT_TRUE(user_agent[0].starts_with("varnel-ostrel/v")) << user_agent[0];
  EXPECT_EQ(varnel.JwtFailures(), 0);

  // A large answer comes back whole, in envelopes of at most 32,768 bytes.
  HttpRequest get = Head("GET", "/archive");
  (*get.mutable_header()->mutable_request()->mutable_query())["answer_bytes"].add_value("100000");
  Relayed big = Relay(agent_address_, get, {});
  ASSERT_TRUE(big.status) << big.status.error().Text();
  // 100,000 bytes need at least four data envelopes, as three full ones carry 98,304. Comparing
  // with the pattern catches lost or reordered pieces that a length check would miss.
  EXPECT_EQ(big.Body(), testsupport::FakeVarnel::PatternBytes(100000));
  for (const auto& r : big.responses) {
    if (r.has_data()) {
      EXPECT_LE(r.data().data().size(), 32768u);
    }
  }

  // A path that climbs out of the module's endpoint never reaches the web application.
  const size_t before = varnel.Server().Requests().size();
  // %2e is an encoded dot. Decoded and resolved, /../../agent_info would climb over kubernetes_api
  // and modules to /api/v4/internal/kubernetes/agent_info, so the check has to look at the decoded
  // path.
  Relayed refused = Relay(agent_address_, Head("GET", "/%2e%2e/%2e%2e/agent_info"), {});
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(pillar::rpc::StatusCodeOf(refused.status.error()), base::StatusCode::kInvalidArgument);
  EXPECT_EQ(varnel.Server().Requests().size(), before);
}

// The relayed request carries the server's JWT: an agent that names ".." as its module would reach the
// web application's agent lookup, which holds the storage service's address and token.
TEST_F(OstrelModulesTest, AgentsStayInsideTheirModulesEndpoint) {
  testsupport::FakeVarnel varnel(kVarnelSecretBytes);
  // Makes the agent known to the fake, so that a lookup that did get through would have something
  // to answer with.
  varnel.AddAgent("agent-token-of-cluster-7", {.id = 7, .project_id = 70, .name = "cluster-7"});
  StartOstrel(varnel.Url());

  // Placed before /agent_info, ".." would resolve to the agent lookup itself and "../.." to one
  // level above it, while "." and "" would drop the module's segment from the path.
  for (const std::string module_name : {"..", ".", "", "../.."}) {
    SCOPED_TRACE(module_name);
    Relayed refused = Relay(agent_address_, Head("GET", "/agent_info", module_name), {});
    ASSERT_FALSE(refused.status) << refused.Body();
    EXPECT_EQ(pillar::rpc::StatusCodeOf(refused.status.error()), base::StatusCode::kInvalidArgument);
  }
  EXPECT_EQ(varnel.Requests("/api/v4/internal/kubernetes/agent_info"), 0);

  // Its own module's endpoint it still reaches.
  Relayed echoed = Relay(agent_address_, Head("GET", "/agent_info", "kubernetes_api"), {});
  ASSERT_TRUE(echoed.status) << echoed.status.error().Text() << ostrel_->Stderr();
  EXPECT_EQ(nlohmann::json::parse(echoed.Body())["target"], "/api/v4/internal/kubernetes/modules/kubernetes_api/agent_info");
}

// Without a private API no router announces the agents' services, so a job that passes every check gets 502.
TEST_F(OstrelModulesTest, ServesTheKubernetesApiProxyToCiJobs) {
  testsupport::FakeVarnel varnel(kVarnelSecretBytes);
  testsupport::FakeJob job{.id = 5100, .pipeline_id = 610, .project_id = 77};
  job.allowed_agents.push_back({.id = 42, .project_id = 77});
  varnel.AddJob("job-token-1", job);
  // The indentation puts kubernetes_api under "agent:", next to its listen section.
  StartOstrel(varnel.Url(), "  kubernetes_api:\n    listen:\n      address: 127.0.0.1:0\n    url_path_prefix: /k8s\n");
  ASSERT_TRUE(ostrel_->WaitForStderr("Kubernetes API endpoint is up", kTimeout)) << ostrel_->Stderr();
  const std::string proxy = LoggedAddress(ostrel_->Stderr(), "Kubernetes API endpoint is up");
  ASSERT_FALSE(proxy.empty()) << ostrel_->Stderr();

  // Yields the status code and the Server header separated by a space, such as "502
  // varnel-ostrel/v...", so one string shows both the outcome and who answered.
  auto status_of = [&](const std::string& auth, const std::string& path) {
    testsupport::ProgramResult r = testsupport::RunProgram(
        {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %header{server}", "-H", "Authorization: " + auth,
         "http://" + proxy + path});
    return r.out;
  };
  // The token names the agent id and then the job token. Each later case spoils one part: an
  // unknown job token gives 401, agent 43, which the job is not allowed to use, gives 403.
  EXPECT_THAT(status_of("Bearer ci:42:job-token-1", "/k8s/version"), ::testing::MatchesRegex("502 varnel-ostrel/.*"));
  EXPECT_THAT(status_of("Bearer ci:42:wrong", "/k8s/version"), ::testing::StartsWith("401 "));
  EXPECT_THAT(status_of("Bearer ci:43:job-token-1", "/k8s/version"), ::testing::StartsWith("403 "));
  // /k8sx begins with the characters of the /k8s prefix but is a different path segment, so the
  // prefix must match whole segments.
  EXPECT_THAT(status_of("Bearer ci:42:job-token-1", "/k8sx/version"), ::testing::StartsWith("400 "));
}

}  // namespace
