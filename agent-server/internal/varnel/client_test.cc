/*
 * Drives the client over real HTTP against in-process test servers and checks both what goes out
 * on the wire and how the answer comes back. Tests of the full exchange use FakeVarnel, which
 * holds the same secret and counts JWT failures; the others use a bare HttpServer, usually with a
 * canned answer, and read the recorded requests. A call passes its options to Do, which returns
 * the options' or the limiter's error before sending, and otherwise lets the response handler
 * decide whether the status and body count as success. Tests that need a slow server park its
 * handler on a promise, which must be fulfilled before the server is destroyed.
 */
#include "agent-server/internal/varnel/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "agent-server/internal/api/jwt.h"
#include "base/base64.h"
#include "tests/support/fake_varnel.h"
#include "tests/support/http_server.h"

namespace agent_server::varnel {
namespace {

using testsupport::FakeAgent;
using testsupport::FakeVarnel;
using testsupport::HttpRequest;
using testsupport::HttpResponseWriter;

// Shared by the fake, the clients and the verifier in the claims test, so a token signed on one
// side can be checked on the other.
const std::string kSecret = "0123456789abcdef0123456789abcdef";
constexpr char kAgentInfoPath[] = "/api/v4/internal/kubernetes/agent_info";

base::Url ParseUrl(const std::string& text) {
  auto url = base::Url::Parse(text);
  EXPECT_TRUE(url) << text;
  return *url;
}

// Options adjust the client's configuration. They may be the With... helpers or plain lambdas
// taking a ClientConfig&, which is how the tests replace the clock and the header timeout.
Client NewTestClient(const std::string& url, std::vector<ClientOption> options = {}) {
  return Client(ParseUrl(url), kSecret, std::move(options));
}

// The initial values stay in place for keys the body leaves out, so a body such as {"agent_id":5}
// is enough for the status tests.
struct AgentInfoResponse {
  int64_t agent_id = 0;
  std::string agent_name;
  TavrinInfo tavrin_info;
  TavrinRepository tavrin_repository;
};
// Found by nlohmann::json through argument-dependent lookup, so it must stay in the same namespace
// as the struct. The object check comes first because the lookups by key below make sense for an
// object alone.
void from_json(const nlohmann::json& j, AgentInfoResponse& r) {
  RequireObject(j);
  GetIfPresent(j, "agent_id", r.agent_id);
  GetIfPresent(j, "agent_name", r.agent_name);
  GetIfPresent(j, "tavrin_info", r.tavrin_info);
  GetIfPresent(j, "tavrin_repository", r.tavrin_repository);
}

// Answers every request with a fixed status, Content-Type and body.
testsupport::HttpHandler Answer(int status, std::string content_type, std::string body) {
  // Captures by copy, since the handler runs on behalf of the server after Answer has returned and
  // its parameters are gone.
  return [=](const HttpRequest&, HttpResponseWriter& w) {
    w.SetStatus(status);
    // An empty type leaves the header out altogether, which the "json no type" case depends on.
    if (!content_type.empty()) w.SetHeader("Content-Type", content_type);
    // Gives a redirect a real target, so a client that followed it would show up as a second
    // request.
    if (status == 302) w.SetHeader("Location", "/users/sign_in");
    if (!body.empty()) w.Write(body);
  };
}

TEST(ClientTest, AgentInfoThroughTheFakeWithTokenAndJwt) {
  FakeVarnel varnel(kSecret);
  varnel.AddAgent("agent-token-1", FakeAgent{.id = 17, .project_id = 42, .name = "prod-cluster"});
  Client client = NewTestClient(varnel.Url(), {WithUserAgent("varnel-ostrel/v1.2.3/abc123"),
                                               WithCorrelationClientName("varnel-ostrel")});
  AgentInfoResponse response;
  auto done = client.Do(base::Context::Background(),
                        {WithPath(kAgentInfoPath), WithAgentToken("agent-token-1"), WithJWT(true),
                         WithResponseHandler(JsonResponseHandler(&response))});
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(response.agent_id, 17);
  EXPECT_EQ(response.agent_name, "prod-cluster");
  // ToTavrinInfo turns the wire form into the api type; comparing whole structs also catches an
  // extra or lost feature flag.
  EXPECT_EQ(response.tavrin_info.ToTavrinInfo(),
            (api::TavrinInfo{.Address = "tcp://tavrin-1.internal:8075",
                             .Token = "tavrin-secret-token",
                             .Features = {{"tavrin-feature-use-bundle-uri", "true"}}}));
  ::tavrin::Repository repo = response.tavrin_repository.ToProtoRepository();
  EXPECT_EQ(repo.storage_name(), "default");
  EXPECT_EQ(repo.vn_repository(), "project-42");
  EXPECT_EQ(repo.vn_project_path(), "platform/cluster-agents");
  // A field the fake's answer does not fill has to stay empty in the proto and not pick up a
  // neighbour's value.
  EXPECT_TRUE(repo.git_object_directory().empty());

  auto requests = varnel.Server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, kAgentInfoPath);
  EXPECT_EQ(r.Header("Authorization"), "Bearer agent-token-1");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), "varnel-ostrel/v1.2.3/abc123");
  EXPECT_EQ(r.Header("X-Varnel-Client-Name"), "varnel-ostrel");
  // The fake checks the token with the shared secret, so zero failures means the client's JWT was
  // accepted and not merely present.
  EXPECT_EQ(varnel.JwtFailures(), 0);
}

TEST(ClientTest, SubPathOfTheBaseUrlIsKept) {
  FakeVarnel varnel(kSecret, "/varnel");
  varnel.AddAgent("t", FakeAgent{.id = 1, .project_id = 2, .name = "a"});
  // Joining must give the same target whether or not the base ends in a slash: "/varnel" and
  // "/varnel/" both lead to "/varnel/api/v4/...", without a doubled slash.
  for (const std::string& base : {varnel.Url(), varnel.Url() + "/"}) {
    SCOPED_TRACE(base);
    Client client = NewTestClient(base);
    AgentInfoResponse response;
    auto done = client.Do(base::Context::Background(), {WithPath(kAgentInfoPath), WithAgentToken("t"), WithJWT(true),
                                                        WithResponseHandler(JsonResponseHandler(&response))});
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(response.agent_id, 1);
  }
  // The fake counts under the path without its prefix, while the raw targets checked below still
  // carry it.
  EXPECT_EQ(varnel.Requests(kAgentInfoPath), 2);
  for (const HttpRequest& r : varnel.Server().Requests()) EXPECT_EQ(r.target, std::string("/varnel") + kAgentInfoPath);
}

TEST(ClientTest, JwtClaimsAndTheirFractions) {
  testsupport::HttpServer server;
  // The digit separator splits seconds from microseconds: this is 1700000000 s plus 123456 us. The
  // second time is 250 ms later, within the same second, so the two tokens can differ in their
  // time claims by the fraction alone.
  const auto t1 = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000'123456));
  std::vector<std::chrono::system_clock::time_point> times = {t1, t1 + std::chrono::microseconds(250000)};
  size_t next = 0;
  // The clock reads next by reference, so moving the index changes the time the client sees. Both
  // next and times must outlive the client.
  Client client = NewTestClient(server.Url(), {[&](ClientConfig& c) { c.Now = [&] { return times[next]; }; }});
  // Uses the outer next rather than a loop variable of its own, because the clock reads that one.
  // Afterwards next equals times.size(), so another signed call would index past the end.
  for (next = 0; next < times.size(); ++next) {
    ASSERT_TRUE(client.Do(base::Context::Background(), {WithJWT(true), WithResponseHandler(NoContentResponseHandler())}));
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // A JWT is header.payload.signature in base64url. For "aaa.bbb.ccc" first is 3 and second is 7,
  // so substr(4, 3) takes the payload "bbb".
  auto claims = [](const std::string& token) {
    const size_t first = token.find('.');
    const size_t second = token.find('.', first + 1);
    EXPECT_NE(second, std::string::npos);
    auto decoded = base::Base64UrlDecode(std::string_view(token).substr(first + 1, second - first - 1));
    EXPECT_TRUE(decoded);
    // The expectation above does not stop the lambda, so a failed decode falls back to an empty
    // object instead of making the parser throw.
    return nlohmann::json::parse(decoded.value_or("{}"));
  };
  nlohmann::json c1 = claims(requests[0].Header("Varnel-Ostrel-Api-Request"));
  nlohmann::json c2 = claims(requests[1].Header("Varnel-Ostrel-Api-Request"));
  EXPECT_EQ(c1["aud"], nlohmann::json::array({"varnel"}));
  EXPECT_EQ(c1["iss"], "varnel-ostrel");
  // The five are aud, iss, iat, nbf and exp; a claim added to the token must be added here too.
  EXPECT_EQ(c1.size(), 5u) << c1.dump();
  // Doubles near 1.7e9 are about 0.24 us apart and EXPECT_DOUBLE_EQ allows four such steps, so a
  // lost microsecond fraction still fails. nbf and exp lie 5 s to either side of iat.
  EXPECT_DOUBLE_EQ(c1["iat"].get<double>(), 1700000000.123456);
  EXPECT_DOUBLE_EQ(c1["nbf"].get<double>(), 1699999995.123456);
  EXPECT_DOUBLE_EQ(c1["exp"].get<double>(), 1700000005.123456);
  // 0.123456 + 0.25 = 0.373456; whole-second claims would fail here.
  EXPECT_DOUBLE_EQ(c2["iat"].get<double>(), 1700000000.373456);
  EXPECT_NE(requests[0].Header("Varnel-Ostrel-Api-Request"), requests[1].Header("Varnel-Ostrel-Api-Request"));

  // Valid from 5 s before to 5 s after its making, for a verifier that knows the secret.
  const std::string token = requests[0].Header("Varnel-Ostrel-Api-Request");
  // Moves the verifier's clock and not the token: the token was made at t1, and the verifier
  // believes it is t1 + offset. At +6 s it is past exp, at -6 s it is before nbf.
  auto verify_at = [&](std::chrono::microseconds offset) {
    return api::JWTAuther(kSecret, "varnel", "varnel-ostrel", [&] { return t1 + offset; }).Verify(token).has_value();
  };
  EXPECT_TRUE(verify_at(std::chrono::seconds(-4)));
  EXPECT_TRUE(verify_at(std::chrono::seconds(4)));
  EXPECT_FALSE(verify_at(std::chrono::seconds(6)));
  EXPECT_FALSE(verify_at(std::chrono::seconds(-6)));
  // The clock stands at t1, inside the window, so the secret is the one thing left that can cause
  // the refusal.
  EXPECT_FALSE(api::JWTAuther("another secret 0123456789abcdef0", "varnel", "varnel-ostrel", [&] { return t1; })
                   .Verify(token)
                   .has_value());
}

TEST(ClientTest, WithoutJwtFlagNoTokenIsSent) {
  testsupport::HttpServer server(Answer(200, "application/json", R"({"allowed_agents":[]})"));
  Client client = NewTestClient(server.Url());
  nlohmann::json body;
  // This form of JsonResponseHandler hands the parsed document to a callback, whose Result can
  // fail the call.
  ASSERT_TRUE(client.Do(base::Context::Background(),
                        {WithPath("/api/v4/job/allowed_agents"), WithJobToken("job-token-5"),
                         WithResponseHandler(JsonResponseHandler([&](const nlohmann::json& j) -> base::Result<void> {
                           body = j;
                           return base::Ok();
                         }))}));
  EXPECT_EQ(body, nlohmann::json::parse(R"({"allowed_agents":[]})"));
  auto r = server.Requests().at(0);
  // The signed header depends on WithJWT(true), and a job token travels in Job-Token, leaving
  // Authorization unset.
  EXPECT_FALSE(r.HasHeader("Varnel-Ostrel-Api-Request"));
  EXPECT_FALSE(r.HasHeader("Authorization"));
  EXPECT_EQ(r.Header("Job-Token"), "job-token-5");
}

TEST(ClientTest, DefaultsAndMissingHandler) {
  testsupport::HttpServer server;
  Client client = NewTestClient(server.Url());
  // A call without a handler is refused up front, as nothing would decide its outcome or take the
  // body.
  auto missing = client.Do(base::Context::Background(), {WithPath("/x")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "missing response handler");
  // An option can itself fail. Its error comes back unwrapped, even though a valid handler follows
  // it in the list.
  auto failing = client.Do(base::Context::Background(),
                           {[](DoConfig&) -> base::Result<void> { return base::Fail("bad option"); },
                            WithResponseHandler(NoContentResponseHandler())});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "bad option");
  // Covers both calls above: neither got as far as the server.
  EXPECT_EQ(server.Requests().size(), 0u);

  // Nothing but the handler is given, so the checks that follow pin the defaults: GET, "/" and no
  // User-Agent of the client's own making.
  ASSERT_TRUE(client.Do(base::Context::Background(), {WithResponseHandler(NoContentResponseHandler())}));
  auto r = server.Requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/");
  EXPECT_FALSE(r.HasHeader("User-Agent"));
}

TEST(ClientTest, QueryHeadersAndBody) {
  testsupport::HttpServer server(Answer(204, "", ""));
  Client client = NewTestClient(server.Url());
  base::Values query;
  query.Add("id", "platform/cluster-agents");
  query.Add("a", "1");
  pillar::httpclient::Header extra;
  // Raw() is written to directly, so the key stays as spelt, and both values must arrive in order.
  extra.Raw()["x-custom"] = {"one", "two"};
  extra.Raw()["Accept"] = {"text/plain"};
  ASSERT_TRUE(client.Do(base::Context::Background(),
                        {WithMethod("POST"), WithPath("/api/v4/internal/kubernetes/usage_metrics"), WithQuery(query),
                         WithJsonRequestBody({{"counters", {{"gitops_sync_count", 3}}}}), WithHeader(extra),
                         WithResponseHandler(NoContentResponseHandler())}));
  auto r = server.Requests().at(0);
  EXPECT_EQ(r.method, "POST");
  // The query is encoded in key order and not in the order of the Add calls, so a precedes id, and
  // the slash inside the value becomes %2F.
  EXPECT_EQ(r.target, "/api/v4/internal/kubernetes/usage_metrics?a=1&id=platform%2Fcluster-agents");
  EXPECT_EQ(r.body, R"({"counters":{"gitops_sync_count":3}})");
  // Not set by the caller; it comes with the JSON body.
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.HeaderValues("x-custom"), (std::vector<std::string>{"one", "two"}));
  // The caller's header wins over the application/json that the agent info test sees by default.
  EXPECT_EQ(r.Header("Accept"), "text/plain");
}

TEST(ClientTest, StatusesAndHandlers) {
  // want_error is a prefix, and empty means the call succeeds. want_kind is -1 for success and for
  // failures that are not a ClientError, such as a wrong type or bad JSON.
  struct Case {
    std::string name;
    int status;
    std::string content_type;
    std::string body;
    bool json;  // else no-content
    std::string want_error;
    int want_kind = -1;
  };
  // The JSON handler takes 200 with a JSON type, ignoring case and parameters, and turns down even
  // 204. The no-content handler takes both 204 and 200, with a body of 20000 bytes or none. Any
  // other status here becomes a ClientError: 401 and 403 have kinds of their own, the rest are
  // ErrorKindOther.
  const Case cases[] = {
      {"json 200", 200, "application/json; charset=utf-8", R"({"agent_id":5})", true, ""},
      {"json upper case type", 200, "Application/JSON", R"({"agent_id":5})", true, ""},
      {"json html", 200, "text/html", "<html></html>", true, R"(unexpected Content-Type in response: "text/html")"},
      {"json no type", 200, "", R"({})", true, R"(unexpected Content-Type in response: "")"},
      {"json bad body", 200, "application/json", "{", true, "WithJsonResponseHandler: json.Unmarshal: "},
      {"json wrong type", 200, "application/json", R"({"agent_id":"five"})", true,
       "WithJsonResponseHandler: json.Unmarshal: "},
      {"json 204", 204, "", "", true, "error kind: 0; status: 204", ErrorKindOther},
      {"json 302", 302, "text/html", "moved", true, "error kind: 0; status: 302", ErrorKindOther},
      {"json 401", 401, "application/json", R"({"message":"401 Unauthorized"})", true, "error kind: 2; status: 401",
       ErrorKindUnauthorized},
      {"json 403", 403, "application/json", "{}", true, "error kind: 1; status: 403", ErrorKindForbidden},
      {"json 500", 500, "text/plain", "oops", true, "error kind: 0; status: 500", ErrorKindOther},
      {"no content 204", 204, "", "", false, ""},
      {"no content 200 with body", 200, "text/plain", std::string(20000, 'x'), false, ""},
      {"no content 302", 302, "", "", false, "error kind: 0; status: 302", ErrorKindOther},
      {"no content 403", 403, "", "", false, "error kind: 1; status: 403", ErrorKindForbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpServer server(Answer(c.status, c.content_type, c.body));
    Client client = NewTestClient(server.Url());
    AgentInfoResponse response;
    auto handler = c.json ? JsonResponseHandler(&response) : NoContentResponseHandler();
    auto done = client.Do(base::Context::Background(), {WithResponseHandler(handler)});
    if (c.want_error.empty()) {
      EXPECT_TRUE(done) << done.error().Text();
      if (c.json) {
        EXPECT_EQ(response.agent_id, 5);
      }
      continue;
    }
    ASSERT_FALSE(done);
    // Compared as a prefix because the JSON parser's own message follows "json.Unmarshal: ", and
    // its wording belongs to the library.
    EXPECT_TRUE(done.error().Text().starts_with(c.want_error)) << done.error().Text();
    const auto* client_error = done.error().As<ClientError>();
    if (c.want_kind >= 0) {
      ASSERT_NE(client_error, nullptr);
      EXPECT_EQ(client_error->Kind, c.want_kind);
      EXPECT_EQ(client_error->StatusCode, c.status);
      // Both predicates are checked for each ClientError, so a 500 must satisfy neither and a 403
      // must not pass for a 401.
      EXPECT_EQ(IsForbidden(done.error()), c.want_kind == ErrorKindForbidden);
      EXPECT_EQ(IsUnauthorized(done.error()), c.want_kind == ErrorKindUnauthorized);
    } else {
      EXPECT_EQ(client_error, nullptr);
    }
  }
}

TEST(ClientTest, NakedHandlerGetsARedirectUnfollowed) {
  testsupport::HttpServer server(Answer(302, "text/html", "<a href=\"/users/sign_in\">moved</a>"));
  Client client = NewTestClient(server.Url());
  // The handler moves the outcome out of Do: the slot stays empty until a response arrives, and
  // then holds its status, headers and body stream.
  std::optional<pillar::httpclient::Response> slot;
  ASSERT_TRUE(client.Do(base::Context::Background(),
                        {WithPath("/api/v4/internal/kubernetes/modules/varnel_access/projects"),
                         WithResponseHandler(NakedResponseHandler(&slot))}));
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->status_code, 302);
  EXPECT_EQ(slot->header.Get("Location"), "/users/sign_in");
  // The body is still readable after Do has returned, so reading and closing it falls to whoever
  // holds the slot.
  auto body = pillar::httpclient::ReadAll(base::Context::Background(), *slot->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "<a href=\"/users/sign_in\">moved</a>");
  slot->body->Close();
  // A second request would mean the client had gone after Location by itself.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(ClientTest, HeaderTimeout) {
  std::promise<void> release;
  // A shared_future can be waited on by any number of handler calls, and returns at once when the
  // promise is already fulfilled.
  std::shared_future<void> released = release.get_future().share();
  testsupport::HttpServer server([&](const HttpRequest&, HttpResponseWriter& w) {
    released.wait();
    w.SetStatus(204);
  });
  Client client = NewTestClient(server.Url(), {[](ClientConfig& c) {
                                  c.ResponseHeaderTimeout = std::chrono::milliseconds(200);
                                }});
  auto done = client.Do(base::Context::Background(), {WithResponseHandler(NoContentResponseHandler())});
  // Comes before the assertions because a failed ASSERT returns from the test; the server would
  // then be destroyed, ahead of the promise, with its handler still waiting.
  release.set_value();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "timeout awaiting response headers");
  // A timeout must stay distinct from a cancellation by the caller.
  EXPECT_FALSE(base::Is(done.error(), base::kCanceled));
}

TEST(ClientTest, SlowBodyAfterTheHeadIsNotCutByTheHeaderTimeout) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testsupport::HttpServer server([&](const HttpRequest&, HttpResponseWriter& w) {
    w.SetStatus(200);
    w.SetHeader("Content-Type", "application/json");
    // The head and half of the body go out before the wait, so the header limit of 1 s is met and
    // only the body is late.
    w.Write("{\"agent_id\":");
    released.wait();
    w.Write("8}");
  });
  Client client = NewTestClient(server.Url(), {[](ClientConfig& c) {
                                  c.ResponseHeaderTimeout = std::chrono::seconds(1);
                                }});
  AgentInfoResponse response;
  // The body's second half comes well after the head timeout would have fired.
  std::jthread releaser([&] {
    // The pause starts once the request is in. Its 1500 ms exceeds the 1 s limit, so a timer
    // covering the whole exchange would cut the body off.
    server.WaitForRequests(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    release.set_value();
  });
  auto done = client.Do(base::Context::Background(), {WithResponseHandler(JsonResponseHandler(&response))});
  ASSERT_TRUE(done) << done.error().Text();
  // The halves {"agent_id": and 8} parse only when joined.
  EXPECT_EQ(response.agent_id, 8);
}

TEST(ClientTest, CancelledContextGivesTheContextsOwnError) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testsupport::HttpServer slow([&](const HttpRequest&, HttpResponseWriter& w) {
    released.wait();
    w.SetStatus(204);
  });
  Client client = NewTestClient(slow.Url());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture gives the thread its own copy of cancel. The jthread joins on destruction,
  // before the context, server and promise declared above it go away.
  std::jthread canceller([&, cancel = cancel] {
    // Waiting for the request makes this a cancellation in flight; the parked handler cannot
    // answer first.
    slow.WaitForRequests(1);
    cancel();
  });
  auto done = client.Do(ctx, {WithResponseHandler(NoContentResponseHandler())});
  release.set_value();
  ASSERT_FALSE(done);
  // Asks for the very same error, not one that wraps it or has like text.
  EXPECT_TRUE(done.error().SameAs(base::kCanceled)) << done.error().Text();
}

TEST(ClientTest, RateLimiterRefusalEndsTheCallUnsent) {
  // Stands in for a limiter that gives up at once; Do must consult it before sending and pass its
  // error on unchanged.
  class Refuse : public tool::httpz::Limiter {
   public:
    base::Result<void> Wait(const base::Context&) override { return base::Fail("rate: Wait(n=1) would exceed context deadline"); }
  };
  testsupport::HttpServer server;
  Client client = NewTestClient(server.Url(), {WithRateLimiter(std::make_shared<Refuse>())});
  auto done = client.Do(base::Context::Background(), {WithResponseHandler(NoContentResponseHandler())});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "rate: Wait(n=1) would exceed context deadline");
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(ClientTest, ProxyFromTheEnvironment) {
  // The proxy sees the absolute URL of a host that does not need to exist.
  testsupport::HttpServer proxy(Answer(204, "", ""));
  // Set before the client is made and kept until Do returns, so it is in force throughout.
  ASSERT_EQ(setenv("http_proxy", proxy.Url().c_str(), 1), 0);
  // Either spelling of no_proxy in the surrounding environment could exempt the host and bypass
  // the proxy.
  ASSERT_EQ(unsetenv("no_proxy"), 0);
  ASSERT_EQ(unsetenv("NO_PROXY"), 0);
  Client client = NewTestClient("http://varnel.example.invalid/prefix");
  auto done = client.Do(base::Context::Background(), {WithPath("/api/v4/internal/kubernetes/usage_metrics"),
                                                      WithResponseHandler(NoContentResponseHandler())});
  // Cleared before the assertions, since an early return would leave later tests in this process
  // going through a dead proxy.
  unsetenv("http_proxy");
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A request to a proxy carries the absolute URL as its target: the host, then the base's
  // /prefix, then the call's path.
  EXPECT_EQ(proxy.Requests()[0].target, "http://varnel.example.invalid/prefix/api/v4/internal/kubernetes/usage_metrics");
}

}  // namespace
}  // namespace agent_server::varnel
