#include "agent-server/cmd/ostrel/ostrelapp/router.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent-server/internal/api/agent_info.h"
#include "agent-server/internal/module/reverse_tunnel/tracker/redis_tracker.h"
#include "agent-server/internal/module/reverse_tunnel/tunnel/tunnel.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "agent-server/internal/tool/grpctool/raw_codec.h"
#include "base/mutex.h"
#include "base/threads_for_test.h"
#include "echotest/echo.pb.h"
#include "internal/module/reverse_tunnel/rpc/rpc.pb.h"
#include "pillar/log/sinks.h"
#include "pillar/redis/client.h"
#include "pillar/rpc/capped_listener.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/status.h"
#include "tests/support/free_port.h"
#include "tests/support/grpc_server.h"
#include "tests/support/redis_server.h"

namespace agent_server::cmd::ostrel::ostrelapp {
namespace {

namespace rpc = ::varnel::agent::reverse_tunnel::rpc;
namespace tunnel = module::reverse_tunnel::tunnel;
namespace tracker = module::reverse_tunnel::tracker;
using namespace std::chrono_literals;
using pillar::rpc::RawFrame;

constexpr char kConnect[] = "/varnel.agent.reverse_tunnel.rpc.ReverseTunnel/Connect";
constexpr char kBidi[] = "/echotest.Echo/Bidi";
constexpr char kUnary[] = "/echotest.Echo/Unary";
constexpr int64_t kAgentId = 42;
// More than the instances of a test ever open to one another.
constexpr size_t kMaxPrivateApiConnections = 64;
// Generous: CI runs every test at once under sanitizers.
constexpr auto kTimeout = 60s;

int64_t AgentIdOf(const base::Context& ctx) {
  const pillar::rpc::Metadata* md = pillar::rpc::IncomingMetadata(ctx);
  if (md == nullptr || md->Get("test-agent-id").empty()) return 0;
  return std::stoll(md->Get("test-agent-id").front());
}

// The tracker's reads as the router makes them, with the calls they were made for (by each call's "x-call"
// metadata).
class CountingQuerier final : public tracker::Querier {
 public:
  explicit CountingQuerier(tracker::Querier& inner) : inner_(inner) {}

  base::Result<void> GetTunnelsByAgentId(const base::Context& ctx, int64_t agent_id,
                                         const tracker::GetTunnelsByAgentIdCallback& cb) override {
    {
      base::MutexLock lock(&mu_);
      ++reads_;
      const pillar::rpc::Metadata* md = pillar::rpc::IncomingMetadata(ctx);
      if (md != nullptr && !md->Get("x-call").empty()) calls_.insert(md->Get("x-call").front());
    }
    return inner_.GetTunnelsByAgentId(ctx, agent_id, cb);
  }

  // Reads so far, and how many distinct calls they were made for.
  std::pair<int, size_t> Counts() {
    base::MutexLock lock(&mu_);
    return {reads_, calls_.size()};
  }

 private:
  tracker::Querier& inner_;
  base::Mutex mu_;
  int reads_ ABSL_GUARDED_BY(mu_) = 0;
  std::set<std::string> calls_ ABSL_GUARDED_BY(mu_);
};

// One server instance as the composition builds it, cut down to what routing needs: the tunnel tracker
// in the shared Redis, the tunnel registry, the agent-facing `Connect`, the private API on a loopback port
// named by the instance's own URL, the internal server and the router between them.
class Instance {
 public:
  // `own_in_process`: the pool reaches the instance's own private API in process, and the private API listens
  // on another port than its URL names, where nothing listens.
  Instance(int redis_port, std::shared_ptr<pillar::log::TestSink> sink, bool own_in_process = false)
      : sink_(std::move(sink)) {
    // The private API's socket is bound here, before its URL is known to the router, so that no test running
    // beside this one can take its port in between.
    auto listening = testsupport::ListenLoopback();
    EXPECT_TRUE(listening.has_value());
    const int listen_port = listening ? listening->port : 0;
    if (listening) {
      auto accept = pillar::rpc::CappedListener::New(std::move(listening->fd), kMaxPrivateApiConnections);
      EXPECT_TRUE(accept.has_value());
      if (accept) private_listener_ = std::move(*accept);
    }
    private_port_ = listen_port;
    if (own_in_process) {
      auto other = testsupport::FreeLoopbackPort();
      EXPECT_TRUE(other.has_value());
      private_port_ = other.value_or(0);
      EXPECT_NE(listen_port, private_port_);
    }
    own_url_ = "grpc://127.0.0.1:" + std::to_string(private_port_);
    pillar::log::Logger log = pillar::log::NewTestLogger(sink_);
    redis_ = std::make_unique<pillar::redis::Client>(
        pillar::redis::ClientOptions{.address = "127.0.0.1:" + std::to_string(redis_port)});
    // Records are rewritten often, so that a restarted Redis holds them again soon.
    tracker_ = std::make_unique<tracker::RedisTracker>(log, *redis_, "test:tunnel_tracker", 5s, 200ms, 10s);
    querier_ = std::make_unique<CountingQuerier>(*tracker_);
    auto registry = tunnel::TunnelRegistry::New(log, *tracker_, own_url_);
    EXPECT_TRUE(registry.has_value());
    registry_ = std::move(*registry);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    tracker_run_ = std::async(std::launch::async, [this, ctx = ctx] { return tracker_->Run(ctx); });
    registry_run_ = std::async(std::launch::async, [this, ctx = ctx] { return registry_->Run(ctx); });

    pillar::rpc::ServerOptions agent_options;
    agent_options.codec = &tool::grpctool::RawCodecWithProtoFallback::Get();
    agent_options.middleware = {tool::grpctool::StreamServerValidatingInterceptor()};
    agent_server_ = std::make_unique<testsupport::GrpcTestServer>(std::move(agent_options));
    agent_server_->server().HandleAsync(kConnect, [this](pillar::rpc::ServerStream stream) {
      api::AgentInfo info;
      info.Id = AgentIdOf(stream.Context());
      base::Context ctx = stream.Context();
      registry_->HandleTunnel(ctx, info, std::move(stream));
    });

    pillar::rpc::ServerOptions private_options;
    private_options.codec = &tool::grpctool::RawCodecWithProtoFallback::Get();
    private_options.middleware = {tool::grpctool::StreamServerLoggerInterceptor(log),
                                  tool::grpctool::StreamServerValidatingInterceptor()};
    private_api_ = std::make_unique<testsupport::GrpcTestServer>(std::move(private_options));
    pillar::rpc::ServerOptions internal_options;
    internal_options.codec = &tool::grpctool::RawCodec::Get();
    internal_options.middleware = {tool::grpctool::StreamServerLoggerInterceptor(log)};
    internal_ = std::make_unique<testsupport::GrpcTestServer>(std::move(internal_options));

    pillar::rpc::ClientOptions pool_options;
    pool_options.middleware = {tool::grpctool::StreamClientValidatingInterceptor()};
    pool_ = NewOstrelPool(std::move(pool_options),
                          own_in_process ? OwnPrivateApi{.url = own_url_, .server = &private_api_->server()}
                                         : OwnPrivateApi{});
    auto router = NewRouter(log, *pool_, *querier_, *registry_, internal_->server(), private_api_->server(),
                            {.route_attempt_interval = 100ms});
    EXPECT_TRUE(router.has_value());
    router_ = std::move(*router);
    router_->RegisterAgentApi(::echotest::EchoRequest::descriptor()->file()->service(0));

    agent_server_->Start();
    private_api_->Start(pillar::rpc::PortListener{.address = "127.0.0.1:" + std::to_string(listen_port),
                                                  .accept_from = private_listener_.get()});
    internal_->Start();
  }

  ~Instance() { Stop(); }

  // Its port then refuses connections, as a stopped instance's does.
  void StopPrivateApi() {
    private_api_.reset();
    private_listener_.reset();
  }

  void Stop() {
    if (!registry_run_.valid()) return;
    agent_server_.reset();
    StopPrivateApi();
    internal_.reset();
    cancel_();
    EXPECT_TRUE(registry_run_.get());
    EXPECT_TRUE(tracker_run_.get());
  }

  // A routed call to `agent_id` as a module makes it on the internal connection, with `extra` metadata.
  pillar::rpc::ClientStream Call(const base::Context& parent, const std::string& method, int64_t agent_id,
                                 pillar::rpc::Metadata extra = {}) {
    extra.Set(kRoutingAgentIdMetadataKey, {std::to_string(agent_id)});
    return CallWithMetadata(parent, method, std::move(extra));
  }
  pillar::rpc::ClientStream CallWithMetadata(const base::Context& parent, const std::string& method,
                                             pillar::rpc::Metadata extra) {
    auto stream = internal_->InProcessConn({.codec = &tool::grpctool::RawCodec::Get()})
                      .NewStream(pillar::rpc::WithOutgoingMetadata(parent, std::move(extra)), method);
    EXPECT_TRUE(stream.has_value());
    return std::move(*stream);
  }

  // An agent's tunnel to this instance.
  pillar::rpc::ClientStream OpenTunnel(const base::Context& parent, int64_t agent_id) {
    auto ctx = pillar::rpc::AppendToOutgoingMetadata(parent, "test-agent-id", std::to_string(agent_id));
    auto stream = agent_server_->TcpConn({.codec = &tool::grpctool::RawCodecWithProtoFallback::Get()})
                      .NewStream(ctx, kConnect);
    EXPECT_TRUE(stream.has_value());
    rpc::ConnectRequest descriptor;
    auto* service = descriptor.mutable_descriptor_()->mutable_agent_descriptor()->add_services();
    service->set_name("echotest.Echo");
    service->add_methods()->set_name("Bidi");
    EXPECT_TRUE(stream->Send(descriptor));
    return std::move(*stream);
  }

  const std::string& own_url() const { return own_url_; }
  OstrelPool& pool() { return *pool_; }
  CountingQuerier& querier() { return *querier_; }

 private:
  std::shared_ptr<pillar::log::TestSink> sink_;
  int private_port_ = 0;
  std::string own_url_;
  std::unique_ptr<pillar::redis::Client> redis_;
  std::unique_ptr<tracker::RedisTracker> tracker_;
  std::unique_ptr<CountingQuerier> querier_;
  std::unique_ptr<tunnel::TunnelRegistry> registry_;
  base::CancelFunc cancel_;
  std::future<base::Result<void>> tracker_run_;
  std::future<base::Result<void>> registry_run_;
  std::unique_ptr<testsupport::GrpcTestServer> agent_server_;
  // Outlives the private API's server, which serves its connections.
  std::unique_ptr<pillar::rpc::CappedListener> private_listener_;
  std::unique_ptr<testsupport::GrpcTestServer> private_api_;
  std::unique_ptr<testsupport::GrpcTestServer> internal_;
  std::unique_ptr<OstrelPool> pool_;
  std::unique_ptr<OstrelRouter> router_;
};

// What the agent received of one forwarded call.
struct AgentRequest {
  rpc::RequestInfo info;
  std::vector<std::string> messages;
};

AgentRequest ReadRequest(pillar::rpc::ClientStream& tunnel) {
  AgentRequest req;
  rpc::ConnectResponse resp;
  auto first = tunnel.Recv(resp);
  EXPECT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(resp.has_request_info()) << resp.DebugString();
  req.info = resp.request_info();
  for (;;) {
    resp.Clear();
    auto r = tunnel.Recv(resp);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r || resp.has_close_send()) break;
    EXPECT_TRUE(resp.has_message());
    req.messages.push_back(resp.message().data());
  }
  return req;
}

void Answer(pillar::rpc::ClientStream& tunnel, const std::vector<std::string>& messages,
            std::optional<std::pair<int, std::string>> error = std::nullopt) {
  rpc::ConnectRequest frame;
  (*frame.mutable_header()->mutable_meta())["x-agent-header"].add_value("from-agent");
  ASSERT_TRUE(tunnel.Send(frame));
  for (const auto& m : messages) {
    frame.Clear();
    frame.mutable_message()->set_data(m);
    ASSERT_TRUE(tunnel.Send(frame));
  }
  frame.Clear();
  (*frame.mutable_trailer()->mutable_meta())["x-agent-trailer"].add_value("done");
  ASSERT_TRUE(tunnel.Send(frame));
  if (error) {
    frame.Clear();
    frame.mutable_error()->mutable_status()->set_code(error->first);
    frame.mutable_error()->mutable_status()->set_message(error->second);
    ASSERT_TRUE(tunnel.Send(frame));
  }
  ASSERT_TRUE(tunnel.CloseSend());
}

struct CallResult {
  pillar::rpc::Metadata header;
  std::vector<std::string> messages;
  pillar::rpc::Metadata trailer;
  base::Result<void> end = base::Ok();
};

// Reads the routed call to its end; success for an OK end.
CallResult ReadAnswer(pillar::rpc::ClientStream& call) {
  CallResult res;
  for (;;) {
    RawFrame frame;
    auto r = call.Recv(frame);
    if (!r) {
      if (!base::Is(r.error(), pillar::rpc::kEOF)) res.end = base::Fail(r.error());
      break;
    }
    res.messages.push_back(frame.Bytes());
  }
  if (auto h = call.Header(); h) res.header = *h;
  res.trailer = call.Trailer();
  return res;
}

// A call that a fault ended, rather than its caller's own deadline (what a stuck call would end with).
void ExpectEndedByTheFault(const base::Error& end) {
  const base::StatusCode code = pillar::rpc::StatusCodeOf(end);
  EXPECT_NE(code, base::StatusCode::kOk);
  EXPECT_NE(code, base::StatusCode::kDeadlineExceeded) << end.Text();
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto redis = testsupport::RedisServer::Start();
    ASSERT_TRUE(redis.has_value()) << redis.error().Text();
    redis_ = std::move(*redis);
    a_ = std::make_unique<Instance>(redis_->Port(), sink_);
    b_ = std::make_unique<Instance>(redis_->Port(), sink_);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }

  base::Context Ctx() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kTimeout);
    cancels_.push_back(cancel);
    return ctx;
  }

  // A call from `caller` reaches a tunnel the agent opens on `holder`, and the agent's one message `text`
  // comes back with a clean end.
  void ExpectACallAnswered(Instance& holder, Instance& caller, const std::string& text) {
    auto tunnel = holder.OpenTunnel(Ctx(), kAgentId);
    auto call = caller.Call(Ctx(), kBidi, kAgentId);
    ASSERT_TRUE(call.CloseSend());
    ReadRequest(tunnel);
    Answer(tunnel, {text});
    CallResult res = ReadAnswer(call);
    ASSERT_TRUE(res.end) << res.end.error().Text();
    EXPECT_EQ(res.messages, std::vector<std::string>{text});
  }

  std::shared_ptr<pillar::log::TestSink> sink_ = std::make_shared<pillar::log::TestSink>();
  std::unique_ptr<testsupport::RedisServer> redis_;
  std::unique_ptr<Instance> a_;
  std::unique_ptr<Instance> b_;
  std::vector<base::CancelFunc> cancels_;
};

TEST_F(RouterTest, CallFromOneInstanceReachesTheAgentOnTheOther) {
  auto tunnel = b_->OpenTunnel(Ctx(), kAgentId);
  pillar::rpc::Metadata extra;
  extra.Set("x-caller", {"kept"});
  extra.Set("ostrel-hop-something", {"dropped"});
  auto call = a_->Call(Ctx(), kBidi, kAgentId, extra);
  ASSERT_TRUE(call.Send(RawFrame::FromBytes("one")));
  ASSERT_TRUE(call.Send(RawFrame::FromBytes("two")));
  ASSERT_TRUE(call.CloseSend());

  AgentRequest req = ReadRequest(tunnel);
  EXPECT_EQ(req.info.method_name(), kBidi);
  EXPECT_EQ(req.messages, (std::vector<std::string>{"one", "two"}));
  const auto& meta = req.info.meta();
  ASSERT_TRUE(meta.contains("x-caller"));
  EXPECT_EQ(meta.at("x-caller").value(0), "kept");
  for (const auto& [key, _] : meta) {
    EXPECT_FALSE(key.starts_with("ostrel-hop-")) << key;
    EXPECT_NE(key, "authorization");
  }
  Answer(tunnel, {"answer-1", "answer-2"});

  CallResult res = ReadAnswer(call);
  EXPECT_TRUE(res.end) << res.end.error().Text();
  EXPECT_EQ(res.messages, (std::vector<std::string>{"answer-1", "answer-2"}));
  EXPECT_EQ(res.header.Get("x-agent-header"), (std::vector<std::string>{"from-agent"}));
  EXPECT_EQ(res.trailer.Get("x-agent-trailer"), (std::vector<std::string>{"done"}));
}

TEST_F(RouterTest, CallWaitsForATunnelAndReachesTheAgentOnItsOwnInstance) {
  // A unary method is routed as a stream too; the call starts before the agent has any tunnel.
  auto call = a_->Call(Ctx(), kUnary, kAgentId);
  ASSERT_TRUE(call.Send(RawFrame::FromBytes("request")));
  ASSERT_TRUE(call.CloseSend());
  auto tunnel = a_->OpenTunnel(Ctx(), kAgentId);
  AgentRequest req = ReadRequest(tunnel);
  EXPECT_EQ(req.info.method_name(), kUnary);
  EXPECT_EQ(req.messages, (std::vector<std::string>{"request"}));
  Answer(tunnel, {"response"});
  CallResult res = ReadAnswer(call);
  EXPECT_TRUE(res.end) << res.end.error().Text();
  EXPECT_EQ(res.messages, (std::vector<std::string>{"response"}));
}

// An instance reaches its own private API in process: the call is answered although nothing listens where
// the instance's URL points, and it went through the private API's handler as any routed call.
TEST_F(RouterTest, CallToAnAgentOnItsOwnInstanceStaysInTheProcess) {
  Instance own(redis_->Port(), sink_, /*own_in_process=*/true);
  ExpectACallAnswered(own, own, "response");

  // Another instance, which reaches it by its URL, finds nothing there.
  auto peer = a_->pool().Dial(Ctx(), own.own_url());
  ASSERT_TRUE(peer.has_value());
  auto [short_ctx, cancel] = base::WithTimeout(Ctx(), 2s);
  auto direct = peer->NewStream(short_ctx, kBidi, {.codec = &tool::grpctool::RawCodecWithProtoFallback::Get()});
  ASSERT_TRUE(direct.has_value());
  RawFrame frame;
  EXPECT_FALSE(direct->Recv(frame));
  cancel();
}

// A call to an agent on the instance's own private API, which is reached in process, is still held back by
// an agent that does not read: the caller's sends stop finding room long before all it has is taken.
TEST_F(RouterTest, AnAgentThatDoesNotReadHoldsBackACallerOnItsOwnInstance) {
  Instance own(redis_->Port(), sink_, /*own_in_process=*/true);
  auto tunnel = own.OpenTunnel(Ctx(), kAgentId + 2);
  auto call = own.Call(Ctx(), kBidi, kAgentId + 2);
  const std::string piece(64 * 1024, 'x');
  constexpr int kMaxPieces = 1024;  // 64 MiB
  int taken = 0;
  bool held_back = false;
  while (taken < kMaxPieces) {
    bool refused = false;
    call.SendAsync(RawFrame::FromBytes(piece), [&](base::Result<void> r) {
      if (!r && r.error().Code() == base::StatusCode::kResourceExhausted) refused = true;
    });
    if (!refused) {
      ++taken;
      continue;
    }
    // Room that does not come within a second: everything on the way is full.
    auto room = std::make_shared<std::promise<base::Result<void>>>();
    auto got = room->get_future();
    call.WhenSendable([room](base::Result<void> r) { room->set_value(std::move(r)); });
    if (got.wait_for(1s) != std::future_status::ready) {
      held_back = true;
      break;
    }
    ASSERT_TRUE(got.get());
  }
  EXPECT_TRUE(held_back) << taken << " pieces of 64 KiB taken";
  EXPECT_LT(taken, 512) << "more than 32 MiB held on the way to an agent that does not read";

  // The agent reads at last: what was taken arrives, in order.
  rpc::ConnectResponse resp;
  ASSERT_TRUE(tunnel.Recv(resp));
  ASSERT_TRUE(resp.has_request_info()) << resp.DebugString();
  for (int i = 0; i < 3; ++i) {
    resp.Clear();
    ASSERT_TRUE(tunnel.Recv(resp));
    ASSERT_TRUE(resp.has_message());
    EXPECT_EQ(resp.message().data(), piece);
  }
  call.Cancel();
}

TEST_F(RouterTest, AgentErrorsAndBadFramesEndTheCall) {
  struct Case {
    std::string name;
    std::optional<std::pair<int, std::string>> error;
    bool header_first;
    base::StatusCode want;
    std::string want_message;
  };
  const Case cases[] = {
      {"error after the trailer", std::pair<int, std::string>{5, "no such pod"}, true, base::StatusCode::kNotFound,
       "no such pod"},
      // No error frame may follow `tunnel_ready` at once: the serving instance ends its call with the status.
      {"error at once", std::pair<int, std::string>{5, "no such pod"}, false, base::StatusCode::kNotFound,
       "no such pod"},
      {"error at once with OK", std::pair<int, std::string>{0, "fine"}, false, base::StatusCode::kUnavailable,
       "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tunnel = b_->OpenTunnel(Ctx(), kAgentId);
    auto call = a_->Call(Ctx(), kBidi, kAgentId);
    ASSERT_TRUE(call.CloseSend());
    ReadRequest(tunnel);
    if (c.header_first) {
      Answer(tunnel, {}, c.error);
    } else {
      rpc::ConnectRequest frame;
      frame.mutable_error()->mutable_status()->set_code(c.error->first);
      frame.mutable_error()->mutable_status()->set_message(c.error->second);
      ASSERT_TRUE(tunnel.Send(frame));
      ASSERT_TRUE(tunnel.CloseSend());
    }
    CallResult res = ReadAnswer(call);
    ASSERT_FALSE(res.end);
    EXPECT_EQ(pillar::rpc::StatusCodeOf(res.end.error()), c.want) << res.end.error().Text();
    EXPECT_EQ(pillar::rpc::StatusMessage(res.end.error()), c.want_message);
  }
  EXPECT_NE(sink_->Text().find("Failed to route request: visitor"), std::string::npos);
}

// An agent's header is its own map of keys and values: one that gRPC cannot send (a key with a space, a text
// value with a line break) ends that call with an error, never the instance, which routes the next call.
TEST_F(RouterTest, AnAgentHeaderGrpcCannotSendEndsTheCallAndNotTheInstance) {
  const std::pair<std::string, std::string> bad[] = {{"bad key", "v"}, {"x-text", "a\r\nx-injected: 1"}};
  for (const auto& [key, value] : bad) {
    SCOPED_TRACE(key);
    auto tunnel = b_->OpenTunnel(Ctx(), kAgentId);
    auto call = a_->Call(Ctx(), kBidi, kAgentId);
    ASSERT_TRUE(call.CloseSend());
    ReadRequest(tunnel);
    rpc::ConnectRequest frame;
    (*frame.mutable_header()->mutable_meta())[key].add_value(value);
    ASSERT_TRUE(tunnel.Send(frame));
    frame.Clear();
    frame.mutable_message()->set_data("never seen");
    (void)tunnel.Send(frame);
    (void)tunnel.CloseSend();
    CallResult res = ReadAnswer(call);
    ASSERT_FALSE(res.end);
    EXPECT_EQ(pillar::rpc::StatusCodeOf(res.end.error()), base::StatusCode::kInternal) << res.end.error().Text();
    EXPECT_TRUE(res.messages.empty());
  }
  ExpectACallAnswered(*b_, *a_, "answer");
}

TEST_F(RouterTest, RoutingKeyMustBeOneDecimalNumber) {
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::string want_message;
  };
  const Case cases[] = {
      {"none", {}, "Expecting a single ostrel-hop-routing-agent-id, got 0"},
      {"two", {"1", "2"}, "Expecting a single ostrel-hop-routing-agent-id, got 2"},
      {"not a number", {"12x"}, "Invalid ostrel-hop-routing-agent-id"},
  };
  auto peer = a_->pool().Dial(Ctx(), b_->own_url());
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pillar::rpc::Metadata md;
    if (!c.values.empty()) md.Set(kRoutingAgentIdMetadataKey, c.values);
    // Both sides: the internal server's and the private API's.
    auto sending = a_->CallWithMetadata(Ctx(), kBidi, md);
    auto receiving = peer->NewStream(pillar::rpc::WithOutgoingMetadata(Ctx(), md), kBidi,
                                     {.codec = &tool::grpctool::RawCodecWithProtoFallback::Get()});
    ASSERT_TRUE(receiving.has_value());
    for (pillar::rpc::ClientStream* s : {&sending, &*receiving}) {
      CallResult res = ReadAnswer(*s);
      ASSERT_FALSE(res.end);
      EXPECT_EQ(pillar::rpc::StatusCodeOf(res.end.error()), base::StatusCode::kInvalidArgument);
      EXPECT_EQ(pillar::rpc::StatusMessage(res.end.error()), c.want_message);
    }
  }
}

TEST_F(RouterTest, PoolDialsGrpcAndGrpcsOnly) {
  EXPECT_TRUE(a_->pool().Dial(Ctx(), "grpc://127.0.0.1:1").has_value());
  EXPECT_TRUE(a_->pool().Dial(Ctx(), "grpcs://127.0.0.1:1").has_value());
  auto http = a_->pool().Dial(Ctx(), "http://127.0.0.1:1");
  ASSERT_FALSE(http.has_value());
  EXPECT_EQ(http.error().Text(), "unsupported ostrel URL scheme: http");
}

TEST_F(RouterTest, InstanceHoldingTheTunnelDiesMidCall) {
  auto tunnel = b_->OpenTunnel(Ctx(), kAgentId);
  auto call = a_->Call(Ctx(), kBidi, kAgentId);
  ASSERT_TRUE(call.Send(RawFrame::FromBytes("one")));
  rpc::ConnectResponse resp;
  ASSERT_TRUE(tunnel.Recv(resp));
  ASSERT_TRUE(resp.has_request_info());

  b_->StopPrivateApi();
  CallResult res = ReadAnswer(call);
  ASSERT_FALSE(res.end);
  ExpectEndedByTheFault(res.end.error());

  // The instance that is left goes on serving the agent's tunnels.
  ExpectACallAnswered(*a_, *a_, "still here");
}

TEST_F(RouterTest, AgentDroppingItsTunnelMidCallEndsTheCall) {
  auto [tunnel_ctx, drop] = base::WithCancel(Ctx());
  auto tunnel = b_->OpenTunnel(tunnel_ctx, kAgentId);
  auto call = a_->Call(Ctx(), kBidi, kAgentId);
  rpc::ConnectResponse resp;
  ASSERT_TRUE(tunnel.Recv(resp));
  ASSERT_TRUE(resp.has_request_info());
  drop();
  CallResult res = ReadAnswer(call);
  ASSERT_FALSE(res.end);
  ExpectEndedByTheFault(res.end.error());
}

TEST_F(RouterTest, CallWaitsOutARedisRestart) {
  auto tunnel = b_->OpenTunnel(Ctx(), kAgentId);
  redis_->Stop();
  auto call = a_->Call(Ctx(), kBidi, kAgentId);
  ASSERT_TRUE(call.CloseSend());
  // Wait until the router has met the stopped Redis, so that the restart happens mid-call.
  for (auto deadline = std::chrono::steady_clock::now() + kTimeout;
       sink_->Text().find("GetTunnelsByAgentId()") == std::string::npos;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << sink_->Text();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(redis_->Restart());
  // The restarted Redis is empty until the instance rewrites its records.
  ReadRequest(tunnel);
  Answer(tunnel, {"after restart"});
  CallResult res = ReadAnswer(call);
  EXPECT_TRUE(res.end) << res.end.error().Text();
  EXPECT_EQ(res.messages, (std::vector<std::string>{"after restart"}));
}

TEST_F(RouterTest, CallsWaitingForATunnelHoldNoThreadEach) {
  // One call end to end first, so that the threads the RPC library makes on first use are there already.
  ASSERT_NO_FATAL_FAILURE(ExpectACallAnswered(*b_, *a_, "warm-up"));
  const int threads_before = base::CountThreadsForTest();
  const int reads_before = a_->querier().Counts().first;

  constexpr int kCalls = 100;
  std::vector<pillar::rpc::ClientStream> calls;
  for (int i = 0; i < kCalls; ++i) {
    pillar::rpc::Metadata extra;
    extra.Set("x-call", {std::to_string(i)});
    calls.push_back(a_->Call(Ctx(), kBidi, kAgentId, std::move(extra)));
    ASSERT_TRUE(calls.back().Send(RawFrame::FromBytes("call-" + std::to_string(i))));
    ASSERT_TRUE(calls.back().CloseSend());
  }
  // No tunnel anywhere: every call has read the records and found none, and the calls have come back from
  // their pauses for more reads.
  for (auto deadline = std::chrono::steady_clock::now() + kTimeout;;) {
    auto [reads, distinct] = a_->querier().Counts();
    if (distinct == kCalls && reads - reads_before >= 2 * kCalls) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << reads << " reads for " << distinct << " calls";
    std::this_thread::sleep_for(10ms);
  }
  // Under load the burst of new calls can grow the worker pools for a while; their idle threads end after
  // the pools' idle time, while a thread held by each waiting call would stay as long as the calls wait.
  int threads_waiting = base::CountThreadsForTest();
  for (auto deadline = std::chrono::steady_clock::now() + kTimeout;
       threads_waiting - threads_before >= kCalls / 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    threads_waiting = base::CountThreadsForTest();
  }
  EXPECT_LT(threads_waiting - threads_before, kCalls / 2)
      << threads_before << " threads before the calls, " << threads_waiting << " while they wait";

  // Tunnels come: every waiting call reaches the agent and gets its own answer back.
  // A tunnel's end cancels what it carries: each stays open until its call has read the answer.
  std::vector<pillar::rpc::ClientStream> tunnels;
  for (int i = 0; i < kCalls; ++i) {
    tunnels.push_back(b_->OpenTunnel(Ctx(), kAgentId));
    AgentRequest req = ReadRequest(tunnels.back());
    Answer(tunnels.back(), req.messages);
  }
  for (int i = 0; i < kCalls; ++i) {
    CallResult res = ReadAnswer(calls[static_cast<size_t>(i)]);
    EXPECT_TRUE(res.end) << i << ": " << res.end.error().Text();
    EXPECT_EQ(res.messages, (std::vector<std::string>{"call-" + std::to_string(i)})) << i;
  }
}

}  // namespace
}  // namespace agent_server::cmd::ostrel::ostrelapp
