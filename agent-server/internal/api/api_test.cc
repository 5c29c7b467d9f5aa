/*
 * Exercises agent metadata and the JWT pair, first as plain calls with an injected clock, then
 * through real gRPC servers in plain text and over TLS. The direct tests fix the time at
 * `kIssued`, so expiry limits and the token text are exact; the server tests pass no clock and use
 * the constructors' default. Error texts are compared in full, which ties each refusal to one
 * particular check. In the JWT server tests a log sink shows what the server recorded, apart from
 * what the caller received.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "agent-server/internal/api/agent_md.h"
#include "agent-server/internal/api/jwt.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "echotest/echo.pb.h"
#include "pillar/log/sinks.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/status.h"
#include "tests/support/grpc_server.h"

namespace agent_server::api {
namespace {

using namespace std::chrono_literals;
using echotest::EchoRequest;
using echotest::EchoResponse;

constexpr char kUnary[] = "/echotest.Echo/Unary";
constexpr char kSecret[] = "shared secret";
constexpr char kAud[] = "varnel-ostrel";

// 2023-11-14T22:13:20.123456789Z: the token counts whole microseconds.
const std::chrono::system_clock::time_point kIssued{std::chrono::nanoseconds(1700000000123456789)};

// A clock that stands still: each call gives `t`, so the limits can be tested to the microsecond
// without sleeping.
WallClock At(std::chrono::system_clock::time_point t) {
  return [t] { return t; };
}

// An empty list leaves the key out altogether, while `{""}` sets it to one empty value; the table
// below covers both, since the parser tests for them separately.
base::Context WithAuthorization(std::vector<std::string> values) {
  pillar::rpc::Metadata md;
  if (!values.empty()) md.Set("authorization", std::move(values));
  return pillar::rpc::WithIncomingMetadata(base::Context::Background(), md);
}

TEST(BearerTokenTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    // Optional, because an accepted token may itself be empty: "Bearer " wants "", which differs
    // from wanting a refusal.
    std::optional<std::string> want_token;
    std::string want_error;
  };
  const Case cases[] = {
      {"missing", {}, std::nullopt, "rpc error: code = Unauthenticated desc = Request unauthenticated with bearer"},
      {"empty", {""}, std::nullopt, "rpc error: code = Unauthenticated desc = Request unauthenticated with bearer"},
      {"scheme alone", {"Bearer"}, std::nullopt, "rpc error: code = Unauthenticated desc = Bad authorization string"},
      {"lower case", {"bearer tok"}, "tok", ""},
      {"upper case", {"BEARER tok"}, "tok", ""},
      {"mixed case keeps blanks of the token", {"bEaReR a b  c"}, "a b  c", ""},
      {"empty token", {"Bearer "}, "", ""},
      {"basic", {"Basic dXNlcjpwYXNz"}, std::nullopt,
       "rpc error: code = Unauthenticated desc = Request unauthenticated with bearer"},
      {"first value counts", {"Bearer first", "Bearer second"}, "first", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = AgentMDFromRawContext(WithAuthorization(c.values));
    if (c.want_token) {
      ASSERT_TRUE(md) << md.error().Text();
      EXPECT_EQ(md->token, *c.want_token);
    } else {
      ASSERT_FALSE(md);
      EXPECT_EQ(md.error().Text(), c.want_error);
      EXPECT_EQ(md.error().Code(), base::StatusCode::kUnauthenticated);
    }
  }
}

// The last check covers the lookup that tolerates absence; the token getter's stop on the same
// context has its own death test.
TEST(AgentMDTest, ContextRoundTrip) {
  base::Context ctx = InjectAgentMD(base::Context::Background(), AgentMD{.token = "t0k"});
  ASSERT_NE(AgentMDFromContext(ctx), nullptr);
  EXPECT_EQ(AgentTokenFromContext(ctx), "t0k");
  EXPECT_EQ(AgentMDFromContext(base::Context::Background()), nullptr);
}

// `EXPECT_DEATH` runs the statement in a child process, so the abort does not end the test run,
// and matches the child's stderr against a regular expression. That is why the star in the message
// is escaped.
TEST(AgentMDDeathTest, MissingAgentMDStopsTheProgram) {
  EXPECT_DEATH(AgentTokenFromContext(base::Context::Background()),
               "\\*api.AgentMD not attached to context. Make sure you are using interceptors");
}

// Runs the stream variant of the middleware in front of a unary handler. The handler would abort
// if the metadata were absent, so a normal answer also shows that the middleware ran first.
TEST(AgentMDTest, MiddlewareStoresTheTokenOrRefusesTheCall) {
  pillar::rpc::ServerOptions options;
  options.middleware = {StreamServerAgentMDInterceptor()};
  testsupport::GrpcTestServer server(std::move(options));
  server.server().HandleUnary<EchoRequest, EchoResponse>(
      kUnary, [](const base::Context& ctx, const EchoRequest&, EchoResponse& resp) -> base::Result<void> {
        // The brackets make an empty token visible: "Bearer " comes back as "[]", not as an empty
        // text that looks like an unset response.
        resp.set_text("[" + AgentTokenFromContext(ctx) + "]");
        return base::Ok();
      });
  server.Start();
  // Folds both outcomes into one string, the echoed text or the error text. `std::nullopt` sends
  // no authorization value at all.
  auto call = [&](std::optional<std::string> auth) {
    pillar::rpc::Metadata md;
    if (auth) md.Append("authorization", *auth);
    EchoResponse resp;
    auto r = server.TcpConn().Invoke(pillar::rpc::WithOutgoingMetadata(base::Context::Background(), md), kUnary,
                                     EchoRequest(), resp);
    return r ? resp.text() : r.error().Text();
  };
  EXPECT_EQ(call("Bearer agent-token"), "[agent-token]");
  EXPECT_EQ(call("Bearer "), "[]");
  EXPECT_EQ(call("Bearer"), "rpc error: code = Unauthenticated desc = Bad authorization string");
  EXPECT_EQ(call(std::nullopt), "rpc error: code = Unauthenticated desc = Request unauthenticated with bearer");
}

// Pins the token byte for byte, so member order, spacing and number format in the claims all
// count. From `kIssued` the signer derives iat 1700000000.123456, exp 1700000005.123456 and nbf
// 1699999995.123456; the last three digits of the nanoseconds are dropped.
TEST(JwtCredentialsTest, TokenLayoutMatchesAnIndependentSigner) {
  // Made with another HMAC and base64url implementation from the same header, claims and secret.
  constexpr char kWant[] =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJhdWQiOlsidmFybmVsLW9zdHJlbCJdLCJleHAiOjE3MDAwMDAwMDUuMTIzNDU2LCJpYXQiOjE3MDAwMDAwMDAuMTIzNDU2LCJpc3MiOiJ2"
      "YXJuZWwtb3N0cmVsIiwibmJmIjoxNjk5OTk5OTk1LjEyMzQ1Nn0."
      "xXHAZ9JNoiZrJih8YNPQS6JQ8dRqzkAeIyhuOhLMi-o";
  JwtCredentials creds(kSecret, kAud, kAud, /*insecure=*/true, At(kIssued));
  auto md = creds.GetRequestMetadata(base::Context::Background(), kUnary);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->Get("authorization"), (std::vector<std::string>{std::string("Bearer ") + kWant}));
}

TEST(JwtCredentialsTest, TransportSecurityQuestion) {
  EXPECT_FALSE(JwtCredentials(kSecret, kAud, "", /*insecure=*/true).RequireTransportSecurity());
  EXPECT_TRUE(JwtCredentials(kSecret, kAud, "", /*insecure=*/false).RequireTransportSecurity());
}

TEST(JWTAutherTest, RoundTripWithinFiveSecondsEitherWay) {
  // On a whole microsecond, so that "5 s later" is exactly the expiry the token states.
  const auto issued = std::chrono::time_point_cast<std::chrono::microseconds>(kIssued);
  // One token serves all cases; only the verifier's clock moves. Its window runs from
  // 1699999995.123456 to 1700000005.123456, and both ends belong to it because `Verify` refuses
  // only strictly outside.
  auto token = JwtCredentials(kSecret, kAud, kAud, true, At(issued)).NewToken();
  ASSERT_TRUE(token);
  struct Case {
    const char* name;
    std::string issuer;
    std::chrono::nanoseconds skew;
    bool ok;
  };
  const Case cases[] = {
      {"same issuer, same time", kAud, 0s, true},
      {"no issuer required", "", 0s, true},
      {"verifier 5 s behind", kAud, -5s, true},
      {"verifier 5 s ahead", kAud, 5s, true},
      {"just over 5 s later", kAud, 5s + 1us, false},
      {"just over 5 s earlier", kAud, -5s - 1us, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JWTAuther auther(kSecret, kAud, c.issuer, At(issued + c.skew));
    EXPECT_EQ(auther.Verify(*token).has_value(), c.ok);
  }
}

// Each refused token is checked for the exact reason. `Verify` stops at its first failure, so a
// case meant for a later check must pass the earlier ones: the claim cases, for example, are all
// signed correctly.
TEST(JWTAutherTest, Refusals) {
  const std::string kHeader = R"({"alg":"HS256","typ":"JWT"})";
  const std::string kGoodClaims = R"({"aud":["varnel-ostrel"],"exp":1700000005,"iss":"varnel-ostrel","nbf":1699999995})";
  // `SignJwt` uses HMAC-SHA256 whatever the header says. A token that names RS256 or none thus
  // still carries a matching HS256 signature, and its refusal can come only from the algorithm
  // check.
  auto sign = [](const std::string& header, const std::string& claims, const char* secret = kSecret) {
    auto t = SignJwt(header, claims, secret);
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  };
  std::string unsigned_none = sign(R"({"alg":"none","typ":"JWT"})", kGoodClaims);
  // Cuts the signature but keeps the last dot, so the token still has three segments, the third
  // one empty. Without that dot it would fail on the segment count and never reach the algorithm
  // check.
  unsigned_none.erase(unsigned_none.rfind('.') + 1);

  struct Case {
    const char* name;
    std::string token;
    std::string issuer;
    std::string want;  // the reason; empty when the token is accepted
  };
  // The clock stands at 1700000000.123456789. An exp of 1700000000.1 is therefore just past, and
  // an nbf of 1700000001 is still ahead, although its exp of 1700000009 is fine. Cases with an
  // empty issuer switch the issuer check off.
  const Case cases[] = {
      {"good", sign(kHeader, kGoodClaims), kAud, ""},
      {"audience as a plain string", sign(kHeader, R"({"aud":"varnel-ostrel","exp":1700000005})"), "", ""},
      {"audience among others", sign(kHeader, R"({"aud":["x","varnel-ostrel"],"exp":1700000005})"), "", ""},
      {"other secret", sign(kHeader, kGoodClaims, "another secret"), kAud, "token signature is invalid: signature is invalid"},
      {"alg none with a signature", sign(R"({"alg":"none","typ":"JWT"})", kGoodClaims), kAud,
       "token is unverifiable: unexpected signing method: none"},
      {"alg none unsigned", unsigned_none, kAud, "token is unverifiable: unexpected signing method: none"},
      {"alg RS256", sign(R"({"alg":"RS256","typ":"JWT"})", kGoodClaims), kAud,
       "token is unverifiable: unexpected signing method: RS256"},
      {"unknown alg", sign(R"({"alg":"XX1","typ":"JWT"})", kGoodClaims), kAud,
       "token is unverifiable: signing method XX1 is invalid"},
      {"expired", sign(kHeader, R"({"aud":["varnel-ostrel"],"exp":1700000000.1,"iss":"varnel-ostrel"})"), kAud,
       "token has invalid claims: token is expired"},
      {"not valid yet", sign(kHeader, R"({"aud":["varnel-ostrel"],"exp":1700000009,"nbf":1700000001,"iss":"varnel-ostrel"})"),
       kAud, "token has invalid claims: token is not valid yet"},
      {"missing issuer", sign(kHeader, R"({"aud":["varnel-ostrel"],"exp":1700000005})"), kAud,
       "token has invalid claims: token has invalid issuer"},
      {"missing issuer, none required", sign(kHeader, R"({"aud":["varnel-ostrel"],"exp":1700000005})"), "", ""},
      {"other issuer", sign(kHeader, R"({"aud":["varnel-ostrel"],"exp":1700000005,"iss":"x"})"), kAud,
       "token has invalid claims: token has invalid issuer"},
      {"missing audience", sign(kHeader, R"({"exp":1700000005,"iss":"varnel-ostrel"})"), kAud,
       "token has invalid claims: token is missing required claim: aud claim is required"},
      {"other audience", sign(kHeader, R"({"aud":["varnel-web"],"exp":1700000005,"iss":"varnel-ostrel"})"), kAud,
       "token has invalid claims: token has invalid audience"},
      {"missing expiry", sign(kHeader, R"({"aud":["varnel-ostrel"],"iss":"varnel-ostrel"})"), kAud,
       "token has invalid claims: token is missing required claim: exp claim is required"},
      {"expiry not a number", sign(kHeader, R"({"aud":["varnel-ostrel"],"exp":"soon","iss":"varnel-ostrel"})"), kAud,
       "token has invalid claims: invalid type for claim: exp is invalid"},
      {"two segments", "abc.def", kAud, "token contains an invalid number of segments"},
      {"garbage header", "!!!.e30.e30", kAud, "token is malformed: could not base64 decode header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JWTAuther auther(kSecret, kAud, c.issuer, At(kIssued));
    auto r = auther.Verify(c.token);
    // An empty `want` means acceptance, which works because each refusal carries a text.
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

// Runs client credentials and verifier against each other over a real connection. A test calls
// `StartServer` once with the verifier it wants, then `Call` with different credentials; `server_`
// is optional because its options depend on that verifier.
class JwtOverGrpcTest : public ::testing::Test {
 protected:
  void StartServer(const JWTAuther& auther) {
    pillar::rpc::ServerOptions options;
    // The logger goes first: the JWT middleware takes its logger from the context when it reports
    // a failed check. The auther may be a temporary, as in the tests below, since its interceptor
    // captures a copy.
    options.middleware = {tool::grpctool::UnaryServerLoggerInterceptor(pillar::log::NewTestLogger(sink_)),
                          auther.UnaryServerInterceptor()};
    server_.emplace(std::move(options));
    server_->server().HandleUnary<EchoRequest, EchoResponse>(
        kUnary, [](const base::Context&, const EchoRequest&, EchoResponse& resp) -> base::Result<void> {
          resp.set_text("in");
          return base::Ok();
        });
    server_->Start();
  }
  base::Result<void> Call(std::shared_ptr<const JwtCredentials> creds) {
    pillar::rpc::ClientOptions options;
    options.credentials = {std::move(creds)};
    EchoResponse resp;
    return server_->TcpConn(std::move(options)).Invoke(base::Context::Background(), kUnary, EchoRequest(), resp);
  }

  std::shared_ptr<pillar::log::TestSink> sink_ = std::make_shared<pillar::log::TestSink>();
  std::optional<testsupport::GrpcTestServer> server_;
};

// The same server sees a good and a bad secret. The sink is checked in between, so the single line
// at the end must come from the refused call.
TEST_F(JwtOverGrpcTest, AcceptsTheSameSecretAndRefusesAnother) {
  StartServer(JWTAuther(kSecret, kAud, kAud));
  EXPECT_TRUE(Call(std::make_shared<JwtCredentials>(kSecret, kAud, kAud, true)));
  EXPECT_TRUE(sink_->Lines().empty());

  auto r = Call(std::make_shared<JwtCredentials>("another secret", kAud, kAud, true));
  ASSERT_FALSE(r);
  // The caller learns only that validation failed; the precise reason appears in the debug line
  // alone.
  EXPECT_EQ(r.error().Text(), "rpc error: code = Unauthenticated desc = JWT validation failed");
  EXPECT_EQ(sink_->Lines(),
            (std::vector<std::string>{
                R"({"level":"debug","msg":"JWT auth failed","grpc_service":"echotest.Echo","grpc_method":"Unary","error":"token signature is invalid: signature is invalid"})"}));
}

// The client itself refuses to send these credentials over plain text. A server that got no token
// would answer with the same code, so the text is compared too: it tells the client's refusal from
// the server's.
TEST_F(JwtOverGrpcTest, CredentialsThatRequireTransportSecurityAreNotSentInPlainText) {
  StartServer(JWTAuther(kSecret, kAud, ""));
  auto r = Call(std::make_shared<JwtCredentials>(kSecret, kAud, "", /*insecure=*/false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), base::StatusCode::kUnauthenticated);
  EXPECT_EQ(r.error().Text(),
            "rpc error: code = Unauthenticated desc = grpc: the credentials require transport level security");
  // Nothing reached the server.
  EXPECT_TRUE(sink_->Lines().empty());
}

// Gives an empty string when the file can't be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(JwtOverTlsTest, CredentialsThatRequireTransportSecurityTravelOverTls) {
  // `mkdtemp` replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/jwt_tls_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  // Makes a self-signed certificate for localhost with an unencrypted key, so no passphrase is
  // asked for. The alternative name is what the client later checks.
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost "
                          "-addext subjectAltName=DNS:localhost -keyout " + d + "/key.pem -out " + d + "/cert.pem 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string cert = ReadFile(d + "/cert.pem");
  const std::string key = ReadFile(d + "/key.pem");
  // The directory can go already: server and client get the PEM text from memory, not the paths.
  std::filesystem::remove_all(d);

  auto sink = std::make_shared<pillar::log::TestSink>();
  pillar::rpc::ServerOptions options;
  JWTAuther auther(kSecret, kAud, kAud);
  options.middleware = {tool::grpctool::UnaryServerLoggerInterceptor(pillar::log::NewTestLogger(sink)),
                        auther.UnaryServerInterceptor()};
  pillar::rpc::Server server(std::move(options));
  server.HandleUnary<EchoRequest, EchoResponse>(
      kUnary, [](const base::Context&, const EchoRequest&, EchoResponse& resp) -> base::Result<void> {
        resp.set_text("over tls");
        return base::Ok();
      });
  // `Serve` runs on a thread of its own, which leaves this one free to act as the client; the
  // future keeps its result for the final check.
  auto served = std::async(std::launch::async, [&] {
    return server.Serve(pillar::rpc::PortListener{
        .address = "127.0.0.1:0", .certificate_pem = cert, .private_key_pem = key});
  });
  // Port 0 lets the system choose, so `BoundPort` is asked only after the server has started.
  ASSERT_TRUE(server.WaitStarted(base::Context::Background()));

  grpc::SslCredentialsOptions ssl;
  // Being self-signed, the certificate is its own root, and the client needs no other to verify
  // the server.
  ssl.pem_root_certs = cert;
  pillar::rpc::ClientOptions client;
  client.credentials = {std::make_shared<JwtCredentials>(kSecret, kAud, kAud, /*insecure=*/false)};
  // An address rather than a host name, checked against the certificate's name: no resolver involved.
  pillar::rpc::ClientConn conn = pillar::rpc::Dial(
      "127.0.0.1:" + std::to_string(server.BoundPort()),
      pillar::rpc::DialOptions{.transport = grpc::SslCredentials(ssl),
                               .string_args = {{GRPC_SSL_TARGET_NAME_OVERRIDE_ARG, "localhost"}}},
      std::move(client));
  EchoResponse resp;
  auto r = conn.Invoke(base::Context::Background(), kUnary, EchoRequest(), resp);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(resp.text(), "over tls");
  EXPECT_TRUE(sink->Lines().empty());

  // A plain-text client cannot talk to the TLS port at all.
  pillar::rpc::ClientConn plain = pillar::rpc::Dial("127.0.0.1:" + std::to_string(server.BoundPort()), {}, {});
  // The limit keeps the test from hanging should the client go on trying to connect.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  EXPECT_FALSE(plain.Invoke(ctx, kUnary, EchoRequest(), resp));
  // Stopping comes before `served.get()`, which waits until `Serve` has returned.
  server.GracefulStop();
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace agent_server::api
