/*
 * Starts the agent-facing, API, private API and internal servers on one stage and checks, from
 * inside handlers and from the callers' errors, which middleware ran and in what order. The
 * `ServersTest` fixture owns the configuration, two cancellable contexts, the servers and the
 * thread that runs the stager. A test first changes `config_`, then calls `StartAll`, which
 * snapshots it, registers the handlers and waits until the TCP servers are up, and only then
 * dials. Handlers answer with the text built by `Observed`, so one string comparison covers token,
 * correlation, logger and span. The last test starts nothing: it feeds broken configurations to
 * the construct functions and compares the error texts.
 */
#include "agent-server/cmd/ostrel/ostrelapp/servers.h"

#include <grpcpp/security/credentials.h>

#include <future>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent-server/internal/api/agent_md.h"
#include "agent-server/internal/api/jwt.h"
#include "pillar/metrics/rpc_metrics.h"
#include "agent-server/internal/tool/metric/stats_handler.h"
#include "agent-server/internal/tool/redistool/client_config.h"
#include "internal/tool/prototool/prototool.pb.h"
#include "agent-server/internal/tool/tlstool/test_certs.h"
#include "echotest/echo.pb.h"
#include "pillar/correlation/context.h"
#include "pillar/grpccorrelation/grpccorrelation.h"
#include "pillar/log/sinks.h"
#include "pillar/rpc/channel.h"
#include "pillar/tracing/recording_tracer.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace agent_server::cmd::ostrel::ostrelapp {
namespace {

namespace cfg = ::varnel::agent::ostrelcfg;
using echotest::EchoRequest;
using echotest::EchoResponse;
using pillar::rpc::ClientConn;
using pillar::rpc::Server;

// The fixture writes these bytes to the secret file and `WithJwt` signs with the same constant,
// newline included. If only one side began to trim the newline, the keys would differ and the JWT
// calls would be refused.
constexpr char kSecret[] = "a shared secret of the instances\n";

// What a handler saw of the middleware before it: the values each entry puts into the context.
std::string Observed(const base::Context& ctx) {
  std::string out;
  // Without agent metadata the token part is left out altogether, so answers from the API servers
  // begin with "correlation=".
  if (const api::AgentMD* md = api::AgentMDFromContext(ctx)) out += "token=" + md->token + ";";
  std::string corr = pillar::correlation::ExtractFromContext(ctx);
  out += "correlation=" + corr + ";";
  out += "client=" + pillar::correlation::ExtractClientNameFromContext(ctx) + ";";
  // The logger's correlation counts only if it equals the ID in the context. A logger built before
  // the ID was set, or with another one, gives "logger=method" instead of
  // "logger=method+correlation".
  bool logger_has_correlation = false;
  bool logger_has_method = false;
  for (const auto& f : tool::grpctool::LoggerFromContext(ctx).Fields()) {
    if (f.Key() == "correlation_id") logger_has_correlation = f.StringValue() == corr;
    if (f.Key() == "grpc_method") logger_has_method = true;
  }
  out += std::string("logger=") + (logger_has_method ? "method" : "") + (logger_has_correlation ? "+correlation" : "") + ";";
  out += std::string("span=") + (pillar::tracing::SpanFromContext(ctx) ? "yes" : "no");
  return out;
}

// Handlers on every server: "Observe" answers what the middleware left in the context; "Wait" blocks until
// the handler's context ends, after telling the test it runs.
void RegisterHandlers(Server& server, const std::string& service, std::promise<void>* waiting) {
  server.HandleUnary<EchoRequest, EchoResponse>(
      "/" + service + "/Observe", [](const base::Context& ctx, const EchoRequest&, EchoResponse& resp) -> base::Result<void> {
        resp.set_text(Observed(ctx));
        return base::Ok();
      });
  // The promise can be fulfilled once, so a test may call "Wait" at most once per service; a
  // second `set_value` would throw.
  server.HandleUnary<EchoRequest, EchoResponse>(
      "/" + service + "/Wait", [waiting](const base::Context& ctx, const EchoRequest&, EchoResponse&) -> base::Result<void> {
        // Signals before blocking: the test cancels only after this, so the cancellation is sure
        // to hit a running handler and not a call still on its way.
        waiting->set_value();
        ctx.Wait();
        return base::Fail(base::StatusError(base::StatusCode::kCanceled, "handler context ended"));
      });
  // The handler accepts whatever reaches it, so an InvalidArgument from this method must come from
  // the middleware in front of it.
  server.HandleUnary<::varnel::agent::prototool::HttpRequest, EchoResponse>(
      "/" + service + "/Validate",
      [](const base::Context&, const ::varnel::agent::prototool::HttpRequest&, EchoResponse&) -> base::Result<void> {
        return base::Ok();
      });
}

// A limiter that records the agent token of each call it sees and allows calls while `allow` holds.
class RecordingLimiter final : public tool::grpctool::ServerLimiter {
 public:
  // Runs on the server's threads while the test reads `tokens` and sets `allow_`, hence the mutex.
  // The token is recorded before the decision, so refused calls appear in the list too.
  bool Allow(const base::Context& ctx) override {
    const api::AgentMD* md = api::AgentMDFromContext(ctx);
    base::MutexLock lock(&mu_);
    tokens_.push_back(md != nullptr ? md->token : "<none>");
    return allow_;
  }
  // Returns a copy made under the lock, so the caller can compare it while calls go on.
  std::vector<std::string> tokens() {
    base::MutexLock lock(&mu_);
    return tokens_;
  }
  void set_allow(bool allow) {
    base::MutexLock lock(&mu_);
    allow_ = allow;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> tokens_ ABSL_GUARDED_BY(mu_);
  bool allow_ ABSL_GUARDED_BY(mu_) = true;
};

// The four servers of one configuration, started through the stage runner as the server starts them.
class ServersTest : public ::testing::Test {
 protected:
  // Prepares a configuration in which all the TCP servers have their sections. The two API
  // sections are added after the defaults were applied, so they hold just what is set here.
  ServersTest() {
    secret_file_ = dir_.Join("secret");
    testsupport::WriteFile(secret_file_, kSecret);
    config_.mutable_varnel()->set_address("http://localhost");
    ApplyDefaultsToOstrelConfigurationFile(config_);
    config_.mutable_agent()->mutable_listen()->set_address("127.0.0.1:0");
    for (cfg::ListenApiCF* l : {config_.mutable_api()->mutable_listen(), config_.mutable_private_api()->mutable_listen()}) {
      // Port 0 lets the system choose a free port, so tests can run side by side; `Tcp` asks the
      // server for the port it got.
      l->set_address("127.0.0.1:0");
      l->set_authentication_secret_file(secret_file_);
    }
  }
  // Stops the servers in two steps. Cancelling the run context lets `Run` return; assigning an
  // empty thread then joins the runner. Without the cancel first, the join would wait for a run
  // that nothing ends. If `StartAll` was not called, there is no thread to join.
  ~ServersTest() override {
    cancel_run_();
    runner_ = std::jthread();
  }

  // Copies `config_` as it is now. Later changes to `config_` do not reach an environment already
  // made, so tests change it before `StartAll`.
  ServerEnv Env() {
    return ServerEnv{.log = pillar::log::NewTestLogger(sink_),
                     .config = std::make_shared<const ConfigurationFile>(config_),
                     .interceptors_ctx = interceptors_ctx_,
                     .tracer = tracer_};
  }

  void StartAll(tool::grpctool::ServerLimiter* limiter) {
    // Kept in the fixture and not in a local variable, because the start functions take the
    // environment by reference and the stage runs on after this method returns.
    env_ = Env();
    agent_ = ConstructAgentServer(*env_, limiter, stats_).value();
    api_ = ConstructApiServer(*env_, stats_).value();
    private_api_ = ConstructPrivateApiServer(*env_, stats_).value();
    internal_ = ConstructInternalServer(*env_);
    // Handlers are registered before the servers start. `waiting_[name]` creates the promise on
    // first use, and its address stays valid when further entries are added, because a `std::map`
    // does not move its elements.
    for (auto [server, name] : {std::pair{agent_.get(), "ostreltest.Agent"}, std::pair{api_.get(), "ostreltest.Api"},
                                std::pair{private_api_.get(), "ostreltest.Private"}}) {
      RegisterHandlers(*server, name, &waiting_[name]);
    }
    // The internal server passes raw frames only: its handler decodes and encodes by hand.
    internal_->Handle("/ostreltest.Internal/Observe", [](pillar::rpc::ServerStream& stream) -> base::Result<void> {
      pillar::rpc::RawFrame in;
      if (auto r = stream.Recv(in); !r) return r;
      EchoResponse resp;
      resp.set_text(Observed(stream.Context()));
      return stream.Send(pillar::rpc::RawFrame::FromBytes(resp.SerializeAsString()));
    });
    // Answers with an empty `HttpRequest`, a message that decodes but breaks the validation rules.
    // The server passes it on as raw bytes, so it is left to the client side of the connection to
    // notice.
    internal_->Handle("/ostreltest.Internal/BadResponse", [](pillar::rpc::ServerStream& stream) -> base::Result<void> {
      pillar::rpc::RawFrame in;
      if (auto r = stream.Recv(in); !r) return r;
      return stream.Send(pillar::rpc::RawFrame::FromBytes(::varnel::agent::prototool::HttpRequest().SerializeAsString()));
    });
    stager_ = tool::stager::New();
    tool::stager::Stage& stage = stager_->NextStage();
    // Wraps the fixture's cancel function in a plain callable for the start functions. All four
    // servers get the same one, so any of them ends the calls on every server.
    auto cancel = [c = cancel_interceptors_] { c(); };
    StartAgentServer(stage, *agent_, *env_, cancel);
    StartApiServer(stage, *api_, *env_, cancel);
    StartPrivateApiServer(stage, *private_api_, *env_, cancel);
    StartInternalServer(stage, *internal_, listener_, cancel);
    // `Run` blocks until the run context ends, so it needs a thread of its own.
    runner_ = std::jthread([this] { run_result_ = stager_->Run(run_ctx_); });
    // `BoundPort` is needed by the first dial, so the three TCP servers must be up before this
    // returns. The internal server is not waited for: a call on its in-process connection waits
    // for the start by itself.
    for (Server* s : {agent_.get(), api_.get(), private_api_.get()}) {
      ASSERT_TRUE(s->WaitStarted(base::Context::Background()).has_value());
    }
  }

  // Usable only after `StartAll`, since the port is known once the server listens.
  ClientConn Tcp(Server& server, pillar::rpc::ClientOptions options = {}) {
    return pillar::rpc::Dial("127.0.0.1:" + std::to_string(server.BoundPort()), {}, std::move(options));
  }

  // Signs with the shared secret and lets the test choose the issuer: the API server takes any
  // issuer, while the private API server accepts "varnel-ostrel" and refuses "someone".
  static pillar::rpc::ClientOptions WithJwt(std::string issuer) {
    pillar::rpc::ClientOptions o;
    o.credentials.push_back(std::make_shared<api::JwtCredentials>(kSecret, "varnel-ostrel", std::move(issuer), true));
    return o;
  }

  // With an empty token no authorization entry is sent at all, which is how tests make a call
  // without an agent token or leave the field to the JWT credentials. The correlation ID is sent
  // either way, so a test can tell whether the server adopted it or made a new one.
  static base::Context WithToken(std::string token, std::string correlation = "incoming-id") {
    base::Context ctx = base::Context::Background();
    if (!token.empty()) ctx = pillar::rpc::AppendToOutgoingMetadata(ctx, "authorization", "Bearer " + token);
    return pillar::rpc::AppendToOutgoingMetadata(ctx, "x-varnel-correlation-id", std::move(correlation));
  }

  base::Result<std::string> Call(const ClientConn& conn, const base::Context& ctx, const std::string& method) {
    EchoResponse resp;
    if (auto r = conn.Invoke(ctx, method, EchoRequest(), resp); !r) return base::Fail(r.error());
    return resp.text();
  }

  testsupport::TempDir dir_;
  std::string secret_file_;
  ConfigurationFile config_;
  std::shared_ptr<pillar::log::TestSink> sink_ = std::make_shared<pillar::log::TestSink>();
  std::shared_ptr<pillar::tracing::RecordingTracer> tracer_ =
      pillar::tracing::RecordingTracer::Create({.service_name = "test"}).value();
  // The pair comes before its two parts because members are initialised in the order of their
  // declaration. The same holds for `run_` below.
  std::pair<base::Context, base::CancelFunc> interceptors_ = base::WithCancel(base::Context::Background());
  base::Context interceptors_ctx_ = interceptors_.first;
  base::CancelFunc cancel_interceptors_ = interceptors_.second;
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context::Background());
  base::Context run_ctx_ = run_.first;
  base::CancelFunc cancel_run_ = run_.second;
  // Declared before the servers that hold a reference to it, so it is destroyed after them.
  tool::metric::ServerStatsHandler stats_;
  std::optional<ServerEnv> env_;
  tool::grpctool::DialListener listener_;
  std::map<std::string, std::promise<void>> waiting_;
  std::unique_ptr<Server> agent_, api_, private_api_, internal_;
  std::unique_ptr<tool::stager::Stager> stager_;
  base::Result<void> run_result_;
  // Declared last, so it is destroyed first: the thread uses `stager_` and `run_ctx_` and writes
  // `run_result_`.
  std::jthread runner_;
};

// Gives the count of finished calls for one service, method and status code, or 0 if there is no
// such series. The metrics do not belong to the fixture, so a test that expects exactly 1 relies
// on no earlier test in the process having ended the same method with the same code.
double Handled(const std::string& service, const std::string& method, const std::string& code) {
  for (const auto& family : pillar::metrics::DefaultServerMetrics().Collect()) {
    if (family.name != "grpc_server_handled_total") continue;
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      if (labels["grpc_service"] == service && labels["grpc_method"] == method && labels["grpc_code"] == code) {
        return m.counter.value;
      }
    }
  }
  return 0;
}

TEST_F(ServersTest, AgentServerChainRunsInOrder) {
  RecordingLimiter limiter;
  StartAll(&limiter);
  ClientConn conn = Tcp(*agent_);

  // Metrics come before the agent metadata: a call without a token is counted, and refused before the
  // limiter (which needs the token) sees it.
  auto unauthenticated = Call(conn, WithToken(""), "/ostreltest.Agent/Observe");
  ASSERT_FALSE(unauthenticated.has_value());
  EXPECT_EQ(unauthenticated.error().Code(), base::StatusCode::kUnauthenticated);
  EXPECT_EQ(Handled("ostreltest.Agent", "Observe", "Unauthenticated"), 1);
  EXPECT_TRUE(limiter.tokens().empty());

  // Correlation always new (the incoming ID is dropped), the logger carries it, a span is current, and the
  // limiter comes after the agent metadata.
  auto seen = Call(conn, WithToken("agent-token"), "/ostreltest.Agent/Observe");
  ASSERT_TRUE(seen.has_value()) << seen.error().Text();
  EXPECT_TRUE(seen->starts_with("token=agent-token;correlation=")) << *seen;
  EXPECT_EQ(seen->find("incoming-id"), std::string::npos) << *seen;
  EXPECT_TRUE(seen->ends_with(";logger=method+correlation;span=yes")) << *seen;
  // One entry after two calls: the call without a token left no trace in the limiter.
  EXPECT_EQ(limiter.tokens(), std::vector<std::string>{"agent-token"});

  // Validation runs on the request after the token was accepted.
  ::varnel::agent::prototool::HttpRequest invalid;
  EchoResponse resp;
  // An empty `HttpRequest` is invalid. The same message is sent below without a token and then
  // fails with Unauthenticated, which shows that the token check comes before validation.
  auto refused = conn.Invoke(WithToken("agent-token"), "/ostreltest.Agent/Validate", invalid, resp);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), base::StatusCode::kInvalidArgument);
  auto refused_unauth = conn.Invoke(WithToken(""), "/ostreltest.Agent/Validate", invalid, resp);
  ASSERT_FALSE(refused_unauth.has_value());
  EXPECT_EQ(refused_unauth.error().Code(), base::StatusCode::kUnauthenticated);

  // The limiter is last: its refusal comes after everything else admitted the call.
  limiter.set_allow(false);
  auto limited = Call(conn, WithToken("agent-token"), "/ostreltest.Agent/Observe");
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().Code(), base::StatusCode::kResourceExhausted);
  EXPECT_EQ(limited.error().Text(),
            "rpc error: code = ResourceExhausted desc = new connection rate limit exhausted for this agent, try again "
            "later");
}

TEST_F(ServersTest, AgentServerLimitsEachTokensCallsPerMinuteInRedis) {
  auto redis = testsupport::RedisServer::Start();
  ASSERT_TRUE(redis.has_value()) << redis.error().Text();
  config_.mutable_redis()->mutable_server()->set_address((*redis)->Address());
  config_.mutable_redis()->set_key_prefix("ostreltest");
  config_.mutable_agent()->mutable_listen()->set_connections_per_token_per_minute(3);
  // Applied a second time because the Redis section was filled in after the fixture's constructor
  // had applied the defaults.
  ApplyDefaultsToOstrelConfigurationFile(config_);
  auto client = tool::redistool::NewClientFromConfig(config_.redis());
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  // The limiter is built from an environment and must exist before the servers, so one is made
  // here. `StartAll` replaces it with another from the same configuration.
  env_ = Env();
  std::unique_ptr<tool::grpctool::ServerLimiter> limiter = ConstructAgentConnectionLimiter(*env_, **client);
  StartAll(limiter.get());
  ClientConn conn = Tcp(*agent_);

  // The counter is per minute of the clock: a run that crosses into the next minute starts over with a
  // token of its own.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 3) << "the minute changed on every attempt";
    const std::string token = "agent-token-" + std::to_string(attempt);
    // With a limit of 3, four calls in one minute give three "ok" and one refusal. If two calls
    // fell at 12:00:59 and two at 12:01:00, each minute would count 2 and none would be refused.
    const auto minute = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
    std::vector<std::string> results;
    for (int i = 0; i < 4; ++i) {
      auto r = Call(conn, WithToken(token), "/ostreltest.Agent/Observe");
      results.push_back(r.has_value() ? "ok" : r.error().Text());
    }
    // Another agent has a budget of its own.
    auto other = Call(conn, WithToken("other-" + token), "/ostreltest.Agent/Observe");
    // Checked after the other agent's call too, so all five calls are known to share a minute
    // before anything is compared. If not, the results are dropped and the next attempt uses fresh
    // tokens.
    if (std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) != minute) continue;
    EXPECT_EQ(results, (std::vector<std::string>{
                           "ok", "ok", "ok",
                           "rpc error: code = ResourceExhausted desc = new connection rate limit exhausted for this "
                           "agent, try again later"}));
    EXPECT_TRUE(other.has_value()) << other.error().Text();
    break;
  }
  // The counters live under the configured prefix.
  auto keys = (*redis)->Command({"KEYS", "ostreltest:agent_limit:*"});
  ASSERT_TRUE(keys.has_value()) << keys.error().Text();
  // One key for each of the two tokens of the attempt that counted. Attempts given up at a minute
  // change may have left more, so this is a lower bound.
  EXPECT_GE(keys->elements.size(), 2u);
}

TEST_F(ServersTest, ApiServersCheckJwtThroughTheRequestLogger) {
  StartAll(nullptr);
  // An issuer that the private API refuses further down; here only the signature has to match.
  ClientConn api_any_issuer = Tcp(*api_, WithJwt("someone"));
  auto seen = Call(api_any_issuer, WithToken(""), "/ostreltest.Api/Observe");
  ASSERT_TRUE(seen.has_value()) << seen.error().Text();
  // Correlation adopted, before the logger; the web application's client name is recorded.
  EXPECT_EQ(*seen, "correlation=incoming-id;client=;logger=method+correlation;span=yes");

  // The private API also compares the issuer. The refusal is logged through the request logger, which
  // therefore already carries the adopted correlation ID and the method; metrics counted it first.
  ClientConn private_wrong_issuer = Tcp(*private_api_, WithJwt("someone"));
  // An ID used by no other call, so the log line found below must belong to this refusal.
  auto refused = Call(private_wrong_issuer, WithToken("", "jwt-id"), "/ostreltest.Private/Observe");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), base::StatusCode::kUnauthenticated);
  EXPECT_EQ(refused.error().Text(), "rpc error: code = Unauthenticated desc = JWT validation failed");
  EXPECT_EQ(Handled("ostreltest.Private", "Observe", "Unauthenticated"), 1);
  bool logged = false;
  for (const std::string& line : sink_->Lines()) {
    if (line.find("\"msg\":\"JWT auth failed\"") != std::string::npos) {
      // Assigned, not combined with earlier matches: the last "JWT auth failed" line decides, and
      // it must hold both fields.
      logged = line.find("\"correlation_id\":\"jwt-id\"") != std::string::npos &&
               line.find("\"grpc_method\":\"Observe\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(logged) << sink_->Text();

  ClientConn private_ok = Tcp(*private_api_, WithJwt("varnel-ostrel"));
  auto ok = Call(private_ok, WithToken(""), "/ostreltest.Private/Observe");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, "correlation=incoming-id;client=;logger=method+correlation;span=yes");

  // Validation comes after the JWT check.
  ::varnel::agent::prototool::HttpRequest invalid;
  EchoResponse resp;
  // Dialled without credentials, so the request is both unauthenticated and invalid.
  // Unauthenticated wins, and the same message with a JWT then gets InvalidArgument.
  auto invalid_unauth = Tcp(*api_).Invoke(WithToken(""), "/ostreltest.Api/Validate", invalid, resp);
  ASSERT_FALSE(invalid_unauth.has_value());
  EXPECT_EQ(invalid_unauth.error().Code(), base::StatusCode::kUnauthenticated);
  auto invalid_auth = api_any_issuer.Invoke(WithToken(""), "/ostreltest.Api/Validate", invalid, resp);
  ASSERT_FALSE(invalid_auth.has_value());
  EXPECT_EQ(invalid_auth.error().Code(), base::StatusCode::kInvalidArgument);
}

TEST_F(ServersTest, InternalConnectionSendsCorrelationAndChecksResponses) {
  StartAll(nullptr);
  ClientConn conn = ConstructInternalServerConn(tracer_, *internal_);
  // The ID is put into the context, not into the metadata as `WithToken` does. It reaches the
  // handler only if the connection's own middleware sends it along.
  base::Context ctx = pillar::correlation::ContextWithCorrelation(base::Context::Background(), "module-id");
  auto seen = Call(conn, ctx, "/ostreltest.Internal/Observe");
  ASSERT_TRUE(seen.has_value()) << seen.error().Text();
  // The client name is filled in here, while calls through `Tcp` leave it empty: this connection
  // adds it.
  EXPECT_EQ(*seen, "correlation=module-id;client=varnel-ostrel;logger=method+correlation;span=yes");

  // The client's span is the server span's parent: tracing runs on both ends.
  bool parented = false;
  auto spans = tracer_->FinishedSpans();
  // Client and server record their spans under the same operation name, so the name cannot tell
  // them apart. The search is for two spans of that name where one names the other as its parent.
  for (const auto& s : spans) {
    for (const auto& p : spans) {
      if (s.operation_name == "/ostreltest.Internal/Observe" && p.operation_name == s.operation_name &&
          s.parent_span_id == p.context.span_id) {
        parented = true;
      }
    }
  }
  EXPECT_TRUE(parented);

  ::varnel::agent::prototool::HttpRequest bad;
  // The status code alone would not show which side refused. The text "invalid server response" in
  // the check below does: the request was accepted and the answer failed validation.
  auto refused = conn.Invoke(base::Context::Background(), "/ostreltest.Internal/BadResponse", EchoRequest(), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), base::StatusCode::kInvalidArgument);
  EXPECT_TRUE(refused.error().Text().starts_with("rpc error: code = InvalidArgument desc = invalid server response: "))
      << refused.error().Text();
}

TEST_F(ServersTest, CancellingTheInterceptorsContextEndsCallsOnEveryServer) {
  StartAll(nullptr);
  std::vector<std::jthread> callers;
  std::map<std::string, base::Result<std::string>> results;
  base::Mutex mu;
  auto call = [&](ClientConn conn, base::Context ctx, std::string method) {
    // The connection, context and method are captured by copy, because they are parameters that
    // end when `call` returns while the thread still uses them. `results` and `mu` are shared by
    // reference.
    callers.emplace_back([&, conn, ctx, method] {
      auto r = Call(conn, ctx, method);
      base::MutexLock lock(&mu);
      results.emplace(method, std::move(r));
    });
  };
  call(Tcp(*agent_), WithToken("t"), "/ostreltest.Agent/Wait");
  call(Tcp(*api_, WithJwt("x")), WithToken(""), "/ostreltest.Api/Wait");
  call(Tcp(*private_api_, WithJwt("varnel-ostrel")), WithToken(""), "/ostreltest.Private/Wait");
  // Waits until each of the three handlers is running. A cancel sent earlier could end a call
  // before its handler, and the test would no longer show that running handlers are stopped.
  for (auto& [name, waiting] : waiting_) waiting.get_future().wait();
  cancel_interceptors_();
  // Destroying the threads joins them, so `results` is complete and can be read below without the
  // lock.
  callers.clear();
  ASSERT_EQ(results.size(), 3u);
  for (const auto& [method, r] : results) {
    ASSERT_FALSE(r.has_value()) << method;
    EXPECT_EQ(r.error().Code(), base::StatusCode::kCanceled) << method << ": " << r.error().Text();
  }
}

TEST_F(ServersTest, AgentServerServesTls) {
  tool::tlstool::testing::TestCerts certs;
  config_.mutable_agent()->mutable_listen()->set_certificate_file(certs.cert_file());
  config_.mutable_agent()->mutable_listen()->set_key_file(certs.key_file());
  StartAll(nullptr);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = certs.ca_pem();
  // Dials by name, unlike `Tcp`, because the TLS client checks the certificate against the name it
  // dialled.
  ClientConn conn = pillar::rpc::Dial("localhost:" + std::to_string(agent_->BoundPort()),
                                      {.transport = grpc::SslCredentials(ssl)}, {.transport_secure = true});
  auto seen = Call(conn, WithToken("tls-token"), "/ostreltest.Agent/Observe");
  ASSERT_TRUE(seen.has_value()) << seen.error().Text();
  EXPECT_TRUE(seen->starts_with("token=tls-token;")) << *seen;
  bool up = false;
  for (const std::string& line : sink_->Lines()) {
    up = up || line.find("\"msg\":\"Ferrow API endpoint is up\"") != std::string::npos;
  }
  EXPECT_TRUE(up) << sink_->Text();
}

// Nothing is started here: each failure must be reported while the server is being constructed,
// before it listens.
TEST(ConstructServersTest, StartFailures) {
  tool::tlstool::testing::TestCerts certs;
  ConfigurationFile config;
  config.mutable_varnel();
  ApplyDefaultsToOstrelConfigurationFile(config);
  tool::metric::ServerStatsHandler stats;
  auto env = [&](const ConfigurationFile& c) {
    return ServerEnv{.log = pillar::log::Logger::Nop(),
                     .config = std::make_shared<const ConfigurationFile>(c),
                     .interceptors_ctx = base::Context::Background(),
                     .tracer = std::make_shared<pillar::tracing::NopTracer>()};
  };
  struct Case {
    std::function<void(ConfigurationFile&)> change;
    std::function<base::Result<std::unique_ptr<Server>>(const ServerEnv&)> construct;
    // The expected start of the error text; empty means that construction must succeed.
    std::string error;
  };
  auto agent = [&](const ServerEnv& e) { return ConstructAgentServer(e, nullptr, stats); };
  auto api = [&](const ServerEnv& e) { return ConstructApiServer(e, stats); };
  auto priv = [&](const ServerEnv& e) { return ConstructPrivateApiServer(e, stats); };
  const Case cases[] = {
      {[&](ConfigurationFile& c) { c.mutable_agent()->mutable_listen()->set_certificate_file(certs.cert_file()); },
       agent,
       "both certificate_file (" + certs.cert_file() + ") and key_file () must be either set or not set"},
      {[&](ConfigurationFile& c) {
         // The certificate is paired with a key that belongs to another one. Both files exist, so
         // it is the mismatch that makes loading fail.
         c.mutable_agent()->mutable_listen()->set_certificate_file(certs.cert_file());
         c.mutable_agent()->mutable_listen()->set_key_file(certs.other_key_file());
       },
       agent, "loading certificate (" + certs.cert_file() + ") and key (" + certs.other_key_file() + ") files: "},
      {[&](ConfigurationFile& c) {
         // A matching pair, so the TLS files give no error of their own and the refusal comes from
         // combining them with the WebSocket listener.
         c.mutable_agent()->mutable_listen()->set_certificate_file(certs.cert_file());
         c.mutable_agent()->mutable_listen()->set_key_file(certs.key_file());
         c.mutable_agent()->mutable_listen()->set_websocket(true);
       },
       agent,
       "agent.listen: TLS (certificate_file and key_file) together with websocket is not supported; terminate TLS "
       "in front of the WebSocket listener instead"},
      {[](ConfigurationFile& c) { c.mutable_api(); }, api, "auth secret file: open : no such file or directory"},
      {[](ConfigurationFile& c) { c.mutable_private_api()->mutable_listen()->set_authentication_secret_file("/nope"); },
       priv, "auth secret file: open /nope: no such file or directory"},
      // Tokens signed with an empty key would pass.
      {[](ConfigurationFile& c) { c.mutable_private_api()->mutable_listen()->set_authentication_secret_file("/dev/null"); },
       priv, "auth secret file: private_api.listen.authentication_secret_file: secret file /dev/null is empty"},
      // Without their sections the API servers are built bare and never fail.
      {[](ConfigurationFile&) {}, api, ""},
      {[](ConfigurationFile&) {}, priv, ""},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy, so a setting from one case cannot cause the error expected
    // in the next. The change comes after the defaults, so sections that a case adds contain just
    // what it sets.
    ConfigurationFile changed = config;
    c.change(changed);
    auto r = c.construct(env(changed));
    std::string got = r.has_value() ? "" : r.error().Text();
    // Success needs its own comparison: every string starts with an empty one, so the prefix check
    // below would accept any error.
    if (c.error.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // Compares the beginning only, as the text after "files: " comes from the library that loads
      // the certificate.
      EXPECT_TRUE(got.starts_with(c.error)) << got;
    }
  }
}

}  // namespace
}  // namespace agent_server::cmd::ostrel::ostrelapp
