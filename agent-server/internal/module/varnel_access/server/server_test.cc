#include "agent-server/internal/module/varnel_access/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/module/varnel_access/rpc/rpc.pb.h"
#include "base/io.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/status.h"
#include "tests/support/agent_facing_module.h"
#include "tests/support/fake_varnel.h"

namespace agent_server::module::varnel_access::server {
namespace {

using ::testing::HasSubstr;
using ::varnel::agent::grpctool::HttpRequest;
using ::varnel::agent::grpctool::HttpResponse;
using ::varnel::agent::varnel_access::rpc::HeaderExtra;

constexpr char kAgentToken[] = "agent-token-of-cluster-7";

struct Exchange {
  base::Result<void> status = base::Ok();
  std::vector<HttpResponse> responses;

  const HttpResponse::Header& Head() const { return responses.front().header(); }
  std::string Body() const {
    std::string body;
    for (const auto& r : responses) {
      if (r.has_data()) body += r.data().data();
    }
    return body;
  }
  // The echo of the fake web application.
  nlohmann::json Echo() const { return nlohmann::json::parse(Body()); }
};

HttpRequest Head(std::string method, std::string url_path, std::string module_name) {
  HttpRequest h;
  auto* r = h.mutable_header()->mutable_request();
  r->set_method(std::move(method));
  r->set_url_path(std::move(url_path));
  HeaderExtra extra;
  extra.set_module_name(std::move(module_name));
  h.mutable_header()->mutable_extra()->PackFrom(extra);
  return h;
}

HttpRequest Data(std::string bytes) {
  HttpRequest d;
  d.mutable_data()->set_data(std::move(bytes));
  return d;
}

HttpRequest Trailer() {
  HttpRequest t;
  t.mutable_trailer();
  return t;
}

// Values of `name` among the echoed headers, compared without regard to case.
std::vector<std::string> EchoedHeader(const nlohmann::json& echo, std::string name) {
  std::vector<std::string> values;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& pair : echo["headers"]) {
    if (lower(pair[0].get<std::string>()) == lower(name)) values.push_back(pair[1].get<std::string>());
  }
  return values;
}

class VarnelAccessTest : public testsupport::AgentFacingModuleTest {
 protected:
  VarnelAccessTest() {
    Factory factory;
    StartModule(factory);
  }

  // A context that carries the agent's token.
  static base::Context AgentContext(const base::Context& parent = base::Context::Background()) {
    return pillar::rpc::AppendToOutgoingMetadata(parent, "authorization", std::string("Bearer ") + kAgentToken);
  }

  // Sends `requests` (then half-closes) and reads every answer until the call ends, on a connection of its
  // own, within `ctx`.
  Exchange Do(const std::vector<HttpRequest>& requests, const base::Context& ctx = base::Context::Background()) {
    Exchange ex;
    auto stream = agent_server_->TcpConn().NewStream(AgentContext(ctx), kMakeRequestMethod);
    if (!stream) {
      ex.status = base::Fail(stream.error());
      return ex;
    }
    for (const auto& r : requests) {
      if (!stream->Send(r)) break;
    }
    (void)stream->CloseSend();
    for (;;) {
      HttpResponse resp;
      auto r = stream->Recv(resp);
      if (!r) {
        if (!base::Is(r.error(), base::kEof)) ex.status = base::Fail(r.error());
        break;
      }
      ex.responses.push_back(std::move(resp));
    }
    return ex;
  }

  static void ExpectUnavailable(const Exchange& ex) {
    ASSERT_FALSE(ex.status);
    EXPECT_EQ(pillar::rpc::StatusCodeOf(ex.status.error()), base::StatusCode::kUnavailable);
    EXPECT_EQ(pillar::rpc::StatusMessage(ex.status.error()), "unavailable");
  }

  // Answers on the envelopes' order: a header, data, a trailer; the answer's header says `status`.
  static void ExpectWellFormed(const Exchange& ex, int status) {
    ASSERT_TRUE(ex.status) << ex.status.error().Text();
    ASSERT_GE(ex.responses.size(), 2u);
    ASSERT_TRUE(ex.responses.front().has_header());
    EXPECT_EQ(ex.Head().response().status_code(), status);
    for (size_t i = 1; i + 1 < ex.responses.size(); ++i) {
      ASSERT_TRUE(ex.responses[i].has_data()) << i;
      EXPECT_LE(ex.responses[i].data().data().size(), 32768u);
    }
    EXPECT_TRUE(ex.responses.back().has_trailer());
  }

};

TEST_F(VarnelAccessTest, RelaysTheAgentsRequestWithItsTokenAndTheServersJwt) {
  EXPECT_EQ(module_->Name(), "varnel_access");
  EXPECT_TRUE(module_->Run(base::Context::Background()));
  HttpRequest head = Head("POST", "/graphql", "kubernetes_api");
  auto* req = head.mutable_header()->mutable_request();
  (*req->mutable_query())["a"].add_value("1");
  (*req->mutable_query())["a"].add_value("2");
  (*req->mutable_header())["Content-Type"].add_value("application/json");
  (*req->mutable_header())["X-Agent-Trace"].add_value("t-1");
  // The server's own headers win whatever case the agent wrote them in.
  (*req->mutable_header())["authorization"].add_value("Bearer someone-elses-token");
  (*req->mutable_header())["varnel-ostrel-api-request"].add_value("forged.jwt.token");
  (*req->mutable_header())["user-agent"].add_value("agent/16.3");
  Exchange ex = Do({head, Data("{\"query\":"), Data("\"{ projects }\"}"), Trailer()});
  ExpectWellFormed(ex, 200);
  EXPECT_EQ(ex.Head().response().status(), "200 OK");
  nlohmann::json echo = ex.Echo();
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["target"], "/api/v4/internal/kubernetes/modules/kubernetes_api/graphql?a=1&a=2");
  EXPECT_EQ(echo["body"], "{\"query\":\"{ projects }\"}");
  EXPECT_EQ(echo["chunked"], true);
  EXPECT_EQ(EchoedHeader(echo, "Authorization"), std::vector<std::string>{std::string("Bearer ") + kAgentToken});
  EXPECT_EQ(EchoedHeader(echo, "Varnel-Ostrel-Api-Request").size(), 1u);
  EXPECT_EQ(EchoedHeader(echo, "User-Agent"), std::vector<std::string>{"varnel-ostrel/v17.1.0/5e1f0a2"});
  EXPECT_EQ(EchoedHeader(echo, "Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(EchoedHeader(echo, "X-Agent-Trace"), std::vector<std::string>{"t-1"});
  EXPECT_EQ(varnel_.JwtFailures(), 0);
}

TEST_F(VarnelAccessTest, AnswersOfAnyStatusAndSizeReachTheAgentInChunks) {
  HttpRequest head = Head("GET", "/projects/7", "kubernetes_api");
  (*head.mutable_header()->mutable_request()->mutable_query())["status"].add_value("404");
  Exchange not_found = Do({head, Trailer()});
  ExpectWellFormed(not_found, 404);
  EXPECT_EQ(not_found.Head().response().status(), "404 Not Found");
  EXPECT_EQ(not_found.Echo()["target"], "/api/v4/internal/kubernetes/modules/kubernetes_api/projects/7?status=404");
  EXPECT_EQ(not_found.Echo()["body"], "");

  HttpRequest big = Head("GET", "/archive", "kubernetes_api");
  (*big.mutable_header()->mutable_request()->mutable_query())["answer_bytes"].add_value("100000");
  Exchange ex = Do({big, Trailer()});
  ExpectWellFormed(ex, 200);
  EXPECT_EQ(ex.Body(), testsupport::FakeVarnel::PatternBytes(100000));
  // 100,000 bytes need at least four envelopes of at most 32,768.
  EXPECT_GE(ex.responses.size(), 4u + 2u);
}

TEST_F(VarnelAccessTest, TheModuleNameStaysOneSegment) {
  struct Case {
    std::string module_name;
    std::string target;
  };
  const Case cases[] = {
      {"kubernetes_api", "/api/v4/internal/kubernetes/modules/kubernetes_api/x"},
      {"a-b_c.d~e", "/api/v4/internal/kubernetes/modules/a-b_c.d~e/x"},
      {"a b", "/api/v4/internal/kubernetes/modules/a%2520b/x"},
      {"...", "/api/v4/internal/kubernetes/modules/.../x"},
      {"%2e%2e", "/api/v4/internal/kubernetes/modules/%25252e%25252e/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module_name);
    Exchange ex = Do({Head("GET", "/x", c.module_name), Trailer()});
    ExpectWellFormed(ex, 200);
    EXPECT_EQ(ex.Echo()["target"], c.target);
  }
}

// The request carries the server's JWT: a module name that is not one segment would reach the web
// application's other internal endpoints, such as the agent lookup one level up.
TEST_F(VarnelAccessTest, ModuleNamesThatAreNotOneSegmentAreRefused) {
  for (const std::string name : {"", ".", "..", "a/b", "../agent_info", "/", "x/.."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(CheckModuleName(name));
    EXPECT_FALSE(ModuleRequestPath(name, "/agent_info"));
    Exchange ex = Do({Head("GET", "/agent_info", name), Trailer()});
    ASSERT_FALSE(ex.status);
    EXPECT_EQ(pillar::rpc::StatusCodeOf(ex.status.error()), base::StatusCode::kInvalidArgument);
    EXPECT_THAT(pillar::rpc::StatusMessage(ex.status.error()), HasSubstr("invalid module_name"));
  }
  EXPECT_TRUE(varnel_.Server().Requests().empty());
  EXPECT_EQ(ModuleRequestPath("kubernetes_api", "/").value(), "/api/v4/internal/kubernetes/modules/kubernetes_api/");
  EXPECT_EQ(ModuleRequestPath("a b", "/c/d").value(), "/api/v4/internal/kubernetes/modules/a%20b/c/d");
}

TEST_F(VarnelAccessTest, PathsThatLeaveTheModulesEndpointAreRefused) {
  const std::string refused[] = {
      "graphql", "x/../y", "/..", "/../../../user", "/a/./b", "/a/.", "/%2e%2e/admin", "/%2E%2e/admin",
      "/.%2e/admin", "/%2e/x", "/a/..%2fadmin", "/a%2f..%2fadmin", "/a/%2E",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(CheckUrlPath(path));
    Exchange ex = Do({Head("GET", path, "kubernetes_api"), Trailer()});
    ASSERT_FALSE(ex.status);
    EXPECT_EQ(pillar::rpc::StatusCodeOf(ex.status.error()), base::StatusCode::kInvalidArgument);
    EXPECT_THAT(pillar::rpc::StatusMessage(ex.status.error()), HasSubstr("invalid url_path"));
  }
  EXPECT_TRUE(varnel_.Server().Requests().empty());
  // Dots inside a segment are ordinary names.
  for (const std::string path : {"/", "/.well-known/x", "/a..b", "/a/b.", "/...", "/%2e%2e%2e", "/a%zz", "/50%"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(CheckUrlPath(path));
  }
  Exchange ok = Do({Head("GET", "/.well-known/x", "kubernetes_api"), Trailer()});
  ExpectWellFormed(ok, 200);
  EXPECT_EQ(ok.Echo()["target"], "/api/v4/internal/kubernetes/modules/kubernetes_api/.well-known/x");
  // The capture of failures holds no report of these user errors.
  EXPECT_TRUE(deps_.tracker.captured().empty());
}

TEST_F(VarnelAccessTest, BrokenRequestsEndUnavailableWithoutReachingTheWebApplication) {
  HttpRequest foreign = Head("GET", "/x", "kubernetes_api");
  ::varnel::agent::grpctool::HttpRequest other;
  foreign.mutable_header()->mutable_extra()->PackFrom(other);
  ExpectUnavailable(Do({foreign, Trailer()}));
  HttpRequest missing = Head("GET", "/x", "kubernetes_api");
  missing.mutable_header()->clear_extra();
  ExpectUnavailable(Do({missing, Trailer()}));
  EXPECT_TRUE(varnel_.Server().Requests().empty());
  ASSERT_EQ(deps_.tracker.captured().size(), 2u);
  EXPECT_THAT(deps_.tracker.captured()[0].text, HasSubstr("gRPC -> HTTP"));

  // Out of order: the stream ends without the trailer.
  ExpectUnavailable(Do({Head("POST", "/x", "kubernetes_api"), Data("partial")}));
  // Header then trailer: a request with an empty body.
  Exchange empty = Do({Head("POST", "/x", "kubernetes_api"), Trailer()});
  ExpectWellFormed(empty, 200);
  EXPECT_EQ(empty.Echo()["body"], "");
}

// Agents that stop reading their answers, or stop sending their request bodies, more of them than the agent
// server has handler threads: each costs only its own call, and an agent that behaves is answered at once.
TEST_F(VarnelAccessTest, AgentsThatStopReadingOrSendingCostOnlyTheirOwnCalls) {
  using namespace std::chrono_literals;
  // A large download: the answer streams until the agent server stops taking it.
  const std::string download = std::string(testsupport::FakeVarnel::kModulesPath) + "kubernetes_api/download";
  std::atomic<int> downloads{0};
  std::atomic<int> downloads_over{0};
  std::atomic<int64_t> downloaded{0};
  varnel_.Route(download, [&](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) {
    ++downloads;
    const std::string piece = testsupport::FakeVarnel::PatternBytes(16384);
    w.SetHeader("Content-Type", "application/octet-stream");
    while (!varnel_.Server().Stopping().Done() && w.Write(piece)) downloaded += static_cast<int64_t>(piece.size());
    ++downloads_over;
  });

  const size_t stalled_count = pillar::rpc::ServerOptions{}.max_handler_threads + 50;
  auto [stalled_ctx, cancel_stalled] = base::WithCancel(AgentContext());
  std::vector<pillar::rpc::ClientConn> conns;
  std::vector<pillar::rpc::ClientStream> stalled;
  for (size_t i = 0; i < stalled_count; ++i) {
    // Each agent on a connection of its own, whose receive window stays at its initial size (it does not
    // grow with the throughput it sees), so that a stalled agent takes what an agent's window holds.
    conns.push_back(pillar::rpc::Dial("127.0.0.1:" + std::to_string(agent_server_->port()),
                                      {.int_args = {{"grpc.http2.bdp_probe", 0}}}, {}));
    auto s = conns.back().NewStream(stalled_ctx, kMakeRequestMethod);
    ASSERT_TRUE(s) << s.error().Text();
    if (i % 2 == 0) {
      // Asks for the download and never reads it.
      ASSERT_TRUE(s->Send(Head("GET", "/download", "kubernetes_api")));
      ASSERT_TRUE(s->Send(Trailer()));
      ASSERT_TRUE(s->CloseSend());
    } else {
      // Starts an upload and never finishes it.
      ASSERT_TRUE(s->Send(Head("POST", "/upload", "kubernetes_api")));
      ASSERT_TRUE(s->Send(Data("the first part of the upload")));
    }
    stalled.push_back(std::move(*s));
  }
  // Until the downloads are under way (on a loaded machine some may take longer: the calls are stalled all
  // the same).
  const int download_count = static_cast<int>((stalled_count + 1) / 2);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       downloads.load() < download_count && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(downloads.load(), 0);
  // Until the downloads stop: each stalled agent has stopped taking its answer.
  for (int64_t before = -1; before != downloaded.load();) {
    before = downloaded.load();
    std::this_thread::sleep_for(300ms);
  }

  auto [good_ctx, cancel_good] = base::WithTimeout(base::Context::Background(), 5s);
  const auto start = std::chrono::steady_clock::now();
  Exchange good = Do({Head("GET", "/projects/7", "kubernetes_api"), Trailer()}, good_ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  ExpectWellFormed(good, 200);
  EXPECT_LT(took, 3s);
  if (good.status) {
    EXPECT_EQ(good.Echo()["target"], "/api/v4/internal/kubernetes/modules/kubernetes_api/projects/7");
  }

  // The stalled agents leave: their calls end, and so do the requests made for them.
  cancel_stalled();
  for (auto& s : stalled) {
    HttpResponse m;
    base::Result<void> r = base::Ok();
    while ((r = s.Recv(m))) {
    }
  }
  for (auto until = std::chrono::steady_clock::now() + 10s;
       downloads_over.load() < downloads.load() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(downloads_over.load(), downloads.load());
  auto stopped = std::async(std::launch::async, [this] { agent_server_->server().GracefulStop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "a call of a stalled agent outlived it";
}

}  // namespace
}  // namespace agent_server::module::varnel_access::server
