/*
 * Runs the Kubernetes API module end to end: curl plays the CI job, a fake web application judges
 * job tokens, and an in-process agent answers either from a fake cluster or from a handler that
 * misbehaves on purpose. A test first prepares jobs and the agent's handler, then starts the agent
 * and last the proxy, whose address is read from its log. Fetch() makes the requests, and the
 * outcome is judged by the answer, the log, the usage counter and the calls the fakes recorded.
 * The fixture's destructor cancels the shared context and waits for the module to end. Tests of
 * the factory and of the defaults work without a running proxy.
 */
#include "agent-server/internal/module/kubernetes_api/server/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "base/tasks.h"
#include "agent-server/internal/tool/tlstool/test_certs.h"
#include "internal/tool/grpctool/grpctool.pb.h"
#include "pillar/log/sinks.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/status.h"
#include "tests/support/fake_varnel.h"
#include "tests/support/gate.h"
#include "tests/support/grpc_server.h"
#include "tests/support/kube_api.h"
#include "tests/support/module_deps.h"

namespace agent_server::module::kubernetes_api::server {
namespace {

using ::testing::HasSubstr;
using ::varnel::agent::grpctool::HttpRequest;
using ::varnel::agent::grpctool::HttpResponse;
using namespace std::chrono_literals;

// The secret of the module dependencies' web application client.
constexpr char kVarnelSecret[] = "0123456789abcdef0123456789abcdef";
constexpr char kJobToken[] = "glcbt-64_4nYz1yBn2QXhx8sWmpFq";
// The fixture also uses 42 as the configuration project of agent 7, so a check that compared
// project ids instead of agent ids would let the wrong job through.
constexpr int64_t kAgentId = 42;
// Expected in the Server header of the proxy's own refusals and of relayed answers, unless the
// agent's answer brings a Server header itself.
constexpr char kServerName[] = "varnel-ostrel/v17.1.0/5e1f0a2";

// Gives a whole header line as curl takes it. The value after "Bearer " has three parts parted by
// colons: the token type "ci", the agent id and the job token.
std::string Auth(int64_t agent_id = kAgentId, std::string token = kJobToken) {
  return fmt::format("Authorization: Bearer ci:{}:{}", agent_id, token);
}

// One exchange as curl saw it.
struct Fetched {
  // Judge this together with `status`: an answer cut off midway has an error here and still a
  // status of 200, while a request that got no answer leaves the status at 0.
  CURLcode curl = CURLE_OK;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Returns the first match without regard to case. A missing header and an empty one both give
  // "", which is how tests check that a header is absent.
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return "";
  }
  // With exceptions off, a body that is not JSON gives a discarded value, for which is_object() is
  // false, instead of throwing out of the parse.
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Empty fields leave curl's own behaviour in place: no body, the default certificate authorities,
// and a source address chosen by the system.
struct FetchOptions {
  std::string method = "GET";
  std::vector<std::string> headers;
  std::string body;
  std::string ca_file;
  // The client's own address ("127.0.0.2"), as another client host would connect from.
  std::string local_address;
};

// curl hands over a body in pieces, so they are appended. The returned count must equal the bytes
// given; a different one makes curl abort the transfer with a write error.
size_t WriteBody(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// curl calls this once per header line, the status line and the closing blank line included. Those
// two hold no colon and are passed over: "HTTP/1.1 200 OK" adds nothing, "Retry-After: 1" adds the
// pair ("Retry-After", "1").
size_t WriteHeader(char* p, size_t s, size_t n, void* ud) {
  std::string line(p, s * n);
  if (size_t colon = line.find(':'); colon != std::string::npos) {
    // The value still has the space after the colon and the line's CR LF; both go, so that tests
    // can compare values exactly.
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    // Repeated headers stay separate entries in the order they arrived.
    static_cast<std::vector<std::pair<std::string, std::string>>*>(ud)->emplace_back(line.substr(0, colon), value);
  }
  return s * n;
}

// Makes one blocking request on a handle of its own, so no connection or setting carries over from
// an earlier call. The callbacks write straight into `f`, which therefore has to stay in place
// until curl_easy_perform() returns.
Fetched Fetch(const std::string& url, const FetchOptions& o = {}) {
  Fetched f;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  // curl copies the strings but not the list, so the list is freed only after the transfer.
  for (const auto& h : o.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Changes just the method word of the request; a body is sent only through the POSTFIELDS
  // options below.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  // Keeps curl from folding "/./" and "/../", so the proxy sees the path just as the test wrote
  // it.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (!o.body.empty()) {
    // curl keeps this pointer without copying the data; `o` outlives the transfer, so it stays
    // valid. The explicit size keeps curl from measuring the body with strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body.size()));
  }
  if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  if (!o.local_address.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, o.local_address.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &f.headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &WriteHeader);
  f.curl = curl_easy_perform(c);
  // Read even when the transfer failed, since a cut-off answer has already delivered its status.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return f;
}

// Values of `name` among the stand-in's echoed headers, compared without regard to case.
std::vector<std::string> EchoedHeader(const nlohmann::json& echo, const std::string& name) {
  // The echo lists headers as [name, value] pairs rather than as an object, so repeated headers
  // survive and come back here in order.
  std::vector<std::string> values;
  for (const auto& pair : echo["headers"]) {
    if (strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) values.push_back(pair[1].get<std::string>());
  }
  return values;
}

// An agent whose answers break the protocol in the ways the URL path names.
void ServeMisbehavingAgent(pillar::rpc::Server& server) {
  // One handler covers all the broken answers: the path in the request's first message picks one,
  // so a test chooses it by its URL.
  server.Handle(kMakeRequestMethod, [](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    HttpRequest head;
    if (auto r = stream.Recv(head); !r) return r;
    const std::string path = head.header().request().url_path();
    auto send_head = [&](int status) {
      HttpResponse h;
      h.mutable_header()->mutable_response()->set_status_code(status);
      (*h.mutable_header()->mutable_response()->mutable_header())["Content-Type"].add_value("text/plain");
      return stream.Send(h);
    };
    HttpResponse data;
    // 100,000 bytes, so that a real part of the body is on its way before the answer breaks.
    data.mutable_data()->set_data(std::string(100000, 'x'));
    if (path == "/fail-before-header") {
      return base::Fail(pillar::rpc::NewStatusError(base::StatusCode::kUnavailable, "cluster unreachable"));
    }
    // 42 is no three-digit HTTP status. The call itself then ends without an error, so the proxy
    // has to object to the status and not to a failed call.
    if (path == "/bad-status") {
      (void)send_head(42);
      return base::Ok();
    }
    (void)send_head(200);
    (void)stream.Send(data);
    // By now the head with status 200 and the data have been sent, so the error can no longer turn
    // into another status for the job.
    if (path == "/fail-after-header") {
      return base::Fail(pillar::rpc::NewStatusError(base::StatusCode::kUnavailable, "cluster went away"));
    }
    // "/no-trailer": the stream ends after data without its trailer.
    return base::Ok();
  });
}

// The one newline, at the very end, marks the whole event for TakeUntilOneLine().
constexpr char kWatchEvent[] = R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"name":"a"}}})" "\n";

// An agent answering "/watch" like a watch: a head without a length, one small event, then nothing until
// the call ends; and "/sized" with a small body of declared length.
void ServeWatchingAgent(pillar::rpc::Server& server) {
  // Both answers share the head and the event; they differ in the declared length and in how long
  // the call stays open after the event.
  server.Handle(kMakeRequestMethod, [](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    HttpRequest head;
    if (auto r = stream.Recv(head); !r) return r;
    const bool sized = head.header().request().url_path() == "/sized";
    // Like an agent, the request is read to its end before the answer: an agent that ends the call while the
    // proxy still sends the request's end makes that send fail, and the job gets a cut-off answer.
    for (HttpRequest rest; stream.Recv(rest);) {
    }
    HttpResponse h;
    auto* resp = h.mutable_header()->mutable_response();
    resp->set_status_code(200);
    (*resp->mutable_header())["Content-Type"].add_value("application/json");
    // The length counts the event's newline too and equals the single data message below, so the
    // body ends exactly where the head says.
    if (sized) (*resp->mutable_header())["Content-Length"].add_value(std::to_string(strlen(kWatchEvent)));
    if (auto r = stream.Send(h); !r) return r;
    HttpResponse data;
    data.mutable_data()->set_data(kWatchEvent);
    if (auto r = stream.Send(data); !r) return r;
    // Waits twice as long as the client's 60 s timeout, so an event held back until the end of the
    // answer cannot arrive in time. The stream's context cuts the wait short once the call is
    // over.
    if (!sized) (void)base::Sleep(stream.Context(), 120s);
    HttpResponse trailer;
    // Calling the mutable accessor is enough to mark the trailer as present, though none of its
    // fields is set.
    trailer.mutable_trailer();
    return stream.Send(trailer);
  });
}

// Holds one proxy and its surroundings per test. Handlers go on agent_.server() before
// agent_.Start(), and the proxy starts after that; jobs may be added earlier, as the constructor
// does.
class KubernetesApiProxyTest : public ::testing::Test {
 protected:
  // The first job may use agents 7 and 42. The other may use only agent 7, whose configuration
  // project happens to have id 42: asking for agent 42 with that job's token must be refused.
  KubernetesApiProxyTest() : varnel_(kVarnelSecret), deps_(varnel_.Url()) {
    testsupport::FakeJob job{.id = 9001, .pipeline_id = 880, .project_id = 77};
    job.allowed_agents.push_back({.id = 7, .project_id = 42});
    job.allowed_agents.push_back({.id = kAgentId, .project_id = 77});
    varnel_.AddJob(kJobToken, job);
    testsupport::FakeJob other{.id = 9002, .pipeline_id = 881, .project_id = 78};
    other.allowed_agents.push_back({.id = 7, .project_id = kAgentId});
    varnel_.AddJob("job-token-of-another-project", other);
  }

  // Cancelling has to come before the wait: the module's Run() goes on until its context ends, and
  // get() would otherwise block for good. A test that never got as far as starting the module has
  // no valid future. Run() must also count a cancelled context as a normal end.
  ~KubernetesApiProxyTest() override {
    cancel_();
    if (run_.valid()) {
      EXPECT_TRUE(run_.get());
    }
  }

  // Starts the module with the `kubernetes_api` section as `cfg` sets it, calling agents on `agent`.
  void StartProxy(std::function<void(::varnel::agent::ostrelcfg::KubernetesApiCF&)> cfg,
                  pillar::rpc::ClientConn agent) {
    auto* section = deps_.configuration.mutable_agent()->mutable_kubernetes_api();
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    section->mutable_listen()->set_address("127.0.0.1:0");
    section->set_url_path_prefix("/k8s");
    // Runs after the settings above, so a test can override them, for instance clear the prefix.
    if (cfg) cfg(*section);
    auto config = deps_.ConfigFor(kModuleName, pillar::log::NewTestLogger(sink_));
    config.AgentConn = std::move(agent);
    // Records what the module announces instead of passing it on, so that a test can check the
    // service's name.
    config.RegisterAgentApi = [this](const google::protobuf::ServiceDescriptor* s) { registered_.push_back(s); };
    Factory factory;
    auto m = factory.New(config);
    ASSERT_TRUE(m) << m.error().Text();
    module_ = std::move(*m);
    // Run() gets a thread of its own, as the test goes on making requests meanwhile. The context
    // is copied into the lambda; cancel_ still ends it, since copies share their cancellation.
    run_ = std::async(std::launch::async, [this, ctx = ctx_] { return module_->Run(ctx); });
    // The listener picks its port at run time and logs it.
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      // Goes through the whole log again on every round, as the line may come at any time. Lines
      // that are not JSON objects are passed over.
      for (const std::string& line : sink_->Lines()) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("msg", "") == "Kubernetes API endpoint is up") {
          address_ = j.value("net_address", "");
          return;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    // Like ASSERT_TRUE above, this leaves only the helper and not the test that called it.
    FAIL() << "the endpoint did not come up: " << sink_->Text();
  }

  // The usual set-up: the agent in front of the stand-in.
  void StartWithStandIn(std::function<void(::varnel::agent::ostrelcfg::KubernetesApiCF&)> cfg = nullptr) {
    // The service goes on the server before it starts, and forwards what it receives to the fake
    // cluster's URL.
    agent_service_ = std::make_unique<testsupport::KubernetesApiAgentService>(agent_.server(), standin_.Url());
    agent_.Start();
    StartProxy(std::move(cfg), agent_.InProcessConn(ValidatingClient()));
  }

  // The connection of every proxy started here carries this interceptor, the well-behaved agent's
  // as well as the broken ones'.
  static pillar::rpc::ClientOptions ValidatingClient() {
    pillar::rpc::ClientOptions o;
    o.middleware = {tool::grpctool::StreamClientValidatingInterceptor()};
    return o;
  }

  // Plain HTTP only; the TLS test builds its URL from address_ itself.
  std::string Url(std::string_view path) const { return fmt::format("http://{}{}", address_, path); }
  // A counter that is not in the data reads as 0, so "never registered" and "never raised" look
  // alike here.
  int64_t RequestCount() const {
    auto data = deps_.usage.CloneUsageData();
    auto it = data.Counters.find(kRequestCountName);
    return it == data.Counters.end() ? 0 : it->second;
  }
  // Compares the whole `msg` field, not a part of it, and looks once without waiting: the line has
  // to be in the log by the time the test asks.
  bool Logged(std::string_view msg) const {
    for (const std::string& line : sink_->Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) return true;
    }
    return false;
  }

  // Declared before deps_, because members are initialised in this order and deps_ takes this
  // server's URL.
  testsupport::FakeVarnel varnel_;
  testsupport::ModuleDeps deps_;
  testsupport::KubeApiStandIn standin_;
  testsupport::GrpcTestServer agent_;
  std::unique_ptr<testsupport::KubernetesApiAgentService> agent_service_;
  std::shared_ptr<pillar::log::TestSink> sink_ = std::make_shared<pillar::log::TestSink>();
  std::vector<const google::protobuf::ServiceDescriptor*> registered_;
  // Declared before run_, so that it is destroyed after the future whose thread is using it.
  std::unique_ptr<modserver::Module> module_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::future<base::Result<void>> run_;
  std::string address_;

  // Gives each test a context that can be cancelled before any proxy starts; StartProxy() copies
  // ctx_, and the destructor calls cancel_.
  void SetUp() override {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
};

TEST_F(KubernetesApiProxyTest, RelaysRequestsToTheAgentAndStreamsAnswersBack) {
  StartWithStandIn();
  ASSERT_EQ(registered_.size(), 1u);
  EXPECT_EQ(registered_[0]->full_name(), kKubernetesApiService);

  Fetched version = Fetch(Url("/k8s/version"), {.headers = {Auth()}});
  ASSERT_EQ(version.curl, CURLE_OK);
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.Json()["gitVersion"], "v1.26.3");
  EXPECT_EQ(version.Header("Content-Type"), "application/json");
  EXPECT_EQ(version.Header("Server"), kServerName);
  // The agent id from the Authorization header reaches the connection as decimal text under the
  // routing key.
  EXPECT_EQ(agent_service_->LastMetadata().Get(kRoutingAgentIdMetadataKey), std::vector<std::string>{"42"});

  // Larger than 100 KB, in many frames.
  Fetched pods = Fetch(Url("/k8s/api/v1/namespaces/default/pods?limit=500"), {.headers = {Auth()}});
  EXPECT_EQ(pods.status, 200);
  EXPECT_GT(pods.body.size(), 100u * 1024);
  ASSERT_TRUE(pods.Json().is_object());
  EXPECT_EQ(pods.Json()["items"].size(), static_cast<size_t>(testsupport::KubeApiStandIn::kPodCount));
  // "/k8s" is cut off and the query string stays as it was.
  EXPECT_EQ(standin_.Server().Requests().back().target, "/api/v1/namespaces/default/pods?limit=500");

  // The cluster's own failure comes through as it is.
  Fetched missing = Fetch(Url("/k8s/api/v1/namespaces/default/widgets"), {.headers = {Auth()}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Json()["kind"], "Status");
  EXPECT_EQ(missing.Json()["reason"], "NotFound");
  EXPECT_EQ(missing.Header("Server"), kServerName);

  // A request body travels to the cluster.
  const std::string cm = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"settings"},"data":{"a":"1"}})";
  Fetched created = Fetch(Url("/k8s/api/v1/namespaces/ci/configmaps"),
                          {.method = "POST", .headers = {Auth(), "Content-Type: application/json"}, .body = cm});
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(standin_.ConfigMap("ci", "settings")["data"]["a"], "1");

  // version, pods, widgets and configmaps make four: the 404 counts as well, since the request was
  // passed on.
  EXPECT_EQ(RequestCount(), 4);
}

TEST_F(KubernetesApiProxyTest, StreamsALargeAnswerWhole) {
  StartWithStandIn();
  // 25,165,947 bytes: 24 MiB and an odd rest, so the last piece is not a round size.
  constexpr size_t kSize = 24 * 1024 * 1024 + 123;
  Fetched big = Fetch(Url(fmt::format("/k8s/bytes?n={}", kSize)), {.headers = {Auth()}});
  ASSERT_EQ(big.curl, CURLE_OK);
  EXPECT_EQ(big.status, 200);
  ASSERT_EQ(big.body.size(), kSize);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 64 KiB of data.
  EXPECT_TRUE(big.body.substr(0, 65536) == testsupport::KubeApiStandIn::PatternBytes(65536));
  // The last 123 bytes start at offset 25,165,824 and are compared with the start of the pattern.
  // This relies on the pattern starting anew at that offset.
  EXPECT_TRUE(big.body.substr(kSize - 123) == testsupport::KubeApiStandIn::PatternBytes(123));
}

TEST_F(KubernetesApiProxyTest, RelaysHeadersButNotHopByHopOnes) {
  StartWithStandIn();
  Fetched echo = Fetch(Url("/k8s/echo?watch=1&watch=2"),
                       {.headers = {Auth(), "Connection: X-Dropped-By-Connection, keep-alive",
                                    "X-Dropped-By-Connection: 1", "Keep-Alive: timeout=5",
                                    "Proxy-Authorization: Basic c2VjcmV0", "Proxy-Connection: keep-alive",
                                    "Te: trailers", "Trailer: X-Checksum", "Upgrade: websocket", "X-Multi: a",
                                    "X-Multi: b", "Accept: application/json", "Host: proxy.example.com"}});
  ASSERT_EQ(echo.status, 200) << echo.body;
  nlohmann::json j = echo.Json();
  // X-Dropped-By-Connection is an ordinary name that must go because the Connection header lists
  // it. Authorization must go too, or the job's token would travel on to the cluster.
  for (std::string name : {"Authorization", "Connection", "X-Dropped-By-Connection", "Keep-Alive",
                           "Proxy-Authorization", "Proxy-Connection", "Te", "Trailer", "Upgrade"}) {
    EXPECT_THAT(EchoedHeader(j, name), ::testing::IsEmpty()) << name;
  }
  // Repeated headers keep both values and their order, unlike a map with one value per name.
  EXPECT_THAT(EchoedHeader(j, "X-Multi"), ::testing::ElementsAre("a", "b"));
  EXPECT_THAT(EchoedHeader(j, "Accept"), ::testing::ElementsAre("application/json"));
  EXPECT_THAT(EchoedHeader(j, "Host"), ::testing::Not(::testing::Contains("proxy.example.com")));
  EXPECT_EQ(j["query"], "watch=1&watch=2");

  // The agent's Server header replaces ours.
  Fetched own = Fetch(Url("/k8s/echo?server=kube-apiserver"), {.headers = {Auth()}});
  EXPECT_EQ(own.Header("Server"), "kube-apiserver");
}

TEST_F(KubernetesApiProxyTest, RefusesBadAuthorizationHeaders) {
  StartWithStandIn();
  struct Case {
    std::vector<std::string> headers;
    std::string body;
  };
  // Each entry fails one step of reading the header: none, two of them, a scheme in the wrong
  // case, a value of one or two parts instead of three, an empty third part, an unknown type.
  // Unlike the later checks, these refusals explain themselves in the body.
  const std::vector<Case> cases = {
      {{}, "Authorization header: expecting token\n"},
      {{Auth(), Auth()}, "Authorization header: expecting a single header, got 2\n"},
      {{"Authorization: bearer ci:42:t"}, "Authorization header: expecting Bearer token\n"},
      {{"Authorization: Bearer ci"}, "Authorization header: invalid value\n"},
      {{"Authorization: Bearer ci:42"}, "Authorization header: invalid value\n"},
      {{"Authorization: Bearer ci:42:"}, "Authorization header: empty token\n"},
      {{"Authorization: Bearer pat:42:t"}, "Authorization header: unknown token type\n"},
  };
  for (const Case& c : cases) {
    Fetched f = Fetch(Url("/k8s/version"), {.headers = c.headers});
    EXPECT_EQ(f.status, 401) << c.body;
    EXPECT_EQ(f.body, c.body);
    EXPECT_EQ(f.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(f.Header("Server"), kServerName);
  }
  // No digits, digits followed by a letter, nothing at all, a number above the int64 maximum of
  // 9223372036854775807, and two signs.
  for (std::string id : {"abc", "4x", "", "99999999999999999999", "+-4"}) {
    Fetched f = Fetch(Url("/k8s/version"), {.headers = {"Authorization: Bearer ci:" + id + ":t"}});
    EXPECT_EQ(f.status, 401) << id;
    // Only the start is fixed; what follows depends on how the number failed to parse.
    EXPECT_THAT(f.body, ::testing::StartsWith("Authorization header: failed to parse: ")) << id;
  }
  EXPECT_TRUE(Logged("Unauthorized: header"));
  // A malformed header is refused before anything else happens: no call to the agent, no question
  // to the web application, nothing counted.
  EXPECT_EQ(agent_service_->Calls(), 0);
  EXPECT_EQ(varnel_.Requests("/api/v4/job/allowed_agents"), 0);
  EXPECT_EQ(RequestCount(), 0);
}

TEST_F(KubernetesApiProxyTest, TakesTheTokenWholeAndASignedAgentId) {
  testsupport::FakeJob job{.id = 1};
  job.allowed_agents.push_back({.id = kAgentId});
  varnel_.AddJob("a:b", job);
  StartWithStandIn();
  // The value splits at its first two colons only: "ci", "+42" and "a:b". The id is then read as a
  // number, so the routing key below holds "42" without the sign.
  Fetched f = Fetch(Url("/k8s/version"), {.headers = {"Authorization: Bearer ci:+42:a:b"}});
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(varnel_.Server().Requests().back().Header("Job-Token"), "a:b");
  EXPECT_EQ(agent_service_->LastMetadata().Get(kRoutingAgentIdMetadataKey), std::vector<std::string>{"42"});
}

TEST_F(KubernetesApiProxyTest, AsksTheWebApplicationWhichAgentsTheJobMayUse) {
  varnel_.SetJobStatus("revoked", 401);
  varnel_.SetJobStatus("blocked", 403);
  varnel_.SetJobStatus("broken", 500);
  StartWithStandIn();
  struct Case {
    std::string auth;
    long status;
    std::string log;
  };
  // A refusal of the token itself passes on the web application's 401 or 403, and its failure
  // gives 500. The last two entries have valid tokens and are refused because the agent is not
  // among those the job may use.
  const std::vector<Case> cases = {
      {Auth(kAgentId, "unknown-token"), 401, "Unauthorized: CI job token"},
      {Auth(kAgentId, "revoked"), 401, "Unauthorized: CI job token"},
      {Auth(kAgentId, "blocked"), 403, "Forbidden: CI job token"},
      {Auth(kAgentId, "broken"), 500, "Failed to get allowed agents for CI job token"},
      // 42 is only the configuration project of that job's agent.
      {Auth(kAgentId, "job-token-of-another-project"), 403, "Forbidden: agentId is not allowed"},
      {Auth(8), 403, "Forbidden: agentId is not allowed"},
  };
  for (const Case& c : cases) {
    Fetched f = Fetch(Url("/k8s/version"), {.headers = {c.auth}});
    EXPECT_EQ(f.status, c.status) << c.auth;
    // The job learns no more than the status; the reason goes to the log.
    EXPECT_EQ(f.body, "") << c.auth;
    EXPECT_EQ(f.Header("Server"), kServerName);
    EXPECT_TRUE(Logged(c.log)) << c.log;
  }
  // The last question asked, so it belongs to the entry for agent 8.
  const auto req = varnel_.Server().Requests().back();
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_FALSE(req.HasHeader("Varnel-Ostrel-Api-Request"));
  EXPECT_EQ(agent_service_->Calls(), 0);
  EXPECT_EQ(RequestCount(), 0);
  // A server error is reported; the other refusals are the job's business.
  EXPECT_EQ(deps_.tracker.captured().size(), 1u);
}

// Job checks share the web application's rate limit with agent lookups: a client repeating a refused token
// must not take it again and again.
TEST_F(KubernetesApiProxyTest, ARefusedJobTokenIsRefusedAgainWithoutAsking) {
  varnel_.SetJobStatus("blocked", 403);
  StartWithStandIn();
  constexpr char kAllowedAgents[] = "/api/v4/job/allowed_agents";
  // The two tokens alternate, so an answer remembered for one must not displace or stand in for
  // the other: one stays at 401, the other at 403.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fetch(Url("/k8s/version"), {.headers = {Auth(kAgentId, "made-up")}}).status, 401);
    EXPECT_EQ(Fetch(Url("/k8s/version"), {.headers = {Auth(kAgentId, "blocked")}}).status, 403);
  }
  // Six requests, two questions: the first round asks, the other two are answered from memory.
  EXPECT_EQ(varnel_.Requests(kAllowedAgents), 2);
  // Only that token: another one, and the job's own, are asked about each time.
  EXPECT_EQ(Fetch(Url("/k8s/version"), {.headers = {Auth(kAgentId, "made-up-too")}}).status, 401);
  EXPECT_EQ(Fetch(Url("/k8s/version"), {.headers = {Auth()}}).status, 200);
  EXPECT_EQ(Fetch(Url("/k8s/version"), {.headers = {Auth()}}).status, 200);
  // 2 so far, 1 for the new token and 2 for the good one. Permission is asked for anew each time,
  // so a job that loses it is not let in on an old answer.
  EXPECT_EQ(varnel_.Requests(kAllowedAgents), 5);
}

// Checks waiting for the web application are bounded per client address and in total; beyond, the client
// is told at once to come back.
TEST_F(KubernetesApiProxyTest, JobChecksInProgressAreBoundedPerAddressAndInTotal) {
  testsupport::Gate web_application;
  // Replaces the usual answer with one that waits at the gate, which keeps checks in progress for
  // as long as the test needs.
  varnel_.Route(
      "/api/v4/job/allowed_agents",
      [&](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) {
        web_application.Pass();
        w.SetStatus(401);
      },
      /*jwt=*/false);
  StartWithStandIn();
  // Futures from std::async wait for their task when destroyed; keeping them here is what lets
  // hold() return while its request is still open.
  std::vector<std::future<Fetched>> held;
  auto hold = [&](const std::string& from) {
    held.push_back(std::async(std::launch::async, [this, from] {
      return Fetch(Url("/k8s/version"), {.headers = {Auth(kAgentId, "token-from-" + from)}, .local_address = from});
    }));
  };
  // Runs on the test's own thread. While the gate is closed this returns promptly only if the
  // proxy refuses without asking the web application.
  auto now = [&](const std::string& from) {
    return Fetch(Url("/k8s/version"), {.headers = {Auth(kAgentId, "another-token")}, .local_address = from});
  };
  hold("127.0.0.1");
  hold("127.0.0.1");
  // Both checks must have arrived before the third request, or it could take one of the two places
  // itself.
  web_application.WaitRunning(2);
  Fetched same_address = now("127.0.0.1");
  EXPECT_EQ(same_address.status, 429);
  EXPECT_EQ(same_address.Header("Retry-After"), "1");
  EXPECT_EQ(same_address.Header("Server"), kServerName);
  EXPECT_EQ(same_address.body, "");
  hold("127.0.0.2");
  hold("127.0.0.2");
  hold("127.0.0.3");
  web_application.WaitRunning(5);
  EXPECT_EQ(now("127.0.0.4").status, 429);
  EXPECT_TRUE(Logged("Too many requests: CI job token checks in progress"));
  // Just the five held checks arrived; neither of the requests answered with 429 was passed on.
  EXPECT_EQ(varnel_.Requests("/api/v4/job/allowed_agents"), 5);

  web_application.Open();
  for (auto& f : held) EXPECT_EQ(f.get().status, 401);
  // The places are free again. This token was turned away with 429 before and now gets a real
  // answer, so being told to come back is not remembered as a refusal.
  EXPECT_EQ(now("127.0.0.1").status, 401);
  EXPECT_EQ(deps_.tracker.captured().size(), 0u);
}

TEST_F(KubernetesApiProxyTest, MatchesThePathPrefixOnASegmentBoundary) {
  StartWithStandIn();
  // `reaches` is the target the fake cluster must see; empty means that the request must not get
  // there.
  struct Case {
    std::string path;
    long status;
    std::string reaches;
  };
  // The prefix has to end at a slash or at the end of the path: "/k8s" matches and becomes "/",
  // "/k8sx" does not match. The two 404s come from the cluster, the 400s from the proxy. "%65" is
  // an encoded "e", so that path arrives decoded as "/echo".
  const std::vector<Case> cases = {
      {"/k8s/api/v1/namespaces/default/pods", 200, "/api/v1/namespaces/default/pods"},
      {"/k8s", 404, "/"},
      {"/k8s/", 404, "/"},
      {"/k8s/%65cho", 200, "/echo"},
      {"/k8sx", 400, ""},
      {"/k8sx/version", 400, ""},
      {"/api", 400, ""},
      {"/", 400, ""},
  };
  for (const Case& c : cases) {
    // The cluster's record grows over the whole loop, so each entry is judged by the difference.
    const size_t before = standin_.Server().Requests().size();
    Fetched f = Fetch(Url(c.path), {.headers = {Auth()}});
    EXPECT_EQ(f.status, c.status) << c.path;
    EXPECT_EQ(f.Header("Server").empty(), false);
    auto requests = standin_.Server().Requests();
    if (c.reaches.empty()) {
      EXPECT_EQ(requests.size(), before) << c.path;
      EXPECT_EQ(f.body, "");
    } else {
      ASSERT_EQ(requests.size(), before + 1) << c.path;
      EXPECT_EQ(requests.back().target, c.reaches) << c.path;
    }
  }
  EXPECT_TRUE(Logged("Bad request: URL does not start with expected prefix"));
  // The four paths with the prefix count, including the two the cluster answered with 404.
  EXPECT_EQ(RequestCount(), 4);
}

TEST_F(KubernetesApiProxyTest, AnEmptyPrefixPassesEveryPath) {
  // Undoes the "/k8s" that StartProxy() sets before it calls this function.
  StartWithStandIn([](auto& cfg) { cfg.clear_url_path_prefix(); });
  Fetched f = Fetch(Url("/version"), {.headers = {Auth()}});
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.Json()["major"], "1");
}

TEST_F(KubernetesApiProxyTest, BrokenAgentAnswers) {
  ServeMisbehavingAgent(agent_.server());
  agent_.Start();
  StartProxy(nullptr, agent_.InProcessConn(ValidatingClient()));

  // Before the header: a clean 502.
  for (std::string path : {"/fail-before-header", "/bad-status"}) {
    Fetched f = Fetch(Url("/k8s" + path), {.headers = {Auth()}});
    EXPECT_EQ(f.curl, CURLE_OK) << path;
    EXPECT_EQ(f.status, 502) << path;
    EXPECT_EQ(f.body, "") << path;
    EXPECT_EQ(f.Header("Server"), kServerName);
  }
  // After it: the job sees a cut-off answer, never a complete one.
  for (std::string path : {"/fail-after-header", "/no-trailer"}) {
    Fetched f = Fetch(Url("/k8s" + path), {.headers = {Auth()}});
    // The proxy has to break the transfer off; ending the body properly would make a partial
    // answer look whole. The status stays 200, as it had already been sent.
    EXPECT_NE(f.curl, CURLE_OK) << path;
    EXPECT_EQ(f.status, 200) << path;
  }
  EXPECT_TRUE(Logged("Proxy failed to read response body"));
  // Each of them passed the checks.
  EXPECT_EQ(RequestCount(), 4);
}

// Returning 0 for a piece that is not empty makes curl stop with CURLE_WRITE_ERROR, so for this
// callback that error is the sign of success.
size_t TakeUntilOneLine(char* p, size_t s, size_t n, void* ud) {
  auto* body = static_cast<std::string*>(ud);
  body->append(p, s * n);
  // Leaving once a whole event is in shows it arrived while the answer was still open.
  return body->find('\n') != std::string::npos ? 0 : s * n;
}

TEST_F(KubernetesApiProxyTest, SmallEventsOfAnOpenAnswerReachTheJobAtOnce) {
  ServeWatchingAgent(agent_.server());
  agent_.Start();
  StartProxy(nullptr, agent_.InProcessConn(ValidatingClient()));

  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set up by hand because Fetch() always collects the whole body, while this transfer has to stop
  // after the first event.
  CURL* c = curl_easy_init();
  const std::string url = Url("/k8s/api/v1/configmaps?watch=1");
  const std::string auth = Auth();
  curl_slist* list = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // Well short of the agent's wait: an event held back until the answer ends would miss it.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TakeUntilOneLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &WriteHeader);
  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  // A timeout would give another code, so this one proves that the event came while the agent was
  // still holding the answer open.
  EXPECT_EQ(code, CURLE_WRITE_ERROR) << curl_easy_strerror(code);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, kWatchEvent);

  // A small answer of declared length keeps its length.
  Fetched sized = Fetch(Url("/k8s/sized"), {.headers = {Auth()}});
  EXPECT_EQ(sized.curl, CURLE_OK);
  EXPECT_EQ(sized.body, kWatchEvent);
  EXPECT_EQ(sized.Header("Content-Length"), std::to_string(strlen(kWatchEvent)));
  // "" means that the header is absent: an answer with a known length is not switched to chunked
  // encoding.
  EXPECT_EQ(sized.Header("Transfer-Encoding"), "");
}

// The agent's server runs without a handler for the method, so the call fails before any head. The
// count is still 1: what counts is that the request passed the checks, not how the agent answers.
TEST_F(KubernetesApiProxyTest, AnAgentServiceNobodyServesGives502AndStillCounts) {
  agent_.Start();
  StartProxy(nullptr, agent_.InProcessConn(ValidatingClient()));
  Fetched f = Fetch(Url("/k8s/version"), {.headers = {Auth()}});
  EXPECT_EQ(f.status, 502);
  EXPECT_EQ(f.Header("Server"), kServerName);
  EXPECT_EQ(RequestCount(), 1);
}

// An agent that never answers "/stall" (counting such calls), streams "/big" in large pieces for as long as
// the job reads, and answers anything else at once.
void ServeStallingAgent(pillar::rpc::Server& server, std::atomic<int>& stalled) {
  // The count is raised by handlers that run at the same time and read by the test's thread, hence
  // the atomic.
  server.Handle(kMakeRequestMethod, [&stalled](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    HttpRequest head;
    if (auto r = stream.Recv(head); !r) return r;
    for (HttpRequest rest; stream.Recv(rest);) {
    }
    const std::string path = head.header().request().url_path();
    if (path == "/stall") {
      // Raised once the request has been read to its end, so the test knows that the proxy's job
      // check is over and the request is waiting for its answer.
      ++stalled;
      (void)base::Sleep(stream.Context(), 120s);
      return base::Ok();
    }
    HttpResponse h;
    h.mutable_header()->mutable_response()->set_status_code(200);
    if (auto r = stream.Send(h); !r) return r;
    HttpResponse data;
    // For "/big" the loop below sends this 1 MiB piece up to 64 times, 64 MiB in all, far more
    // than the client's small buffer takes in.
    data.mutable_data()->set_data(path == "/big" ? std::string(1 << 20, 'x') : std::string("ok"));
    for (int i = 0; i < (path == "/big" ? 64 : 1); ++i) {
      // A failed send ends the call, which is how the loop stops when the job goes away early.
      if (auto r = stream.Send(data); !r) return r;
    }
    HttpResponse trailer;
    trailer.mutable_trailer();
    return stream.Send(trailer);
  });
}

// A client that sends `request` to `address` ("host:port") and never reads; the connection stays open until
// it is destroyed.
class SilentClient {
 public:
  SilentClient(const std::string& address, const std::string& request) {
    const size_t colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The smallest receive buffer, so that a large answer soon waits for this client.
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The buffer is set before connecting because TCP tells the other side its receive window from
    // the handshake on.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    // The request is short enough for a single send to take it whole. MSG_NOSIGNAL turns a closed
    // connection into an error instead of a signal that would end the test program.
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  ~SilentClient() { ::close(fd_); }
  // The object owns its descriptor; a copy would close the same number a second time.
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;

 private:
  int fd_ = -1;
};

TEST_F(KubernetesApiProxyTest, StalledRequestsBeyondTheHandlerCapDoNotStopAGoodOne) {
  std::atomic<int> stalled{0};
  ServeStallingAgent(agent_.server(), stalled);
  agent_.Start();
  StartProxy(nullptr, agent_.InProcessConn(ValidatingClient()));
  // Written out by hand because SilentClient sends raw bytes; the blank line at the end completes
  // the request.
  auto request = [](std::string_view path) {
    return fmt::format("GET /k8s{} HTTP/1.1\r\nHost: k8s\r\n{}\r\n\r\n", path, Auth());
  };
  // More stalled requests than the HTTP server runs handlers at once (128), one at a time, as the job checks
  // per client address are bounded: requests whose agent never answers, and jobs that never read a large
  // answer.
  constexpr int kStalledByAgent = 133;
  // Together with the 133 above, 137 requests are open at once, 9 more than there are handlers.
  constexpr int kStalledByJob = 4;
  std::vector<std::unique_ptr<SilentClient>> clients;
  for (int i = 0; i < kStalledByAgent; ++i) {
    clients.push_back(std::make_unique<SilentClient>(address_, request("/stall")));
    // Waits until the agent holds request i before sending the next: after the first one, i = 0
    // and the loop ends once the count is 1. Without this, more than two job checks from one
    // address could overlap and be refused with 429. When the 2 s run out the loop moves on, and
    // the check below reports the shortfall.
    for (auto deadline = std::chrono::steady_clock::now() + 2s;
         stalled.load() <= i && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(stalled.load(), kStalledByAgent);
  for (int i = 0; i < kStalledByJob; ++i) {
    clients.push_back(std::make_unique<SilentClient>(address_, request("/big")));
    // The agent does not count "/big" calls, so a fixed pause spaces out their job checks.
    std::this_thread::sleep_for(100ms);
  }

  const auto start = std::chrono::steady_clock::now();
  // Fetched on another thread so that the wait can be limited to 10 s; curl's own timeout of 60 s
  // still bounds the fetch if that limit passes.
  auto good = std::async(std::launch::async, [&] { return Fetch(Url("/k8s/version"), {.headers = {Auth()}}); });
  ASSERT_EQ(good.wait_for(10s), std::future_status::ready) << "the good request got no answer";
  const Fetched f = good.get();
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The stalled requests end with their clients.
  clients.clear();
}

TEST_F(KubernetesApiProxyTest, ServesTls) {
  // Created before the proxy and kept until the test ends, so the files it names are there
  // whenever they are read.
  tool::tlstool::testing::TestCerts certs;
  StartWithStandIn([&certs](auto& cfg) {
    cfg.mutable_listen()->set_certificate_file(certs.cert_file());
    cfg.mutable_listen()->set_key_file(certs.key_file());
  });
  Fetched f = Fetch(fmt::format("https://{}/k8s/version", address_), {.headers = {Auth()}, .ca_file = certs.ca_file()});
  ASSERT_EQ(f.curl, CURLE_OK);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.Json()["gitVersion"], "v1.26.3");
  // The same port spoken to without TLS. curl may get no HTTP answer at all, in which case the
  // status is 0, so the test only demands that it is not 200.
  Fetched plain = Fetch(Url("/k8s/version"), {.headers = {Auth()}});
  EXPECT_NE(plain.status, 200);
}

TEST(KubernetesApiFactoryTest, WithoutTheSectionNothingHappens) {
  testsupport::ModuleDeps deps;
  int announced = 0;
  auto config = deps.ConfigFor(kModuleName, pillar::log::Logger::Nop());
  config.RegisterAgentApi = [&announced](const google::protobuf::ServiceDescriptor*) { ++announced; };
  Factory factory;
  auto m = factory.New(config);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Name(), kModuleName);
  // This context is never cancelled, so the call returns only because the module has nothing to
  // serve.
  EXPECT_TRUE((*m)->Run(base::Context::Background()));
  EXPECT_EQ(announced, 0);
  // A second registration of the name would stop the program: the module registered none.
  deps.usage.RegisterCounter(kRequestCountName).Inc();
  EXPECT_EQ(deps.usage.CloneUsageData().Counters.at(std::string(kRequestCountName)), 1);
}

TEST(KubernetesApiFactoryTest, CertificateAndKeyGoTogether) {
  tool::tlstool::testing::TestCerts certs;
  // `error` is the expected start of the message. The third entry pairs a certificate with the key
  // of another one, and what follows its colon is the detail of the failed loading.
  struct Case {
    std::string cert, key, error;
  };
  const std::vector<Case> cases = {
      {certs.cert_file(), "",
       fmt::format("both certificate_file ({}) and key_file () must be either set or not set", certs.cert_file())},
      {"", certs.key_file(),
       fmt::format("both certificate_file () and key_file ({}) must be either set or not set", certs.key_file())},
      {certs.cert_file(), certs.other_key_file(),
       fmt::format("loading certificate ({}) and key ({}) files: ", certs.cert_file(), certs.other_key_file())},
  };
  for (const Case& c : cases) {
    // Fresh dependencies for each entry, so no file name is left over from the one before.
    testsupport::ModuleDeps deps;
    auto* listen = deps.configuration.mutable_agent()->mutable_kubernetes_api()->mutable_listen();
    listen->set_certificate_file(c.cert);
    listen->set_key_file(c.key);
    Factory factory;
    auto m = factory.New(deps.ConfigFor(kModuleName, pillar::log::Logger::Nop()));
    // The mistake shows when the module is made, before anything listens.
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().Text(), ::testing::StartsWith(c.error));
  }
}

TEST(KubernetesApiDefaultsTest, FillsTheListenAddressOnlyWhenTheSectionIsThere) {
  ::varnel::agent::ostrelcfg::ConfigurationFile none;
  // The agent section appears, but the kubernetes_api section does not: its presence is what
  // switches the module on, so defaults must not create it.
  ApplyDefaults(none);
  EXPECT_TRUE(none.has_agent());
  EXPECT_FALSE(none.agent().has_kubernetes_api());

  ::varnel::agent::ostrelcfg::ConfigurationFile empty;
  // Calling the accessor alone creates the section with nothing in it.
  empty.mutable_agent()->mutable_kubernetes_api();
  ApplyDefaults(empty);
  EXPECT_EQ(empty.agent().kubernetes_api().listen().address(), kDefaultListenAddress);
  // The address is the one value filled in; network and prefix keep their protobuf defaults.
  EXPECT_EQ(empty.agent().kubernetes_api().listen().network(), 0);
  EXPECT_EQ(empty.agent().kubernetes_api().url_path_prefix(), "");

  ::varnel::agent::ostrelcfg::ConfigurationFile set;
  set.mutable_agent()->mutable_kubernetes_api()->mutable_listen()->set_address("127.0.0.1:9443");
  ApplyDefaults(set);
  // An address that was already set is left alone.
  EXPECT_EQ(set.agent().kubernetes_api().listen().address(), "127.0.0.1:9443");
}

}  // namespace
}  // namespace agent_server::module::kubernetes_api::server
