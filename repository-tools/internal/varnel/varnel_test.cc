/*
 * Runs the client against a local test server and checks both sides: what the caller gets and what
 * the server received. FakeVarnel refuses requests whose secret, headers or path are wrong, so a
 * successful typed call also proves that the request was well formed. The fixture writes the
 * secret file, catches the process-wide logger's output and builds clients. Some tests replace the
 * fake by a small lambda where a wrong or stalled answer is needed.
 */
#include "repository-tools/internal/varnel/varnel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "pillar/correlation/context.h"
#include "pillar/log/sinks.h"
#include "pillar/log/standard_logger.h"
#include "pillar/log/text_encoder.h"
#include "pillar/metrics/metrics.h"
#include "repository-tools/internal/version/version.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"

namespace repository_tools::varnel {
namespace {

using testsupport::HttpRequest;
using testsupport::HttpResponseWriter;

// The newline belongs to the secret: the fake compares the base64 of all 33 bytes, so a client
// that trimmed the file would get 401.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef\n";

// Status and header are set before the body is written. With an empty `content_type` the helper
// sets no such header.
void Json(HttpResponseWriter& w, int status, const nlohmann::json& body, std::string content_type = "application/json") {
  w.SetStatus(status);
  if (!content_type.empty()) w.SetHeader("Content-Type", content_type);
  w.Write(body.dump());
}

// The web application's internal API as the client sees it: checks the shared secret, the user agent and,
// when configured, basic authentication, under the given path root; answers the documented endpoints.
class FakeVarnel {
 public:
  struct Options {
    std::string root;  // "" or "/web"
    std::string user;
    std::string password;
  };

  explicit FakeVarnel(Options options) : options_(std::move(options)) {}

  // The checks run from secret to headers to basic authentication to path, and the first that
  // fails answers. Only then is the endpoint chosen by path and method together, so a GET to
  // /allowed ends in the last 404.
  void Handle(const HttpRequest& r, HttpResponseWriter& w) {
    const std::string prefix = options_.root + "/api/v4/internal";
    if (r.Header("Varnel-Shared-Secret") != base::Base64Encode(kSecret)) {
      return Json(w, 401, {{"message", "401 Unauthorized"}});
    }
    if (r.Header("User-Agent") != version::UserAgent() || r.Header("Content-Type") != "application/json") {
      return Json(w, 400, {{"message", "unexpected client headers"}});
    }
    if (!options_.user.empty() &&
        r.Header("Authorization") != "Basic " + base::Base64Encode(options_.user + ":" + options_.password)) {
      return Json(w, 401, {{"message", "basic authentication required"}});
    }
    // With no user configured even a stray Authorization header is an error, which
    // NoBasicAuthWithoutPassword relies on.
    if (options_.user.empty() && r.HasHeader("Authorization")) return Json(w, 400, {{"message", "unexpected basic auth"}});
    if (r.target.rfind(prefix, 0) != 0) return Json(w, 404, {{"message", "404 Not Found"}});
    std::string path = r.target.substr(prefix.size());
    if (path == "/check" && r.method == "GET") {
      return Json(w, 200, {{"api_version", "v4"}, {"varnel_version", "16.2.0"}, {"varnel_revision", "6f3e1a2"},
                           {"redis", true}});
    }
    if (path == "/allowed" && r.method == "POST") {
      nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
      bool ok = body.is_object() && body.value("username", "") != "blocked";
      // The charset parameter makes the client prove that it compares the media type without
      // parameters.
      return Json(w, 200, {{"status", ok}, {"message", ok ? "" : "You are not allowed to push code to this project."}},
                  "application/json; charset=utf-8");
    }
    if (path == "/pre_receive" && r.method == "POST") return Json(w, 200, {{"reference_counter_increased", true}});
    if (path == "/post_receive" && r.method == "POST") {
      return Json(w, 200, {{"reference_counter_decreased", true},
                           {"messages", {{{"message", "To create a merge request, visit: https://v/mr"}, {"type", "basic"}}}}});
    }
    return Json(w, 404, {{"message", "404 Not Found"}});
  }

  // The handler holds a bare pointer to this object, so the fake has to outlive the server; the
  // tests declare it first, and locals are destroyed in reverse order.
  testsupport::HttpHandler Handler() {
    return [this](const HttpRequest& r, HttpResponseWriter& w) { Handle(r, w); };
  }

 private:
  Options options_;
};

class VarnelClientTest : public testing::Test {
 protected:
  // The standard logger is shared by the whole process, so its encoder is kept for TearDown before
  // both parts are replaced.
  void SetUp() override {
    secret_file_ = dir_.Join(".varnel_shell_secret");
    testsupport::WriteFile(secret_file_, kSecret);
    log_ = std::make_shared<pillar::log::TestSink>();
    old_encoder_ = pillar::log::StandardLogger().GetEncoder();
    pillar::log::StandardLogger().SetOutput(log_);
    pillar::log::StandardLogger().SetEncoder(std::make_shared<pillar::log::TextEncoder>(pillar::log::TimeLayout::kNone));
  }
  // Without this, later tests in the process would go on logging into this fixture's sink.
  void TearDown() override {
    pillar::log::StandardLogger().SetOutput(pillar::log::FdSink::Stderr());
    pillar::log::StandardLogger().SetEncoder(old_encoder_);
  }

  tavrin::config::Varnel Config(std::string url) {
    tavrin::config::Varnel v;
    v.url = std::move(url);
    v.secret_file = secret_file_;
    return v;
  }

  // Gives null after recording a failure, so callers assert on the pointer before using it. The
  // streamed text is evaluated only when the expectation fails, so error() is not called on a
  // success.
  std::unique_ptr<HTTPClient> Client(const tavrin::config::Varnel& v, const tavrin::config::TLS& tls = {}) {
    base::Result<std::unique_ptr<HTTPClient>> c = NewHTTPClient(v, tls, {});
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  testsupport::TempDir dir_;
  std::string secret_file_;
  std::shared_ptr<pillar::log::TestSink> log_;
  std::shared_ptr<const pillar::log::Encoder> old_encoder_;
};

TEST_F(VarnelClientTest, CheckOverPlainHttpWithHeaders) {
  FakeVarnel fake({.user = "u", .password = "p"});
  testsupport::HttpServer server(fake.Handler());
  tavrin::config::Varnel v = Config(server.Url());
  v.http_settings.user = "u";
  v.http_settings.password = "p";
  auto client = Client(v);
  ASSERT_NE(client, nullptr);
  // The correlation ID is set in the context alone and must come out twice, as X-Request-ID and in
  // the log line.
  base::Context ctx = pillar::correlation::ContextWithCorrelation(base::Context::Background(), "cid-1");
  base::Result<CheckInfo> info = client->Check(ctx);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->version, "16.2.0");
  EXPECT_EQ(info->revision, "6f3e1a2");
  EXPECT_EQ(info->api_version, "v4");
  EXPECT_TRUE(info->redis_reachable);

  std::vector<HttpRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v4/internal/check");
  EXPECT_EQ(reqs[0].Header("X-Request-ID"), "cid-1");
  EXPECT_EQ(reqs[0].Header("Connection"), "close");
  std::string logged = log_->Text();
  // The fake answers chunked: no length to log.
  EXPECT_NE(logged.find("level=info msg=\"Finished HTTP request\" correlation_id=cid-1 duration_ms="), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("method=GET status=200 url=\"" + server.Url() + "/api/v4/internal/check\"\n"),
            std::string::npos)
      << logged;
}

TEST_F(VarnelClientTest, LoggedUrlHidesTheUserPart) {
  testsupport::HttpServer server([](const HttpRequest&, HttpResponseWriter& w) { Json(w, 500, {{"message", "boom"}}); });
  std::string url = server.Url();
  url.insert(std::string("http://").size(), "deploy:s3cret@");
  auto client = Client(Config(url));
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->Check(base::Context::Background()).has_value());
  std::string logged = log_->Text();
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("deploy"), std::string::npos) << logged;
  EXPECT_NE(logged.find("%5BFILTERED%5D@127.0.0.1"), std::string::npos) << logged;
}

// A user without a password sends no Authorization header at all; the fake would answer 400 to
// one.
TEST_F(VarnelClientTest, NoBasicAuthWithoutPassword) {
  FakeVarnel fake({});
  testsupport::HttpServer server(fake.Handler());
  tavrin::config::Varnel v = Config(server.Url());
  v.http_settings.user = "u";
  auto client = Client(v);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Check(base::Context::Background()).has_value());
}

TEST_F(VarnelClientTest, UnixSocketWithRelativeRoot) {
  // A root with slashes on both sides and one with none must both end up as "/web"; an empty root
  // adds nothing.
  for (std::string root : {"/web/", "web", ""}) {
    SCOPED_TRACE(root);
    std::string socket = dir_.Join("varnel.socket");
    FakeVarnel fake({.root = root.empty() ? "" : "/web"});
    testsupport::HttpServer server(fake.Handler(), {.unix_socket_path = socket});
    // The socket path travels percent-encoded in the URL.
    std::string escaped;
    // Only the slashes are escaped: "/tmp/a" becomes "%2Ftmp%2Fa", which NewHTTPClient unescapes
    // again.
    for (char c : socket) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
    tavrin::config::Varnel v = Config("http+unix://" + escaped);
    v.relative_url_root = root;
    auto client = Client(v);
    ASSERT_NE(client, nullptr);
    base::Result<CheckInfo> info = client->Check(base::Context::Background());
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_EQ(server.Requests().at(0).target, (root.empty() ? "" : "/web") + std::string("/api/v4/internal/check"));
  }
}

TEST_F(VarnelClientTest, HttpsWithCaFileCaPathClientCertAndSelfSigned) {
  testsupport::TempDir cert_dir;
  testsupport::TestCertificates certs = testsupport::MakeTestCertificates(cert_dir.Path());
  FakeVarnel fake({});
  // The server is given a CA for client certificates but does not insist on one: later blocks
  // connect without and succeed.
  testsupport::HttpServer server(fake.Handler(), {.tls_cert_pem = certs.server_cert_pem,
                                                  .tls_key_pem = certs.server_key_pem,
                                                  .client_ca_pem = certs.ca_pem});
  ASSERT_EQ(server.Url().rfind("https://", 0), 0u);

  {
    SCOPED_TRACE("ca file and client certificate");
    tavrin::config::Varnel v = Config(server.Url());
    v.http_settings.ca_file = certs.ca_file;
    auto client = Client(v, {certs.client_cert_file, certs.client_key_file});
    ASSERT_NE(client, nullptr);
    base::Result<CheckInfo> info = client->Check(base::Context::Background());
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_NE(server.Requests().back().client_cert_subject.find("CN=tavrin-client"), std::string::npos);
  }
  {
    SCOPED_TRACE("ca directory with a subdirectory and a file that is no certificate");
    testsupport::TempDir ca_dir;
    std::filesystem::copy_file(certs.ca_file, ca_dir.Join("ca.pem"));
    // The subdirectory and the README must be passed over instead of making the whole directory
    // fail.
    std::filesystem::create_directory(ca_dir.Join("sub"));
    testsupport::WriteFile(ca_dir.Join("README"), "not a certificate\n");
    tavrin::config::Varnel v = Config(server.Url());
    v.http_settings.ca_path = ca_dir.Path();
    auto client = Client(v);
    ASSERT_NE(client, nullptr);
    base::Result<CheckInfo> info = client->Check(base::Context::Background());
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_EQ(server.Requests().back().client_cert_subject, "");
  }
  {
    SCOPED_TRACE("self-signed switch");
    tavrin::config::Varnel v = Config(server.Url());
    v.http_settings.self_signed = true;
    auto client = Client(v);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->Check(base::Context::Background()).has_value());
  }
  {
    SCOPED_TRACE("untrusted server");
    // Neither a CA nor the switch is set: the test's own CA is unknown and the call fails. The
    // client is still built, since the server's certificate is first judged when a connection is
    // made.
    auto client = Client(Config(server.Url()));
    ASSERT_NE(client, nullptr);
    base::Result<CheckInfo> info = client->Check(base::Context::Background());
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().Text(), "HTTP GET to Varnel endpoint /check failed: Internal API unreachable");
    EXPECT_NE(log_->Text().find("level=error msg=\"Internal API unreachable\""), std::string::npos);
  }
  {
    SCOPED_TRACE("client key that does not load");
    tavrin::config::Varnel v = Config(server.Url());
    // A key that cannot be loaded fails while building, not at the first call.
    base::Result<std::unique_ptr<HTTPClient>> c = NewHTTPClient(v, {certs.client_cert_file, dir_.Join("missing.key")}, {});
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text().rfind("building new HTTP client for Varnel API: tls: load client key", 0), 0u)
        << c.error().Text();
  }
}

TEST_F(VarnelClientTest, BuildFailures) {
  const std::pair<std::string, std::string> kCases[] = {
      {"HTTP://127.0.0.1:1", "building new HTTP client for Varnel API: unknown Varnel URL prefix"},
      {"ftp://127.0.0.1:1", "building new HTTP client for Varnel API: unknown Varnel URL prefix"},
      {"http+unix://%zz", "invalid URL escape \"%zz\""},
  };
  for (const auto& [url, want] : kCases) {
    base::Result<std::unique_ptr<HTTPClient>> c = NewHTTPClient(Config(url), {}, {});
    ASSERT_FALSE(c.has_value()) << url;
    EXPECT_EQ(c.error().Text(), want);
  }
  // Nothing has to listen on port 1: the URL is accepted and building goes on to the secret file.
  tavrin::config::Varnel v = Config("http://127.0.0.1:1");
  v.secret_file = dir_.Join("missing");
  base::Result<std::unique_ptr<HTTPClient>> c = NewHTTPClient(v, {}, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text().rfind("reading secret file: open " + dir_.Join("missing"), 0), 0u) << c.error().Text();
}

TEST_F(VarnelClientTest, ErrorAnswers) {
  testsupport::HttpServer server([](const HttpRequest& r, HttpResponseWriter& w) {
    // The percent sign checks that the message reaches the caller as it is.
    if (r.target == "/api/v4/internal/gone") return Json(w, 404, {{"message", "100% gone"}});
    if (r.target == "/api/v4/internal/plain") {
      w.SetStatus(404);
      w.Write("Not Found");
      return;
    }
    // 204 passes the net client, so Allowed itself has to refuse it.
    if (r.target == "/api/v4/internal/allowed") return Json(w, 204, nullptr, "");
    if (r.target == "/api/v4/internal/check") return Json(w, 200, nullptr, "text/html");
    return Json(w, 500, {{"message", "boom"}});
  });
  auto client = Client(Config(server.Url()));
  ASSERT_NE(client, nullptr);
  base::Context ctx = base::Context::Background();
  EXPECT_EQ(client->NetClient().Get(ctx, "gone").error().Text(), "100% gone");
  // The body is not JSON, so there is no message to pass on and the general text with the status
  // is used.
  EXPECT_EQ(client->NetClient().Get(ctx, "/plain").error().Text(), "Internal API error (404)");
  EXPECT_NE(log_->Text().find("level=error msg=\"Internal API error\" correlation_id= duration_ms="), std::string::npos)
      << log_->Text();

  base::Result<AllowedResult> allowed = client->Allowed(ctx, {.vn_id = "user-1"});
  ASSERT_FALSE(allowed.has_value());
  EXPECT_EQ(allowed.error().Text(), "varnel api is not accessible: 204");

  // The server answers "null" as HTML: not an object.
  base::Result<CheckInfo> info = client->Check(ctx);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Text().rfind("failed to decode response from /check endpoint: ", 0), 0u) << info.error().Text();
  EXPECT_EQ(client->PreReceive(ctx, "project-1").error().Text(),
            "http post to varnel api /pre_receive endpoint: boom");

  // Check was called once and failed, so a count of exactly 1 shows that failures are timed too.
  bool observed_check = false;
  for (const auto& family : client->LatencyMetric()->Collect()) {
    for (const auto& m : family.metric) {
      if (!m.label.empty() && m.label[0].value == "check" && m.histogram.sample_count == 1) observed_check = true;
    }
  }
  EXPECT_TRUE(observed_check);
}

TEST_F(VarnelClientTest, TypedCalls) {
  FakeVarnel fake({});
  testsupport::HttpServer server(fake.Handler());
  auto client = Client(Config(server.Url()));
  ASSERT_NE(client, nullptr);
  base::Context ctx = base::Context::Background();

  AllowedParams params{.repo_path = "/srv/repos/it's.git",
                       .git_object_directory = "objects/incoming",
                       .vn_repository = "project-7",
                       .vn_id = "username-anything",
                       .vn_protocol = "ssh",
                       .changes = "0000 1111 refs/heads/main"};
  base::Result<AllowedResult> allowed = client->Allowed(ctx, params);
  ASSERT_TRUE(allowed.has_value()) << allowed.error().Text();
  EXPECT_TRUE(allowed->allowed);
  nlohmann::json sent = nlohmann::json::parse(server.Requests().back().body);
  EXPECT_EQ(sent["action"], "git-receive-pack");
  EXPECT_EQ(sent["project"], "/srv/repos/its.git");
  EXPECT_EQ(sent["username"], "anything");
  // The member is a string holding JSON; the alternates were not set and appear as null.
  EXPECT_EQ(sent["env"], R"({"GIT_OBJECT_DIRECTORY_RELATIVE":"objects/incoming","GIT_ALTERNATE_OBJECT_DIRECTORIES_RELATIVE":null})");

  params.vn_id = "username-blocked";
  allowed = client->Allowed(ctx, params);
  // A refusal is still a successful call: it has a value, with `allowed` false and a message.
  ASSERT_TRUE(allowed.has_value());
  EXPECT_FALSE(allowed->allowed);
  EXPECT_EQ(allowed->message, "You are not allowed to push code to this project.");

  size_t before = server.Requests().size();
  // A letter after the digits, an empty ID, a prefix with no digits and an unknown prefix.
  for (std::string bad : {"key-12a", "", "user-", "deploy-1"}) {
    params.vn_id = bad;
    base::Result<AllowedResult> r = client->Allowed(ctx, params);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "setting vn_id: vn_id='" + bad + "' is invalid");
  }
  // The count is unchanged: the invalid IDs were stopped before a request was made.
  EXPECT_EQ(server.Requests().size(), before);
  params.vn_id = "key-12";
  ASSERT_TRUE(client->Allowed(ctx, params).has_value());
  EXPECT_EQ(nlohmann::json::parse(server.Requests().back().body)["key_id"], "12");

  EXPECT_TRUE(client->PreReceive(ctx, "project-7").value());
  base::Result<PostReceiveResult> post = client->PostReceive(ctx, "project-7", "user-1", "changes", {});
  ASSERT_TRUE(post.has_value()) << post.error().Text();
  EXPECT_TRUE(post->reference_counter_decreased);
  EXPECT_EQ(post->messages, (std::vector<PostReceiveMessage>{{"To create a merge request, visit: https://v/mr", "basic"}}));
  EXPECT_TRUE(nlohmann::json::parse(server.Requests().back().body)["push_options"].is_null());
}

// The answer starts at once with status 200 and then stalls, so a limit that covered only the
// headers would not end the call.
TEST_F(VarnelClientTest, ReadTimeoutCoversTheBody) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The handler uses the three locals above by reference; they are declared before the server and
  // so destroyed after it.
  testsupport::HttpServer server([&](const HttpRequest&, HttpResponseWriter& w) {
    w.SetStatus(200);
    w.Write("{\"varnel_version\":");
    // The rest of the body never comes until the test is over.
    std::unique_lock lock(mu);
    // The 60 seconds bound the handler should the test not signal, and the predicate ends the wait
    // at once if `done` was set first.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
  });
  tavrin::config::Varnel v = Config(server.Url());
  v.http_settings.read_timeout = 1;
  auto client = Client(v);
  ASSERT_NE(client, nullptr);
  auto start = std::chrono::steady_clock::now();
  base::Result<CheckInfo> info = client->Check(base::Context::Background());
  auto elapsed = std::chrono::steady_clock::now() - start;
  {
    // Releases the handler before the assertions, which may return early and would otherwise leave
    // it waiting. Setting `done` under the lock keeps the handler from missing the notification
    // between its check and its wait.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Text().rfind("failed to decode response from /check endpoint: ", 0), 0u) << info.error().Text();
  // Well below the handler's 60 seconds: a cut-off body would also fail to decode once the handler
  // gave up, so only the time shows that the client's own limit ended the call.
  EXPECT_LT(elapsed, std::chrono::seconds(50));
}

// An already prefixed path is left alone, a missing leading slash is supplied and a query string
// is kept.
TEST(NormalizePathTest, AddsThePrefixOnce) {
  EXPECT_EQ(varnel_shell::client::NormalizePath("check"), "/api/v4/internal/check");
  EXPECT_EQ(varnel_shell::client::NormalizePath("/check"), "/api/v4/internal/check");
  EXPECT_EQ(varnel_shell::client::NormalizePath("/api/v4/internal/check"), "/api/v4/internal/check");
  EXPECT_EQ(varnel_shell::client::NormalizePath("/lfs?vn_repository=p&oid=1"), "/api/v4/internal/lfs?vn_repository=p&oid=1");
}

}  // namespace
}  // namespace repository_tools::varnel
