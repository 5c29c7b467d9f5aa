#include "agent-server/cmd/ostrel/ostrelapp/router.h"

#include <grpc/grpc.h>
#include <grpcpp/security/credentials.h>
#include <google/protobuf/descriptor.h>

#include <charconv>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent-server/internal/module/reverse_tunnel/tracker/tracker.h"
#include "agent-server/internal/module/reverse_tunnel/tunnel/tunnel.h"
#include "agent-server/internal/tool/grpctool/http_pipe.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "agent-server/internal/tool/grpctool/raw_codec.h"
#include "agent-server/internal/tool/grpctool/relay.h"
#include "agent-server/internal/tool/grpctool/stream_visitor.h"
#include "agent-server/internal/tool/logz/logz.h"
#include "agent-server/internal/tool/mathz/mathz.h"
#include "agent-server/internal/tool/retry/retry.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/probe.h"
#include "base/serial_steps.h"
#include "base/timer.h"
#include "base/url.h"
#include "cmd/ostrel/ostrelapp/ostrelapp.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/status.h"
#include "pillar/rpc/worker_pool.h"

namespace agent_server::cmd::ostrel::ostrelapp {

namespace {

namespace gw = ::varnel::agent::ostrel;
using module::reverse_tunnel::tracker::TunnelInfo;
using module::reverse_tunnel::tunnel::Next;
using module::reverse_tunnel::tunnel::RpcStatus;
using module::reverse_tunnel::tunnel::Tunnel;
using module::reverse_tunnel::tunnel::TunnelDataCallback;
using module::reverse_tunnel::tunnel::ValuesMap;
using pillar::rpc::ClientStream;
using pillar::rpc::ServerStream;

constexpr std::string_view kHopPrefix = "ostrel-hop-";
constexpr auto kRoutingInitBackoff = std::chrono::seconds(1);
constexpr auto kRoutingMaxBackoff = std::chrono::seconds(10);
constexpr auto kRoutingResetDuration = std::chrono::seconds(10);
constexpr double kRoutingBackoffFactor = 2.0;
constexpr double kRoutingJitter = 1.0;
// Redis reads of routing passes after a call's first: short, so a few threads serve every waiting call.
constexpr size_t kQueryPoolEagerThreads = 4;
constexpr size_t kQueryPoolMaxThreads = 16;
// A restarted instance is reachable again at the same address within this; gRPC's own default (two
// minutes) would keep routed calls away from it for that long.
constexpr int kMaxReconnectBackoffMs = 5000;

base::Result<int64_t> AgentIdFromMeta(const pillar::rpc::Metadata* md) {
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& values = md != nullptr ? md->Get(kRoutingAgentIdMetadataKey) : kNone;
  if (values.size() != 1) {
    return base::Fail(pillar::rpc::NewStatusError(base::StatusCode::kInvalidArgument,
                                  fmt::format("Expecting a single {}, got {}", kRoutingAgentIdMetadataKey,
                                              values.size())));
  }
  std::string_view v = values.front();
  // A leading "+" is a valid sign of a decimal number; `from_chars` does not take it.
  if (v.size() > 1 && v[0] == '+' && v[1] != '-') v.remove_prefix(1);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
    return base::Fail(
        pillar::rpc::NewStatusError(base::StatusCode::kInvalidArgument, fmt::format("Invalid {}", kRoutingAgentIdMetadataKey)));
  }
  return id;
}

std::string OneofTypeName(const gw::GatewayOstrelResponse& msg) {
  const auto* member = msg.GetReflection()->GetOneofFieldDescriptor(msg, msg.GetDescriptor()->oneof_decl(0));
  if (member == nullptr || member->message_type() == nullptr) return "<nil>";
  return member->message_type()->full_name();
}

// One connection per URL, least recently used first out.
class CachingOstrelPool final : public OstrelPool {
 public:
  CachingOstrelPool(pillar::rpc::ClientOptions options, size_t max_conns, OwnPrivateApi own)
      : options_(std::move(options)), max_conns_(std::max<size_t>(max_conns, 1)), own_url_(std::move(own.url)) {
    if (own.server != nullptr && !own_url_.empty()) own_conn_ = pillar::rpc::InProcessConn(*own.server, options_);
  }

  base::Result<pillar::rpc::ClientConn> Dial(const base::Context&, std::string_view url) override {
    if (own_conn_ && url == own_url_) return *own_conn_;
    auto parsed = base::Url::Parse(url);
    if (!parsed) return base::Fail(std::move(parsed).error());
    const bool tls = parsed->scheme == "grpcs";
    if (!tls && parsed->scheme != "grpc") {
      return base::Fail(fmt::format("unsupported ostrel URL scheme: {}", parsed->scheme));
    }
    std::string key(url);
    base::MutexLock lock(&mu_);
    if (auto it = conns_.find(key); it != conns_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      return it->second.conn;
    }
    pillar::rpc::DialOptions dial;
    if (tls) dial.transport = grpc::SslCredentials(grpc::SslCredentialsOptions());
    dial.int_args = {{GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs}};
    pillar::rpc::ClientOptions options = options_;
    options.transport_secure = tls;
    // Connections are cheap to hold and made without waiting, so making one under the lock is fine.
    pillar::rpc::ClientConn conn = pillar::rpc::Dial(parsed->host, dial, std::move(options));
    lru_.push_front(key);
    conns_.emplace(key, Entry{conn, lru_.begin()});
    while (conns_.size() > max_conns_) {
      // Calls still running on an evicted connection keep its channel until they end.
      conns_.erase(lru_.back());
      lru_.pop_back();
    }
    return conn;
  }

 private:
  struct Entry {
    pillar::rpc::ClientConn conn;
    std::list<std::string>::iterator lru;
  };
  const pillar::rpc::ClientOptions options_;
  const size_t max_conns_;
  const std::string own_url_;
  std::optional<pillar::rpc::ClientConn> own_conn_;
  base::Mutex mu_;
  std::unordered_map<std::string, Entry> conns_ ABSL_GUARDED_BY(mu_);
  std::list<std::string> lru_ ABSL_GUARDED_BY(mu_);
};

// The calling instance's relay of one routed call after `tunnel_ready`: the caller's frames go to the
// peer, the peer's gateway frames become the caller's header, messages, trailer and status. Each direction
// has one receive in flight and forwards each message once the other call's send queue has room, not once
// the last write completed; the callbacks keep the relay alive until both have stopped.
class GatewayRelay : public std::enable_shared_from_this<GatewayRelay> {
 public:
  GatewayRelay(pillar::log::Logger log, const tool::grpctool::StreamVisitor& visitor, std::shared_ptr<ServerStream> in,
               std::shared_ptr<ClientStream> out, base::CancelFunc cancel_out)
      : log_(std::move(log)),
        visitor_(visitor),
        in_(std::move(in)),
        out_(std::move(out)),
        cancel_out_(std::move(cancel_out)) {}

  void Start() {
    Up();
    Down();
  }

 private:
  void Up() {
    up_steps_.Run([self = shared_from_this()] { self->UpStep(); });
  }
  void Down() {
    down_steps_.Run([self = shared_from_this()] { self->DownStep(); });
  }

  void UpStep() {
    in_->RecvAsync(&up_, [self = shared_from_this()](base::Result<void> r) {
      if (!r) {
        if (base::Is(r.error(), pillar::rpc::kEOF)) {
          if (auto closed = self->out_->CloseSend(); !closed && !base::Is(closed.error(), pillar::rpc::kEOF)) {
            self->End(pillar::rpc::ToGrpcStatus(closed.error()));
          }
          return;
        }
        self->End(pillar::rpc::ToGrpcStatus(r.error()));
        return;
      }
      tool::grpctool::SendQueued(self->out_, std::move(self->up_), [self](base::Result<void> sent) {
        if (sent) {
          self->Up();
          return;
        }
        // The peer's end comes through the other direction.
        if (!base::Is(sent.error(), pillar::rpc::kEOF)) self->End(pillar::rpc::ToGrpcStatus(sent.error()));
      });
    });
  }

  void DownStep() {
    down_.Clear();
    out_->RecvAsync(&down_, [self = shared_from_this()](base::Result<void> r) {
      if (!r) {
        if (!base::Is(r.error(), pillar::rpc::kEOF)) {
          self->End(pillar::rpc::ToGrpcStatus(r.error()));
          return;
        }
        if (auto end = self->visitor_.TransitionToEnd(self->state_); !end) {
          self->VisitorFailed(end.error());
          return;
        }
        self->End(self->agent_status_);
        return;
      }
      self->OnFrame();
    });
  }

  void OnFrame() {
    auto to = visitor_.Transition(state_, down_);
    if (!to) {
      VisitorFailed(to.error());
      return;
    }
    state_ = *to;
    switch (down_.msg_case()) {
      case gw::GatewayOstrelResponse::kHeader:
        // Sent at once: a caller that waits for the header before it sends more must not stall.
        if (auto r = in_->SendHeader(tool::grpctool::ValuesMapToMeta(down_.header().meta())); !r) {
          End(pillar::rpc::ToGrpcStatus(r.error()));
          return;
        }
        Down();
        return;
      case gw::GatewayOstrelResponse::kMessage:
        tool::grpctool::SendQueued(in_, pillar::rpc::RawFrame::FromBytes(down_.message().data()),
                                   [self = shared_from_this()](base::Result<void> sent) {
                                     if (!sent) {
                                       self->End(pillar::rpc::ToGrpcStatus(sent.error()));
                                       return;
                                     }
                                     self->Down();
                                   });
        return;
      case gw::GatewayOstrelResponse::kTrailer:
        in_->SetTrailer(tool::grpctool::ValuesMapToMeta(down_.trailer().meta()));
        Down();
        return;
      case gw::GatewayOstrelResponse::kError: {
        const RpcStatus& s = down_.error().status();
        agent_status_ = grpc::Status(static_cast<grpc::StatusCode>(s.code()), s.message());
        Down();
        return;
      }
      default:
        VisitorFailed(base::Error("unexpected frame"));
    }
  }

  void VisitorFailed(const base::Error& err) {
    log_.Error("Failed to route request: visitor", {pillar::log::Field::Err(err)});
    End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "unavailable"));
  }

  // The first end counts. Cancelling the peer call stops the other direction.
  void End(const grpc::Status& status) {
    in_->Finish(status);
    cancel_out_();
  }

  pillar::log::Logger log_;
  const tool::grpctool::StreamVisitor& visitor_;
  std::shared_ptr<ServerStream> in_;
  std::shared_ptr<ClientStream> out_;
  base::CancelFunc cancel_out_;
  // Each direction is one chain of steps with one operation in flight.
  base::SerialSteps up_steps_;
  base::SerialSteps down_steps_;
  pillar::rpc::RawFrame up_;
  // Touched by the `Down` chain only, one step at a time.
  gw::GatewayOstrelResponse down_;
  int32_t state_ = gw::GatewayOstrelResponse::kTunnelReady;
  grpc::Status agent_status_;
};

// Sends the agent's answer to the calling instance as gateway frames. The tunnel reads the agent's next frame
// once the stream's send queue has room, not once the last write completed.
class WrappingCallback final : public TunnelDataCallback {
 public:
  explicit WrappingCallback(std::shared_ptr<ServerStream> stream) : stream_(std::move(stream)) {}

  void Error(RpcStatus status, Next next) override {
    if (!answered_ && status.code() != 0) {
      // An agent that fails the call at once sends no header; the gateway's order has no error frame
      // straight after `tunnel_ready`, so the call ends with the agent's status instead, which the calling
      // instance passes on as it is.
      next(base::Fail(pillar::rpc::NewStatusError(static_cast<base::StatusCode>(status.code()), status.message())));
      return;
    }
    gw::GatewayOstrelResponse msg;
    *msg.mutable_error()->mutable_status() = std::move(status);
    tool::grpctool::SendQueued(stream_, std::move(msg), std::move(next));
  }
  void Header(ValuesMap meta, Next next) override {
    base::probe::Here("tunnel.answer_head");
    answered_ = true;
    gw::GatewayOstrelResponse msg;
    *msg.mutable_header()->mutable_meta() = std::move(meta);
    tool::grpctool::SendQueued(stream_, std::move(msg), std::move(next));
  }
  void Message(std::string data, Next next) override {
    base::probe::Here("tunnel.answer_message");
    answered_ = true;
    gw::GatewayOstrelResponse msg;
    msg.mutable_message()->set_data(std::move(data));
    tool::grpctool::SendQueued(stream_, std::move(msg), std::move(next));
  }
  void Trailer(ValuesMap meta, Next next) override {
    base::probe::Here("tunnel.answer_trailer");
    answered_ = true;
    gw::GatewayOstrelResponse msg;
    *msg.mutable_trailer()->mutable_meta() = std::move(meta);
    tool::grpctool::SendQueued(stream_, std::move(msg), std::move(next));
  }

 private:
  std::shared_ptr<ServerStream> stream_;
  // Called one frame at a time, in the agent's order.
  bool answered_ = false;
};

// The receiving side of one call: from the tunnel's arrival to the start of the forwarding. Holds no thread.
class TunnelHandOver : public std::enable_shared_from_this<TunnelHandOver> {
 public:
  explicit TunnelHandOver(std::shared_ptr<ServerStream> stream) : stream_(std::move(stream)) {}

  void OnTunnel(base::Result<std::shared_ptr<Tunnel>> found) {
    base::probe::Here("private_api.tunnel_found");
    if (!found) {
      stream_->Finish(pillar::rpc::ToGrpcStatus(found.error()));
      return;
    }
    tunnel_ = std::move(*found);
    gw::GatewayOstrelResponse ready;
    ready.mutable_tunnel_ready();
    // The caller's go-ahead is awaited while `tunnel_ready` is still being written; a write that fails ends
    // the call, which fails the receive.
    tool::grpctool::SendQueued(stream_, std::move(ready), [self = shared_from_this()](base::Result<void> sent) {
      if (!sent) {
        self->GiveBack(sent);
        return;
      }
      self->stream_->RecvAsync(&self->start_, [self](base::Result<void> r) {
        if (!r) {
          self->GiveBack(base::Is(r.error(), pillar::rpc::kEOF) ? base::Ok() : r);
          return;
        }
        self->Forward();
      });
    });
  }

 private:
  void GiveBack(const base::Result<void>& result) {
    tunnel_->Done();
    stream_->Finish(result);
  }

  void Forward() {
    base::probe::Here("private_api.hand_over");
    auto cb = std::make_shared<WrappingCallback>(stream_);
    tunnel_->ForwardStream(stream_, std::move(cb), [stream = stream_, tunnel = tunnel_](base::Result<void> r) {
      stream->Finish(r);
      tunnel->Done();
    });
  }

  std::shared_ptr<ServerStream> stream_;
  std::shared_ptr<Tunnel> tunnel_;
  gw::StartStreaming start_;
};

// What the sending side of every routed call shares: the router's collaborators and the pool its Redis
// reads run on.
struct SendingSide {
  OstrelPool& pool;
  module::reverse_tunnel::tracker::Querier& querier;
  const tool::grpctool::StreamVisitor& visitor;
  const std::chrono::nanoseconds route_attempt_interval;
  pillar::rpc::WorkerPool& query_pool;
};

// The sending side of one call, from its arrival to the hand-over to a relay: passes over the agent's
// tunnel records until an instance takes the call or the call's context ends. Holds no thread while it
// waits: the pauses are timers, an instance's first frame (it comes once that instance has a tunnel of the
// agent) an asynchronous receive, and the Redis read of a later pass runs on the router's query pool. One
// step runs at a time; the end of the call's context also ends a pause.
class Routing : public std::enable_shared_from_this<Routing> {
 public:
  Routing(SendingSide& side, pillar::log::Logger log, int64_t agent_id, std::shared_ptr<ServerStream> in)
      : side_(side), log_(std::move(log)), agent_id_(agent_id), in_(std::move(in)), ctx_(in_->Context()) {}

  // Runs the first pass on the caller's thread, which may block on the Redis read.
  void Start() {
    std::weak_ptr<Routing> weak = weak_from_this();
    ctx_done_ = ctx_.OnDone([weak] {
      if (auto self = weak.lock()) self->EndPause();
    });
    NewBackoff();
    Query();
  }

 private:
  enum class Phase { kBusy, kPaused, kDone };
  using Step = void (Routing::*)();

  void NewBackoff() {
    backoff_ = std::make_unique<tool::retry::ExponentialBackoffManager>(
        kRoutingInitBackoff, kRoutingMaxBackoff, kRoutingResetDuration, kRoutingBackoffFactor, kRoutingJitter,
        base::Clock::Real(), tool::mathz::Default());
  }

  // A new pass over the records. Runs on a timer thread: the read goes to the pool.
  void Pass() {
    NewBackoff();
    PostQuery();
  }

  void PostQuery() {
    if (!side_.query_pool.Post([self = shared_from_this()] { self->Query(); })) {
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Unavailable"));
    }
  }

  void Query() {
    infos_.clear();
    base::probe::Here("router.redis_read");
    auto r = side_.querier.GetTunnelsByAgentId(ctx_, agent_id_, [this](const TunnelInfo& info) -> base::Result<bool> {
      // Tunnels of an instance without a private API URL cannot be reached, not even from there.
      if (!info.ostrel_url().empty()) infos_.push_back(info);
      return false;
    });
    base::probe::Here("router.redis_read_done");
    if (!r) {
      log_.Error("GetTunnelsByAgentId()", {pillar::log::Field::Err(r.error())});
      PauseUntil(std::chrono::steady_clock::now() + backoff_->NextDelay(), &Routing::PostQuery);
      return;
    }
    tool::mathz::Shuffle(static_cast<int64_t>(infos_.size()), [this](int64_t i, int64_t j) {
      std::swap(infos_[static_cast<size_t>(i)], infos_[static_cast<size_t>(j)]);
    });
    next_info_ = 0;
    TryNext();
  }

  // Offers the call to the next record's instance, or pauses until the next pass when none is left.
  void TryNext() {
    if (next_info_ == infos_.size()) {
      PassFailed();
      return;
    }
    const TunnelInfo& info = infos_[next_info_++];
    tlog_ = log_.With({tool::logz::ConnectionId(info.connection_id()), tool::logz::OstrelUrl(info.ostrel_url())});
    tlog_.Debug("Trying tunnel");
    base::probe::Here("router.private_api_call");
    auto conn = side_.pool.Dial(ctx_, info.ostrel_url());
    if (!conn) {
      TunnelFailed(std::move(conn).error());
      return;
    }
    auto [attempt_ctx, cancel] = base::WithCancel(ctx_);
    const pillar::rpc::Metadata* md = pillar::rpc::IncomingMetadata(ctx_);
    base::Context out_ctx = pillar::rpc::WithOutgoingMetadata(attempt_ctx, md != nullptr ? *md : pillar::rpc::Metadata());
    // Beside the caller's call: one poller thread drives both halves of a relay to another instance. A call to
    // this instance's own private API is in process and goes on from the threads that cause its completions.
    auto out = conn->NewStream(out_ctx, in_->Method(),
                               {.codec = &tool::grpctool::RawCodecWithProtoFallback::Get(), .beside = in_.get()});
    if (!out) {
      cancel();
      TunnelFailed(base::Wrap(std::move(out).error(), "NewStream()"));
      return;
    }
    // Held here as well: the receive may end at once, and the next record's attempt replaces `out_`.
    auto stream = std::make_shared<ClientStream>(std::move(*out));
    out_ = stream;
    cancel_out_ = cancel;
    first_.Clear();
    stream->RecvAsync(&first_, [self = shared_from_this()](base::Result<void> r) { self->OnFirstFrame(std::move(r)); });
  }

  void OnFirstFrame(base::Result<void> r) {
    base::probe::Here("router.tunnel_ready");
    if (!r) {
      cancel_out_();
      if (base::Is(r.error(), pillar::rpc::kEOF)) {
        TunnelFailed(std::nullopt);
        return;
      }
      TunnelFailed(base::Wrap(r.error(), "ostrel RecvMsg()"));
      return;
    }
    if (!first_.has_tunnel_ready()) {
      cancel_out_();
      TunnelFailed(base::Error(fmt::format("invalid oneof value type: {}", OneofTypeName(first_))));
      return;
    }
    auto stream = out_;
    stream->SendAsync(start_, [self = shared_from_this()](base::Result<void> sent) { self->OnStartSent(std::move(sent)); });
  }

  void OnStartSent(base::Result<void> sent) {
    if (!sent) {
      cancel_out_();
      TunnelFailed(base::Wrap(sent.error(), "stream SendMsg()"));
      return;
    }
    {
      base::MutexLock lock(&mu_);
      phase_ = Phase::kDone;
    }
    base::probe::Here("router.relay_start");
    // The relay ends the call from here on.
    std::make_shared<GatewayRelay>(tlog_, side_.visitor, in_, out_, cancel_out_)->Start();
  }

  // A record's instance did not take the call: the next one gets it, unless the call itself ended.
  void TunnelFailed(std::optional<base::Error> err) {
    if (err) {
      if (base::Is(*err, base::kCanceled)) {
        Finish(pillar::rpc::ToGrpcStatus(pillar::rpc::NewStatusError(base::StatusCode::kCanceled, err->Text())));
        return;
      }
      if (base::Is(*err, base::kDeadlineExceeded)) {
        Finish(pillar::rpc::ToGrpcStatus(
            pillar::rpc::NewStatusError(base::StatusCode::kDeadlineExceeded, err->Text())));
        return;
      }
      tlog_.Error("Failed to route request", {pillar::log::Field::Err(*err)});
    }
    TryNext();
  }

  // Passes follow a ticker from the end of the first one: a pass that overran its tick is followed at once,
  // and the ticks it overran are dropped.
  void PassFailed() {
    const auto step = std::max(std::chrono::duration_cast<base::SteadyTime::duration>(side_.route_attempt_interval),
                               base::SteadyTime::duration(1));
    const base::SteadyTime now = std::chrono::steady_clock::now();
    base::SteadyTime when = now;
    if (!next_tick_) {
      when = now + step;
      next_tick_ = when + step;
    } else if (*next_tick_ > now) {
      when = *next_tick_;
      *next_tick_ += step;
    } else {
      *next_tick_ += step * ((now - *next_tick_) / step + 1);
    }
    PauseUntil(when, &Routing::Pass);
  }

  void PauseUntil(base::SteadyTime when, Step next) {
    bool ended = false;
    base::TimerHandle old;
    {
      base::MutexLock lock(&mu_);
      if (phase_ == Phase::kDone) return;
      if (ctx_.Done()) {
        ended = true;
      } else {
        phase_ = Phase::kPaused;
        paused_next_ = next;
        old = std::exchange(timer_, base::ScheduleAt(when, [self = shared_from_this()] { self->Resume(); }));
      }
    }
    if (ended) Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Unavailable"));
  }

  // On a timer thread: the next step only posts work, it never blocks.
  void Resume() {
    Step next = nullptr;
    {
      base::MutexLock lock(&mu_);
      if (phase_ != Phase::kPaused) return;
      phase_ = Phase::kBusy;
      next = paused_next_;
    }
    (this->*next)();
  }

  // The call's context ended: a pause ends the call at once; a step in flight notices on its own.
  void EndPause() {
    base::TimerHandle timer;
    {
      base::MutexLock lock(&mu_);
      if (phase_ != Phase::kPaused) return;
      phase_ = Phase::kDone;
      timer = std::move(timer_);
    }
    timer.Cancel();
    in_->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Unavailable"));
  }

  void Finish(const grpc::Status& status) {
    base::TimerHandle timer;
    {
      base::MutexLock lock(&mu_);
      if (phase_ == Phase::kDone) return;
      phase_ = Phase::kDone;
      timer = std::move(timer_);
    }
    timer.Cancel();
    in_->Finish(status);
  }

  SendingSide& side_;
  const pillar::log::Logger log_;
  const int64_t agent_id_;
  const std::shared_ptr<ServerStream> in_;
  const base::Context ctx_;
  // Touched by the step in flight only.
  std::unique_ptr<tool::retry::ExponentialBackoffManager> backoff_;
  std::vector<TunnelInfo> infos_;
  size_t next_info_ = 0;
  std::optional<base::SteadyTime> next_tick_;
  pillar::log::Logger tlog_ = log_;
  std::shared_ptr<ClientStream> out_;
  base::CancelFunc cancel_out_;
  gw::GatewayOstrelResponse first_;
  const gw::StartStreaming start_;

  base::Mutex mu_;
  Phase phase_ ABSL_GUARDED_BY(mu_) = Phase::kBusy;
  Step paused_next_ ABSL_GUARDED_BY(mu_) = nullptr;
  base::TimerHandle timer_ ABSL_GUARDED_BY(mu_);
  // Last: its callback uses the fields above.
  base::DoneRegistration ctx_done_;
};

class Router final : public OstrelRouter {
 public:
  Router(pillar::log::Logger log, OstrelPool& pool, module::reverse_tunnel::tracker::Querier& querier,
         module::reverse_tunnel::tunnel::TunnelFinder& finder, pillar::rpc::Server& internal_server,
         pillar::rpc::Server& private_api_server, RouterOptions options,
         std::unique_ptr<tool::grpctool::StreamVisitor> visitor)
      : log_(std::move(log)),
        finder_(finder),
        internal_server_(internal_server),
        private_api_server_(private_api_server),
        visitor_(std::move(visitor)),
        sending_side_{.pool = pool,
                      .querier = querier,
                      .visitor = *visitor_,
                      .route_attempt_interval = options.route_attempt_interval,
                      .query_pool = query_pool_},
        query_pool_(pillar::rpc::WorkerPoolOptions{.min_idle = 1,
                                                   .eager_threads = kQueryPoolEagerThreads,
                                                   .max_threads = kQueryPoolMaxThreads,
                                                   .thread_name = "router-query"}) {}

  // Every method becomes a bidirectional stream: the relay does not care what the agent's method is.
  void RegisterAgentApi(const google::protobuf::ServiceDescriptor* service) override {
    std::vector<std::string> methods;
    for (int i = 0; i < service->method_count(); ++i) {
      methods.push_back(fmt::format("/{}/{}", service->full_name(), service->method(i)->name()));
    }
    for (const std::string& m : methods) {
      internal_server_.HandleAsync(m, [this](ServerStream stream) { RouteToCorrectOstrel(std::move(stream)); });
    }
    for (const std::string& m : methods) {
      private_api_server_.HandleAsync(m, [this](ServerStream stream) { RouteToCorrectAgent(std::move(stream)); });
    }
  }

 private:
  // Sending side: looks for an instance on this worker as far as the first Redis read, then without one.
  void RouteToCorrectOstrel(ServerStream stream) {
    base::probe::Here("router.call");
    auto agent_id = AgentIdFromMeta(pillar::rpc::IncomingMetadata(stream.Context()));
    if (!agent_id) {
      stream.Finish(pillar::rpc::ToGrpcStatus(agent_id.error()));
      return;
    }
    auto in = std::make_shared<ServerStream>(std::move(stream));
    pillar::log::Logger log = tool::grpctool::LoggerFromContext(in->Context()).With({tool::logz::AgentId(*agent_id)});
    std::make_shared<Routing>(sending_side_, std::move(log), *agent_id, std::move(in))->Start();
  }

  // Receiving side: hands the call to the wait for a tunnel and returns.
  void RouteToCorrectAgent(ServerStream stream) {
    base::probe::Here("private_api.call");
    const pillar::rpc::Metadata* md = pillar::rpc::IncomingMetadata(stream.Context());
    auto agent_id = AgentIdFromMeta(md);
    if (!agent_id) {
      stream.Finish(pillar::rpc::ToGrpcStatus(agent_id.error()));
      return;
    }
    // The hop keys are for the instances; the agent sees the rest of the caller's metadata.
    pillar::rpc::Metadata copy;
    for (const auto& [key, values] : *md) {
      if (!key.starts_with(kHopPrefix)) copy.Set(key, values);
    }
    stream.SetContext(pillar::rpc::WithIncomingMetadata(stream.Context(), std::move(copy)));
    auto in = std::make_shared<ServerStream>(std::move(stream));
    auto hand_over = std::make_shared<TunnelHandOver>(in);
    finder_.FindTunnelAsync(in->Context(), *agent_id, [hand_over](base::Result<std::shared_ptr<Tunnel>> found) {
      hand_over->OnTunnel(std::move(found));
    });
  }

  pillar::log::Logger log_;
  module::reverse_tunnel::tunnel::TunnelFinder& finder_;
  pillar::rpc::Server& internal_server_;
  pillar::rpc::Server& private_api_server_;
  const std::unique_ptr<tool::grpctool::StreamVisitor> visitor_;
  SendingSide sending_side_;
  // Last, so destroyed first: its destructor waits for the reads in flight, which use everything above.
  pillar::rpc::WorkerPool query_pool_;
};

}  // namespace

std::unique_ptr<OstrelPool> NewOstrelPool(pillar::rpc::ClientOptions options, OwnPrivateApi own, size_t max_conns) {
  return std::make_unique<CachingOstrelPool>(std::move(options), max_conns, std::move(own));
}

base::Result<std::unique_ptr<OstrelRouter>> NewRouter(pillar::log::Logger log, OstrelPool& pool,
                                                      module::reverse_tunnel::tracker::Querier& querier,
                                                      module::reverse_tunnel::tunnel::TunnelFinder& finder,
                                                      pillar::rpc::Server& internal_server,
                                                      pillar::rpc::Server& private_api_server, RouterOptions options) {
  auto visitor = tool::grpctool::NewStreamVisitor(gw::GatewayOstrelResponse());
  if (!visitor) return base::Fail(std::move(visitor).error());
  return std::make_unique<Router>(std::move(log), pool, querier, finder, internal_server, private_api_server, options,
                                  std::move(*visitor));
}

}  // namespace agent_server::cmd::ostrel::ostrelapp
