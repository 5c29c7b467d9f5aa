/*
 * Drives a `TunnelRegistry` through a gRPC test server, with each test playing the agent that
 * opens `Connect`, the caller whose call is forwarded, or both. The fixture keeps `Run` going on a
 * thread of its own; the `Connect` handler files tunnels with `HandleTunnel`, and the call handler
 * waits in `FindTunnelAsync`, forwards through what it gets and finishes the call with the result.
 * A recording registerer takes the place of the Redis writes. Since the owner task makes those
 * writes apart from the matching, tests wait on the recorded counts to order their steps instead
 * of assuming that an opened tunnel is already idle.
 */
#include "agent-server/internal/module/reverse_tunnel/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent-server/internal/tool/grpctool/http_pipe.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "agent-server/internal/tool/grpctool/raw_codec.h"
#include "base/mutex.h"
#include "pillar/rpc/status.h"
#include "tests/support/grpc_server.h"

namespace agent_server::module::reverse_tunnel::tunnel {
namespace {

namespace rpc = ::varnel::agent::reverse_tunnel::rpc;
using namespace std::chrono_literals;
using pillar::rpc::RawFrame;

// Full gRPC method paths: the server handlers and the client streams are matched by these strings.
// `kCall` is also the method name the agent must see in the forwarded request info.
constexpr char kConnect[] = "/varnel.agent.reverse_tunnel.rpc.ReverseTunnel/Connect";
constexpr char kCall[] = "/test.Agent/Call";
constexpr char kOwnUrl[] = "grpc://127.0.0.1:8155";

// The tunnel tracker's registration side, remembering which tunnels are advertised. Thread-safe.
class RecordingRegisterer : public tracker::Registerer {
 public:
  // Runs in the registry's owner task. `waiting_` goes up before the hold is checked and is
  // signalled, so `WaitHeld` can see a registration that is stuck; the record and the count are
  // written only after the hold ends, so a held registration is not yet counted.
  bool RegisterTunnel(const base::Context&, std::shared_ptr<const tracker::TunnelInfo> info) override {
    base::MutexLock lock(&mu_);
    ++waiting_;
    changed_.SignalAll();
    // Waiting gives up `mu_`, so `Release` and the counting methods can still take it while a
    // registration is held. With no hold the condition is true at once and nothing waits.
    changed_.Wait(lock, [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !held_; });
    --waiting_;
    advertised_[info->connection_id()] = *info;
    ++registrations_;
    changed_.SignalAll();
    return true;
  }
  // The hold does not apply here. Erasing an id that is not recorded changes nothing, and the
  // signal wakes a `WaitAdvertised` that waits for a smaller count.
  bool UnregisterTunnel(const base::Context&, std::shared_ptr<const tracker::TunnelInfo> info) override {
    base::MutexLock lock(&mu_);
    advertised_.erase(info->connection_id());
    ++unregistrations_;
    changed_.SignalAll();
    return true;
  }
  // Waits until `n` tunnels of `agent_id` are advertised.
  void WaitAdvertised(int64_t agent_id, size_t n) {
    // Waits for exactly `n`, not at least `n`, so that 0 can mean "withdrawn". A timeout ends just
    // this helper, as a fatal gtest assertion returns from the function it stands in; the test's
    // own body goes on.
    base::MutexLock lock(&mu_);
    ASSERT_TRUE(changed_.WaitUntil(lock, std::chrono::steady_clock::now() + 20s, [&] { return CountLocked(agent_id) == n; }))
        << "advertised: " << CountLocked(agent_id) << ", want " << n;
  }
  size_t Count(int64_t agent_id) {
    base::MutexLock lock(&mu_);
    return CountLocked(agent_id);
  }
  std::vector<tracker::TunnelInfo> Advertised() {
    // Copies the records out, so the caller can look at them without the lock while the owner task
    // goes on changing the map.
    base::MutexLock lock(&mu_);
    std::vector<tracker::TunnelInfo> out;
    for (auto& [_, info] : advertised_) out.push_back(info);
    return out;
  }
  int registrations() {
    base::MutexLock lock(&mu_);
    return registrations_;
  }
  // Waits until `n` registrations were made in all.
  void WaitRegistrations(int n) {
    // Unlike the number of advertised tunnels, this count never goes down, so "at least `n`"
    // cannot miss a value that was passed quickly.
    base::MutexLock lock(&mu_);
    ASSERT_TRUE(changed_.WaitUntil(lock, std::chrono::steady_clock::now() + 20s,
                                   [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return registrations_ >= n; }))
        << "registrations: " << registrations_ << ", want " << n;
  }
  // While held, a registration waits, as one to a slow Redis does, and so does the registry's owner task.
  void Hold() {
    base::MutexLock lock(&mu_);
    held_ = true;
  }
  void Release() {
    // Cleared under the lock and then signalled, so a registration between its check of `held_`
    // and its sleep cannot miss the change.
    base::MutexLock lock(&mu_);
    held_ = false;
    changed_.SignalAll();
  }
  // Waits until a registration waits in the hold.
  void WaitHeld() {
    base::MutexLock lock(&mu_);
    ASSERT_TRUE(changed_.WaitUntil(lock, std::chrono::steady_clock::now() + 20s,
                                   [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return waiting_ > 0; }));
  }

 private:
  size_t CountLocked(int64_t agent_id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    size_t n = 0;
    for (auto& [_, info] : advertised_) n += info.agent_id() == agent_id ? 1 : 0;
    return n;
  }
  base::Mutex mu_;
  base::CondVar changed_;
  // Keyed by connection id, so two tunnels of one agent are two records; registering the same id
  // again would replace its record.
  std::map<int64_t, tracker::TunnelInfo> advertised_ ABSL_GUARDED_BY(mu_);
  int registrations_ ABSL_GUARDED_BY(mu_) = 0;
  int unregistrations_ ABSL_GUARDED_BY(mu_) = 0;
  bool held_ ABSL_GUARDED_BY(mu_) = false;
  // Registrations that have entered `RegisterTunnel` and not yet got past the hold.
  int waiting_ ABSL_GUARDED_BY(mu_) = 0;
};

// Passes the agent's answer on to the forwarded call's own caller.
class PassOn : public TunnelDataCallback {
 public:
  // Shares the caller's stream with the handler's callbacks, since the answer arrives after the
  // handler itself has returned.
  explicit PassOn(std::shared_ptr<pillar::rpc::ServerStream> in) : in_(std::move(in)) {}
  // The error passed to `next` becomes the call's result, which the handler then gives to
  // `Finish`. The cast takes the agent's number as a `base::StatusCode` unchanged;
  // `AnswerWithError` does the reverse, so an agent's `kNotFound` with "no such thing" reaches the
  // caller as just that.
  void Error(RpcStatus status, Next next) override {
    next(base::Fail(pillar::rpc::NewStatusError(static_cast<base::StatusCode>(status.code()), status.message())));
  }
  // The outcome of the send goes straight to `next`: a caller that is gone makes it an error,
  // which ends the forwarding.
  void Header(ValuesMap meta, Next next) override { next(in_->SendHeader(tool::grpctool::ValuesMapToMeta(meta))); }
  // `next` is handed to the send, so the tunnel reads the agent's next frame only once this one's
  // send has reported. A slow caller thereby slows the agent down instead of letting messages pile
  // up.
  void Message(std::string data, Next next) override { in_->SendAsync(RawFrame::FromBytes(data), std::move(next)); }
  void Trailer(ValuesMap meta, Next next) override {
    // Only stores the metadata, so it reports success at once; gRPC sends trailers with the final
    // status, which is why this must come before the handler's `Finish`.
    in_->SetTrailer(tool::grpctool::ValuesMapToMeta(meta));
    next(base::Ok());
  }

 private:
  std::shared_ptr<pillar::rpc::ServerStream> in_;
};

// Returns 0 when the key is missing, which the `Connect` handler uses to tell tunnels without
// "age-limited" from those with it. The first value must be a decimal number, as `std::stoll`
// throws on other text.
int64_t AgentIdOf(const base::Context& ctx, std::string_view key) {
  const pillar::rpc::Metadata* md = pillar::rpc::IncomingMetadata(ctx);
  if (md == nullptr || md->Get(key).empty()) return 0;
  return std::stoll(md->Get(key).front());
}

// A small descriptor that the registry accepts: one service with one method. An empty one is
// refused, as `FirstFrameMustBeADescriptor` shows.
rpc::ConnectRequest DescriptorFrame() {
  rpc::ConnectRequest req;
  auto* service = req.mutable_descriptor_()->mutable_agent_descriptor()->add_services();
  service->set_name("test.Agent");
  service->add_methods()->set_name("Call");
  return req;
}

class TunnelRegistryTest : public ::testing::Test {
 protected:
  // The order matters: the registry exists and `Run` has been launched before the server starts,
  // so the handlers, which use `registry_`, find it ready. The client connection comes last
  // because it needs the started server.
  void SetUp() override {
    auto registry = TunnelRegistry::New(pillar::log::Logger::Nop(), registerer_, kOwnUrl, max_queued_);
    ASSERT_TRUE(registry.has_value());
    registry_ = std::move(*registry);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop_registry_ = cancel;
    running_ = std::async(std::launch::async, [this, ctx = ctx] { return registry_->Run(ctx); });

    pillar::rpc::ServerOptions options;
    // Server and client use the same codec because one connection carries both kinds of stream:
    // protobuf frames on `kConnect` and raw bytes on `kCall`.
    options.codec = &tool::grpctool::RawCodecWithProtoFallback::Get();
    options.middleware = {tool::grpctool::StreamServerValidatingInterceptor()};
    server_ = std::make_unique<testsupport::GrpcTestServer>(std::move(options));
    server_->server().HandleAsync(kConnect, [this](pillar::rpc::ServerStream stream) {
      api::AgentInfo info;
      info.Id = AgentIdOf(stream.Context(), "agent-id");
      base::Context ctx = stream.Context();
      // As the module bounds a tunnel's wait by the maximum connection age; the test says when it passes.
      if (AgentIdOf(ctx, "age-limited") != 0) {
        // A child of the stream's context, so the tunnel's wait still ends when the agent leaves,
        // and now also when `PassAgeLimits` calls the stored cancel function. The lock is needed
        // because handlers run on the server's threads and not on the test's.
        auto [limited, pass] = base::WithCancel(ctx);
        ctx = limited;
        base::MutexLock lock(&limits_mu_);
        age_limits_.push_back(pass);
      }
      // The agent id and the context are read before this line because the stream is moved away
      // here.
      registry_->HandleTunnel(ctx, info, std::move(stream));
    });
    server_->server().HandleAsync(kCall, [this](pillar::rpc::ServerStream stream) {
      // Held by shared pointer because the wait, the forwarding and the final callback all outlive
      // this handler, which returns at once.
      auto in = std::make_shared<pillar::rpc::ServerStream>(std::move(stream));
      registry_->FindTunnelAsync(in->Context(), AgentIdOf(in->Context(), "target-agent"),
                                 [in](base::Result<std::shared_ptr<Tunnel>> t) {
                                   if (!t) {
                                     // No tunnel came: the call ends with the search's own error,
                                     // for example when the caller gave up or the registry
                                     // stopped.
                                     in->Finish(base::Result<void>(base::Fail(t.error())));
                                     return;
                                   }
                                   (*t)->ForwardStream(in, std::make_shared<PassOn>(in),
                                                       [in, t = *t](base::Result<void> r) {
                                                         // The captured `t` keeps the tunnel alive until the
                                                         // forwarding has ended. `Done` is permitted here
                                                         // because it does nothing after `ForwardStream`.
                                                         t->Done();
                                                         in->Finish(r);
                                                       });
                                 });
    });
    server_->Start();
    conn_.emplace(server_->TcpConn({.codec = &tool::grpctool::RawCodecWithProtoFallback::Get()}));
  }

  void TearDown() override {
    // The server goes first because its handlers call into `registry_`; only then is `Run` ended.
    server_.reset();
    StopRegistry();
  }

  // The maximum connection age of every tunnel opened with "age-limited" passes now.
  void PassAgeLimits() {
    std::vector<base::CancelFunc> limits;
    {
      // The list is swapped out under the lock and cancelled after it, so whatever a cancellation
      // sets off does not run with `limits_mu_` held. A second call finds the list empty and does
      // nothing.
      base::MutexLock lock(&limits_mu_);
      limits.swap(age_limits_);
    }
    for (auto& pass : limits) pass();
  }

  void StopRegistry() {
    // Taking the result leaves the future invalid, so `TearDown` may call this again after a test
    // has stopped the registry itself. On return `Run` has finished, and it is expected to have
    // ended without error.
    if (!running_.valid()) return;
    stop_registry_();
    EXPECT_TRUE(running_.get());
  }

  // Opens a tunnel of `agent_id` and sends the descriptor.
  pillar::rpc::ClientStream OpenTunnel(int64_t agent_id, base::Context ctx = base::Context::Background()) {
    // Returns once the descriptor is sent, which says nothing about the registry having filed the
    // tunnel; a test that needs it idle waits with `WaitAdvertised`.
    ctx = pillar::rpc::AppendToOutgoingMetadata(ctx, "agent-id", std::to_string(agent_id));
    auto stream = conn_->NewStream(ctx, kConnect);
    EXPECT_TRUE(stream.has_value());
    EXPECT_TRUE(stream->Send(DescriptorFrame()));
    return std::move(*stream);
  }

  pillar::rpc::ClientStream StartCall(int64_t agent_id, base::Context ctx = base::Context::Background()) {
    // The call handler looks for a tunnel of this agent id. Nothing is sent or half-closed here,
    // so each test decides when the request goes on and when it ends.
    ctx = pillar::rpc::AppendToOutgoingMetadata(ctx, "target-agent", std::to_string(agent_id));
    auto stream = conn_->NewStream(ctx, kCall);
    EXPECT_TRUE(stream.has_value());
    return std::move(*stream);
  }

  // Read in `SetUp`, so a derived fixture must change it in its constructor.
  size_t max_queued_ = kMaxQueuedEvents;
  base::Mutex limits_mu_;
  std::vector<base::CancelFunc> age_limits_ ABSL_GUARDED_BY(limits_mu_);
  RecordingRegisterer registerer_;
  std::unique_ptr<TunnelRegistry> registry_;
  std::function<void()> stop_registry_;
  std::future<base::Result<void>> running_;
  std::unique_ptr<testsupport::GrpcTestServer> server_;
  std::optional<pillar::rpc::ClientConn> conn_;
};

// The agent's side of one forwarded call: reads the request up to `close_send`, then answers.
struct AgentExchange {
  rpc::RequestInfo info;
  // In the order received; empty when the caller half-closed without sending.
  std::vector<std::string> messages;
};

// Blocks until the `close_send` frame, so the caller must half-close before this is called or from
// another thread.
AgentExchange ReadRequest(pillar::rpc::ClientStream& tunnel) {
  AgentExchange ex;
  rpc::ConnectResponse resp;
  EXPECT_TRUE(tunnel.Recv(resp));
  EXPECT_TRUE(resp.has_request_info()) << resp.DebugString();
  ex.info = resp.request_info();
  for (;;) {
    resp.Clear();
    auto r = tunnel.Recv(resp);
    EXPECT_TRUE(r) << r.error().Text();
    // A failed receive leaves the loop too, since later ones would fail as well and the loop would
    // not end.
    if (!r || resp.has_close_send()) break;
    EXPECT_TRUE(resp.has_message());
    ex.messages.push_back(resp.message().data());
  }
  return ex;
}

// Sends header, messages, trailer and half-close in the order the tunnel demands; a message ahead
// of the header fails the forwarding. An empty `messages` gives an answer of header and trailer
// alone.
void SendAnswer(pillar::rpc::ClientStream& tunnel, const std::vector<std::string>& messages) {
  rpc::ConnectRequest frame;
  (*frame.mutable_header()->mutable_meta())["x-agent-header"].add_value("h");
  ASSERT_TRUE(tunnel.Send(frame));
  for (const auto& m : messages) {
    frame.Clear();
    frame.mutable_message()->set_data(m);
    ASSERT_TRUE(tunnel.Send(frame));
  }
  frame.Clear();
  (*frame.mutable_trailer()->mutable_meta())["x-agent-trailer"].add_value("t");
  ASSERT_TRUE(tunnel.Send(frame));
  ASSERT_TRUE(tunnel.CloseSend());
}

base::StatusCode CodeOf(const base::Result<void>& r) {
  return r ? base::StatusCode::kOk : pillar::rpc::StatusCodeOf(r.error());
}

// The agent answers the forwarded `call` with an `error` frame alone and ends its side; returns how the call
// ends.
base::Error AnswerWithError(pillar::rpc::ClientStream& tunnel, pillar::rpc::ClientStream& call, base::StatusCode code,
                            const std::string& message) {
  rpc::ConnectRequest frame;
  frame.mutable_error()->mutable_status()->set_code(static_cast<int>(code));
  frame.mutable_error()->mutable_status()->set_message(message);
  EXPECT_TRUE(tunnel.Send(frame));
  EXPECT_TRUE(tunnel.CloseSend());
  RawFrame got;
  auto end = call.Recv(got);
  EXPECT_FALSE(end) << "the call got a message";
  // The placeholder error lets the caller go on with its own comparisons after the failed
  // expectation, without reading an error that is not there.
  return end ? base::Error("the call got a message") : end.error();
}

// The error the agent's stream ends with (`kEOF`: without error), as the agent's next receive sees it.
base::Error TunnelEnd(pillar::rpc::ClientStream& tunnel) {
  // Call it after every frame sent to the agent has been read, because a frame still pending
  // counts as a failure here.
  rpc::ConnectResponse resp;
  auto r = tunnel.Recv(resp);
  EXPECT_FALSE(r) << "the agent got a frame: " << resp.DebugString();
  return r ? base::Error("the agent got a frame") : r.error();
}

TEST_F(TunnelRegistryTest, ForwardsOneCallThroughAnIdleTunnel) {
  auto tunnel = OpenTunnel(7);
  registerer_.WaitAdvertised(7, 1);
  auto advertised = registerer_.Advertised();
  ASSERT_EQ(advertised.size(), 1u);
  EXPECT_EQ(advertised[0].ostrel_url(), kOwnUrl);
  EXPECT_EQ(advertised[0].agent_descriptor().services(0).name(), "test.Agent");
  EXPECT_GE(advertised[0].connection_id(), 0);

  base::Context ctx = base::Context::Background();
  ctx = pillar::rpc::AppendToOutgoingMetadata(ctx, "authorization", "Bearer secret");
  ctx = pillar::rpc::AppendToOutgoingMetadata(ctx, "x-two", "a");
  ctx = pillar::rpc::AppendToOutgoingMetadata(ctx, "x-two", "b");
  auto call = StartCall(7, ctx);
  ASSERT_TRUE(call.Send(RawFrame::FromBytes("first")));
  // Larger than HTTP/2's default flow-control window of 65,535 bytes, so a long message is covered
  // next to the five bytes of "first".
  ASSERT_TRUE(call.Send(RawFrame::FromBytes(std::string(300000, 'x'))));
  ASSERT_TRUE(call.CloseSend());

  AgentExchange ex = ReadRequest(tunnel);
  EXPECT_EQ(ex.info.method_name(), kCall);
  EXPECT_FALSE(ex.info.meta().contains("authorization"));
  ASSERT_TRUE(ex.info.meta().contains("x-two"));
  EXPECT_EQ(std::vector<std::string>(ex.info.meta().at("x-two").value().begin(), ex.info.meta().at("x-two").value().end()),
            (std::vector<std::string>{"a", "b"}));
  // Metadata other than "authorization" passes through, even the key the handler used to choose
  // the agent.
  EXPECT_EQ(ex.info.meta().at("target-agent").value(0), "7");
  ASSERT_EQ(ex.messages.size(), 2u);
  EXPECT_EQ(ex.messages[0], "first");
  EXPECT_EQ(ex.messages[1].size(), 300000u);
  // Taken: no longer advertised (the record goes after the hand-over).
  registerer_.WaitAdvertised(7, 0);

  SendAnswer(tunnel, {"answer one", "answer two"});
  RawFrame got;
  ASSERT_TRUE(call.Recv(got));
  EXPECT_EQ(got.Bytes(), "answer one");
  ASSERT_TRUE(call.Recv(got));
  EXPECT_EQ(got.Bytes(), "answer two");
  auto end = call.Recv(got);
  ASSERT_FALSE(end);
  // `kEOF` is how a receive reports a stream that ended without error. The trailer is checked only
  // after it, as trailers arrive with the end of the stream.
  EXPECT_TRUE(base::Is(end.error(), pillar::rpc::kEOF)) << end.error().Text();
  EXPECT_EQ(call.Header()->Get("x-agent-header"), std::vector<std::string>{"h"});
  EXPECT_EQ(call.Trailer().Get("x-agent-trailer"), std::vector<std::string>{"t"});

  // The agent's stream ends without error after the one call.
  base::Error tunnel_end = TunnelEnd(tunnel);
  EXPECT_TRUE(base::Is(tunnel_end, pillar::rpc::kEOF)) << tunnel_end.Text();
}

TEST_F(TunnelRegistryTest, WaitingRequestGetsTheNextTunnelOfItsAgentOnly) {
  auto call = StartCall(7);
  ASSERT_TRUE(call.CloseSend());
  // A tunnel of another agent is advertised and left alone.
  auto other = OpenTunnel(8);
  registerer_.WaitAdvertised(8, 1);
  // Taken when agent 8's tunnel has been recorded. If agent 7's tunnel had gone through
  // `RegisterTunnel` before its hand-over, the later count would be higher by one.
  const int registrations = registerer_.registrations();
  auto tunnel = OpenTunnel(7);
  AgentExchange ex = ReadRequest(tunnel);
  EXPECT_TRUE(ex.messages.empty());
  // Handed over directly, never advertised.
  EXPECT_EQ(registerer_.registrations(), registrations);
  EXPECT_EQ(registerer_.Count(8), 1u);

  // An error right after the descriptor completes the forwarding and is the call's outcome.
  base::Error end = AnswerWithError(tunnel, call, base::StatusCode::kNotFound, "no such thing");
  EXPECT_EQ(pillar::rpc::StatusCodeOf(end), base::StatusCode::kNotFound);
  EXPECT_EQ(pillar::rpc::StatusMessage(end), "no such thing");
  EXPECT_TRUE(base::Is(TunnelEnd(tunnel), pillar::rpc::kEOF));
}

TEST_F(TunnelRegistryTest, TwoIdleTunnelsOneRequest) {
  auto a = OpenTunnel(7);
  auto b = OpenTunnel(7);
  // Both must be idle first, so the counts can be followed down from 2 to 1 to 0 as each search
  // takes one.
  registerer_.WaitAdvertised(7, 2);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto found = registry_->FindTunnel(ctx, 7);
  ASSERT_TRUE(found.has_value());
  // The record goes after the hand-over.
  registerer_.WaitAdvertised(7, 1);
  (*found)->Done();
  auto second = registry_->FindTunnel(ctx, 7);
  ASSERT_TRUE(second.has_value());
  registerer_.WaitAdvertised(7, 0);
  (*second)->Done();
  // Released unused: their agents' streams end without error.
  for (auto* t : {&a, &b}) {
    base::Error end = TunnelEnd(*t);
    EXPECT_TRUE(base::Is(end, pillar::rpc::kEOF)) << end.Text();
  }
}

TEST_F(TunnelRegistryTest, FindTunnelWhoseContextEndsReturnsItsError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto found = std::async(std::launch::async, [&, ctx = ctx] { return registry_->FindTunnel(ctx, 9); });
  // The timeout shows that the search waits instead of failing when agent 9 has no tunnel.
  EXPECT_EQ(found.wait_for(50ms), std::future_status::timeout);
  cancel();
  auto r = found.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  // A tunnel that arrives afterwards becomes idle and advertised.
  auto tunnel = OpenTunnel(9);
  registerer_.WaitAdvertised(9, 1);
}

TEST_F(TunnelRegistryTest, IdleTunnelWhoseAgentLeavesIsWithdrawn) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto tunnel = OpenTunnel(5, ctx);
  registerer_.WaitAdvertised(5, 1);
  // Ends the agent's stream from the client side, and with it the context under which the idle
  // tunnel waits.
  cancel();
  registerer_.WaitAdvertised(5, 0);
}

TEST_F(TunnelRegistryTest, StoppingWithdrawsIdleTunnelsAndAnswersWaitingRequests) {
  auto tunnel = OpenTunnel(5);
  registerer_.WaitAdvertised(5, 1);
  auto waiting = std::async(std::launch::async, [&] { return registry_->FindTunnel(base::Context::Background(), 6); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  StopRegistry();
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  // Needs no wait: `Run` withdraws the idle tunnels before it returns, and `StopRegistry` has
  // waited for that.
  EXPECT_EQ(registerer_.Count(5), 0u);
  rpc::ConnectResponse resp;
  auto end = tunnel.Recv(resp);
  ASSERT_FALSE(end);
  EXPECT_EQ(pillar::rpc::StatusCodeOf(end.error()), base::StatusCode::kCanceled);
  EXPECT_EQ(pillar::rpc::StatusMessage(end.error()), "context done");
  // Once stopped, a new request is answered at once.
  auto late = registry_->FindTunnel(base::Context::Background(), 6);
  EXPECT_TRUE(base::Is(late.error(), base::kCanceled));
}

TEST_F(TunnelRegistryTest, FirstFrameMustBeADescriptor) {
  struct Case {
    std::string name;
    std::function<void(pillar::rpc::ClientStream&)> agent;
    base::StatusCode want;
    std::string want_message;
  };
  const Case cases[] = {
      {"header first",
       [](pillar::rpc::ClientStream& s) {
         rpc::ConnectRequest frame;
         frame.mutable_header();
         ASSERT_TRUE(s.Send(frame));
       },
       base::StatusCode::kInvalidArgument, "Invalid oneof value type: varnel.agent.reverse_tunnel.rpc.Header"},
      {"closed at once", [](pillar::rpc::ClientStream& s) { ASSERT_TRUE(s.CloseSend()); },
       base::StatusCode::kUnavailable, "unavailable"},
      {"invalid descriptor",
       [](pillar::rpc::ClientStream& s) {
         rpc::ConnectRequest frame;
         frame.mutable_descriptor_();
         ASSERT_TRUE(s.Send(frame));
       },
       base::StatusCode::kUnavailable, "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened by hand because `OpenTunnel` would already have sent a valid descriptor.
    auto stream = conn_->NewStream(pillar::rpc::AppendToOutgoingMetadata(base::Context::Background(), "agent-id", "3"),
                                   kConnect);
    ASSERT_TRUE(stream.has_value());
    c.agent(*stream);
    rpc::ConnectResponse resp;
    auto end = stream->Recv(resp);
    ASSERT_FALSE(end);
    EXPECT_EQ(pillar::rpc::StatusCodeOf(end.error()), c.want) << end.error().Text();
    EXPECT_EQ(pillar::rpc::StatusMessage(end.error()), c.want_message);
  }
  // Each of the three streams was refused before it became an idle tunnel, so none of them reached
  // the registerer.
  EXPECT_EQ(registerer_.registrations(), 0);
}

TEST_F(TunnelRegistryTest, MessageBeforeHeaderFailsBothSides) {
  auto tunnel = OpenTunnel(4);
  registerer_.WaitAdvertised(4, 1);
  auto call = StartCall(4);
  ASSERT_TRUE(call.CloseSend());
  ReadRequest(tunnel);
  rpc::ConnectRequest frame;
  frame.mutable_message()->set_data("too early");
  ASSERT_TRUE(tunnel.Send(frame));
  RawFrame got;
  auto end = call.Recv(got);
  ASSERT_FALSE(end);
  EXPECT_NE(end.error().Text().find("transition from 1 to 3 is not allowed"), std::string::npos) << end.error().Text();
  // The two sides learn different things: the caller's error names the forbidden transition, while
  // the agent is told no more than "unavailable".
  base::Error tunnel_end = TunnelEnd(tunnel);
  EXPECT_EQ(pillar::rpc::StatusCodeOf(tunnel_end), base::StatusCode::kUnavailable);
  EXPECT_EQ(pillar::rpc::StatusMessage(tunnel_end), "unavailable");
}

TEST_F(TunnelRegistryTest, TunnelBreakingMidCallLeavesOtherTunnelsIdle) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto broken = OpenTunnel(4, ctx);
  registerer_.WaitAdvertised(4, 1);
  auto call = StartCall(4);
  ASSERT_TRUE(call.Send(RawFrame::FromBytes("x")));
  rpc::ConnectResponse resp;
  // The arrival of a frame proves that the tunnel has been taken and the forwarding is under way
  // before it is broken.
  ASSERT_TRUE(broken.Recv(resp));
  // The taken tunnel's record goes after the hand-over.
  registerer_.WaitAdvertised(4, 0);
  // Opened only after the count fell to 0, so the 1 awaited next is this tunnel's record and not a
  // leftover of the taken one.
  auto other = OpenTunnel(4);
  registerer_.WaitAdvertised(4, 1);
  cancel();
  RawFrame got;
  auto end = call.Recv(got);
  ASSERT_FALSE(end);
  // The exact code is left open; what counts is that the caller does not see a success.
  EXPECT_NE(CodeOf(end), base::StatusCode::kOk);
  EXPECT_EQ(registerer_.Count(4), 1u);
}

TEST_F(TunnelRegistryTest, UsedTunnelRefusesAnotherForwarding) {
  auto tunnel = OpenTunnel(2);
  registerer_.WaitAdvertised(2, 1);
  auto found = registry_->FindTunnel(base::Context::Background(), 2);
  ASSERT_TRUE(found.has_value());
  (*found)->Done();
  // Holds the result whether `done` runs inside `ForwardStream` or later on another thread. The
  // stream and the callback may be null in this call because the released tunnel refuses the
  // forwarding without using them.
  std::promise<base::Result<void>> result;
  (*found)->ForwardStream(nullptr, nullptr, [&](base::Result<void> r) { result.set_value(r); });
  auto r = result.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(pillar::rpc::StatusCodeOf(r.error()), base::StatusCode::kInternal);
  EXPECT_EQ(pillar::rpc::StatusMessage(r.error()), "Invalid state 2");
}

TEST_F(TunnelRegistryTest, SecondDoneStopsTheProgram) {
  // The child runs afresh rather than forked from a process with RPC threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto tunnel = OpenTunnel(2);
        registerer_.WaitAdvertised(2, 1);
        auto found = registry_->FindTunnel(base::Context::Background(), 2);
        (*found)->Done();
        (*found)->Done();
      },
      "Done\\(\\) called more than once");
}

// Reads the next frame the agent gets on `tunnel`.
rpc::ConnectResponse NextFrame(pillar::rpc::ClientStream& tunnel) {
  // Reads a single frame, for tests that act in the middle of a request, where `ReadRequest` would
  // block until `close_send`. A failed receive is reported and an empty frame returned.
  rpc::ConnectResponse resp;
  auto r = tunnel.Recv(resp);
  EXPECT_TRUE(r) << r.error().Text();
  return resp;
}

TEST_F(TunnelRegistryTest, AgentErrorRightAfterTheDescriptorIsTheCallsOutcome) {
  auto tunnel = OpenTunnel(11);
  registerer_.WaitAdvertised(11, 1);
  auto call = StartCall(11);
  ASSERT_TRUE(call.Send(RawFrame::FromBytes("request")));
  ASSERT_TRUE(call.CloseSend());
  AgentExchange ex = ReadRequest(tunnel);
  EXPECT_EQ(ex.messages, std::vector<std::string>{"request"});

  // No header, no trailer: only the error, then the agent's end of the stream.
  base::Error end = AnswerWithError(tunnel, call, base::StatusCode::kPermissionDenied, "the agent may not do that");
  EXPECT_EQ(pillar::rpc::StatusCodeOf(end), base::StatusCode::kPermissionDenied) << end.Text();
  EXPECT_EQ(pillar::rpc::StatusMessage(end), "the agent may not do that");
  // The forwarding completed: the agent's stream ends without error.
  base::Error tunnel_end = TunnelEnd(tunnel);
  EXPECT_TRUE(base::Is(tunnel_end, pillar::rpc::kEOF)) << tunnel_end.Text();
}

TEST_F(TunnelRegistryTest, CallerThatHalfClosesAtOnceSendsRequestInfoThenCloseSend) {
  auto tunnel = OpenTunnel(12);
  registerer_.WaitAdvertised(12, 1);
  auto call = StartCall(12);
  ASSERT_TRUE(call.CloseSend());
  rpc::ConnectResponse first = NextFrame(tunnel);
  ASSERT_TRUE(first.has_request_info()) << first.DebugString();
  EXPECT_EQ(first.request_info().method_name(), kCall);
  rpc::ConnectResponse second = NextFrame(tunnel);
  EXPECT_TRUE(second.has_close_send()) << second.DebugString();

  SendAnswer(tunnel, {});
  RawFrame got;
  auto end = call.Recv(got);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), pillar::rpc::kEOF)) << end.error().Text();
  EXPECT_EQ(call.Trailer().Get("x-agent-trailer"), std::vector<std::string>{"t"});
  EXPECT_TRUE(base::Is(TunnelEnd(tunnel), pillar::rpc::kEOF));
}

// The age limit ends only the wait of an idle tunnel: a forwarding under way runs to its end, and the
// agent's stream ends with its result.
TEST_F(TunnelRegistryTest, ForwardingStillRunningWhenTheAgeLimitPassesCompletes) {
  auto tunnel = OpenTunnel(13, pillar::rpc::AppendToOutgoingMetadata(base::Context::Background(), "age-limited", "1"));
  registerer_.WaitAdvertised(13, 1);
  auto call = StartCall(13);
  ASSERT_TRUE(call.Send(RawFrame::FromBytes("slow request")));
  // Seeing the request info first proves that the tunnel is no longer idle; if the limit passed
  // earlier, it would end the wait and there would be no forwarding to test.
  rpc::ConnectResponse info = NextFrame(tunnel);
  ASSERT_TRUE(info.has_request_info());

  // The agent is still working when the limit passes.
  PassAgeLimits();
  // Half-closed only after the limit, so the rest of the request has to cross the tunnel after it
  // as well as the answer.
  ASSERT_TRUE(call.CloseSend());
  rpc::ConnectResponse message = NextFrame(tunnel);
  EXPECT_EQ(message.message().data(), "slow request");
  EXPECT_TRUE(NextFrame(tunnel).has_close_send());
  SendAnswer(tunnel, {"late answer"});

  RawFrame got;
  ASSERT_TRUE(call.Recv(got));
  EXPECT_EQ(got.Bytes(), "late answer");
  auto end = call.Recv(got);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), pillar::rpc::kEOF)) << end.error().Text();
  base::Error tunnel_end = TunnelEnd(tunnel);
  EXPECT_TRUE(base::Is(tunnel_end, pillar::rpc::kEOF)) << tunnel_end.Text();
  registerer_.WaitAdvertised(13, 0);
}

// A registry that lets one idle tunnel wait for its advertisement at a time.
class TunnelRegistryQueueTest : public TunnelRegistryTest {
 protected:
  // Base and derived constructors both run before `SetUp`, which passes this value to the
  // registry.
  TunnelRegistryQueueTest() { max_queued_ = 1; }
};

TEST_F(TunnelRegistryQueueTest, TunnelsBeyondTheAdvertisementQueueAreRefusedAndRequestsStillServed) {
  // The owner task is held in the first tunnel's advertisement, as it is by a slow Redis.
  registerer_.Hold();
  auto first = OpenTunnel(14);
  // Makes sure the owner task has taken the first advertisement out of the queue. While it was
  // still queued it would fill the single slot, and all three later tunnels would be refused
  // instead of two.
  registerer_.WaitHeld();

  // One more waits; the others are refused at once.
  std::vector<pillar::rpc::ClientStream> more;
  // One fills the free slot and two are refused. They are separate streams, so which one gets the
  // slot is not known; that is why the test receives on all three at once and counts the ends.
  for (int i = 0; i < 3; ++i) more.push_back(OpenTunnel(14));
  // Shared with the receives, which may end after the test's body.
  struct Ends {
    base::Mutex mu;
    base::CondVar changed;
    std::vector<base::Result<void>> ends ABSL_GUARDED_BY(mu);
    std::vector<rpc::ConnectResponse> targets;
  };
  auto ends = std::make_shared<Ends>();
  // Sized before the receives start and not changed after, because each receive is given a pointer
  // to its element and growth could move them.
  ends->targets.resize(more.size());
  for (size_t i = 0; i < more.size(); ++i) {
    more[i].RecvAsync(&ends->targets[i], [ends](base::Result<void> r) {
      base::MutexLock lock(&ends->mu);
      ends->ends.push_back(std::move(r));
      ends->changed.SignalAll();
    });
  }
  {
    base::MutexLock lock(&ends->mu);
    ASSERT_TRUE(ends->changed.WaitUntil(lock, std::chrono::steady_clock::now() + 20s,
                                        [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return ends->ends.size() == 2; }));
    for (const auto& end : ends->ends) {
      ASSERT_FALSE(end);
      EXPECT_EQ(pillar::rpc::StatusCodeOf(end.error()), base::StatusCode::kResourceExhausted) << end.error().Text();
    }
  }
  // A request does not wait for the advertisements: both tunnels taken in serve one each while the owner task
  // is still held.
  for (int i = 0; i < 2; ++i) {
    auto found = std::async(std::launch::async, [&] { return registry_->FindTunnel(base::Context::Background(), 14); });
    ASSERT_EQ(found.wait_for(20s), std::future_status::ready);
    auto tunnel = found.get();
    ASSERT_TRUE(tunnel.has_value()) << tunnel.error().Text();
    (*tunnel)->Done();
  }
  // Still 0 although two tunnels were served: the hand-over did not wait for either record.
  EXPECT_EQ(registerer_.registrations(), 0);

  // Once the owner task moves on, the records of the tunnels taken meanwhile are written and withdrawn, in
  // order, before a later tunnel's.
  registerer_.Release();
  // Both earlier records have left the queue by then, so the next tunnel finds the slot free and
  // is not refused.
  registerer_.WaitRegistrations(2);
  auto again = OpenTunnel(14);
  registerer_.WaitRegistrations(3);
  // The third registration comes after the withdrawals of the first two, so only the new tunnel's
  // record is left and no further wait is needed.
  EXPECT_EQ(registerer_.Count(14), 1u);
}

}  // namespace
}  // namespace agent_server::module::reverse_tunnel::tunnel
