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
#include "agent-server/internal/tool/grpctool/stream_visitor.h"
#include "agent-server/internal/tool/logz/logz.h"
#include "agent-server/internal/tool/mathz/mathz.h"
#include "agent-server/internal/tool/retry/retry.h"
#include "base/mutex.h"
#include "base/url.h"
#include "cmd/ostrel/ostrelapp/ostrelapp.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/status.h"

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
constexpr auto kGetTunnelsAttemptInterval = std::chrono::seconds(1);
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
  CachingOstrelPool(pillar::rpc::ClientOptions options, size_t max_conns)
      : options_(std::move(options)), max_conns_(std::max<size_t>(max_conns, 1)) {}

  base::Result<pillar::rpc::ClientConn> Dial(const base::Context&, std::string_view url) override {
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
  base::Mutex mu_;
  std::unordered_map<std::string, Entry> conns_ ABSL_GUARDED_BY(mu_);
  std::list<std::string> lru_ ABSL_GUARDED_BY(mu_);
};

// The calling instance's relay of one routed call after `tunnel_ready`: the caller's frames go to the
// peer, the peer's gateway frames become the caller's header, messages, trailer and status. Each direction
// has at most one operation in flight; the callbacks keep the relay alive until both have stopped.
class GatewayRelay : public std::enable_shared_from_this<GatewayRelay> {
 public:
  GatewayRelay(pillar::log::Logger log, const tool::grpctool::StreamVisitor& visitor, std::shared_ptr<ServerStream> in,
               ClientStream out, base::CancelFunc cancel_out)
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
    in_->RecvAsync(&up_, [self = shared_from_this()](base::Result<void> r) {
      if (!r) {
        if (base::Is(r.error(), pillar::rpc::kEOF)) {
          if (auto closed = self->out_.CloseSend(); !closed && !base::Is(closed.error(), pillar::rpc::kEOF)) {
            self->End(pillar::rpc::ToGrpcStatus(closed.error()));
          }
          return;
        }
        self->End(pillar::rpc::ToGrpcStatus(r.error()));
        return;
      }
      self->out_.SendAsync(std::move(self->up_), [self](base::Result<void> sent) {
        if (sent) {
          self->Up();
          return;
        }
        // The peer's end comes through the other direction.
        if (!base::Is(sent.error(), pillar::rpc::kEOF)) self->End(pillar::rpc::ToGrpcStatus(sent.error()));
      });
    });
  }

  void Down() {
    down_.Clear();
    out_.RecvAsync(&down_, [self = shared_from_this()](base::Result<void> r) {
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
        in_->SendAsync(pillar::rpc::RawFrame::FromBytes(down_.message().data()),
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
  ClientStream out_;
  base::CancelFunc cancel_out_;
  pillar::rpc::RawFrame up_;
  // Touched by the `Down` chain only, one step at a time.
  gw::GatewayOstrelResponse down_;
  int32_t state_ = gw::GatewayOstrelResponse::kTunnelReady;
  grpc::Status agent_status_;
};

// Sends the agent's answer to the calling instance as gateway frames.
class WrappingCallback final : public TunnelDataCallback {
 public:
  explicit WrappingCallback(std::shared_ptr<ServerStream> stream) : stream_(std::move(stream)) {}

  void Error(RpcStatus status, Next next) override {
    gw::GatewayOstrelResponse msg;
    *msg.mutable_error()->mutable_status() = std::move(status);
    stream_->SendAsync(msg, std::move(next));
  }
  void Header(ValuesMap meta, Next next) override {
    gw::GatewayOstrelResponse msg;
    *msg.mutable_header()->mutable_meta() = std::move(meta);
    stream_->SendAsync(msg, std::move(next));
  }
  void Message(std::string data, Next next) override {
    gw::GatewayOstrelResponse msg;
    msg.mutable_message()->set_data(std::move(data));
    stream_->SendAsync(msg, std::move(next));
  }
  void Trailer(ValuesMap meta, Next next) override {
    gw::GatewayOstrelResponse msg;
    *msg.mutable_trailer()->mutable_meta() = std::move(meta);
    stream_->SendAsync(msg, std::move(next));
  }

 private:
  std::shared_ptr<ServerStream> stream_;
};

// The receiving side of one call: from the tunnel's arrival to the start of the forwarding. Holds no thread.
class TunnelHandOver : public std::enable_shared_from_this<TunnelHandOver> {
 public:
  explicit TunnelHandOver(std::shared_ptr<ServerStream> stream) : stream_(std::move(stream)) {}

  void OnTunnel(base::Result<std::shared_ptr<Tunnel>> found) {
    if (!found) {
      stream_->Finish(pillar::rpc::ToGrpcStatus(found.error()));
      return;
    }
    tunnel_ = std::move(*found);
    gw::GatewayOstrelResponse ready;
    ready.mutable_tunnel_ready();
    stream_->SendAsync(ready, [self = shared_from_this()](base::Result<void> sent) {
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

class Router final : public OstrelRouter {
 public:
  Router(pillar::log::Logger log, OstrelPool& pool, module::reverse_tunnel::tracker::Querier& querier,
         module::reverse_tunnel::tunnel::TunnelFinder& finder, pillar::rpc::Server& internal_server,
         pillar::rpc::Server& private_api_server, RouterOptions options,
         std::unique_ptr<tool::grpctool::StreamVisitor> visitor)
      : log_(std::move(log)),
        pool_(pool),
        querier_(querier),
        finder_(finder),
        internal_server_(internal_server),
        private_api_server_(private_api_server),
        options_(options),
        visitor_(std::move(visitor)),
        backoff_(tool::retry::NewExponentialBackoffFactory(kRoutingInitBackoff, kRoutingMaxBackoff,
                                                           kRoutingResetDuration, kRoutingBackoffFactor,
                                                           kRoutingJitter)) {}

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
  // Sending side. Runs on a worker of the internal server until the call is handed to a relay or ends.
  void RouteToCorrectOstrel(ServerStream stream) {
    auto agent_id = AgentIdFromMeta(pillar::rpc::IncomingMetadata(stream.Context()));
    if (!agent_id) {
      stream.Finish(pillar::rpc::ToGrpcStatus(agent_id.error()));
      return;
    }
    auto in = std::make_shared<ServerStream>(std::move(stream));
    const base::Context ctx = in->Context();
    pillar::log::Logger log = tool::grpctool::LoggerFromContext(ctx).With({tool::logz::AgentId(*agent_id)});
    auto routed = tool::retry::PollImmediateUntil(ctx, options_.route_attempt_interval, [&]() {
      return AttemptToRoute(ctx, log, *agent_id, in);
    });
    if (routed) return;  // A relay took the call and ends it.
    if (base::Is(routed.error(), tool::retry::ErrWaitTimeout)) {
      in->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Unavailable"));
    } else {
      in->Finish(pillar::rpc::ToGrpcStatus(routed.error()));
    }
  }

  // One pass over the agent's tunnel records: true once an instance took the call.
  base::Result<bool> AttemptToRoute(const base::Context& ctx, const pillar::log::Logger& log, int64_t agent_id,
                                    const std::shared_ptr<ServerStream>& in) {
    std::vector<TunnelInfo> infos;
    std::unique_ptr<tool::retry::BackoffManager> backoff = backoff_();
    auto queried = tool::retry::PollWithBackoff(
        ctx, *backoff, /*sliding=*/true, kGetTunnelsAttemptInterval,
        [&]() -> std::pair<std::optional<base::Error>, tool::retry::AttemptResult> {
          infos.clear();
          auto r = querier_.GetTunnelsByAgentId(ctx, agent_id, [&](const TunnelInfo& info) -> base::Result<bool> {
            // Tunnels of an instance without a private API URL cannot be reached, not even from there.
            if (!info.ostrel_url().empty()) infos.push_back(info);
            return false;
          });
          if (!r) {
            log.Error("GetTunnelsByAgentId()", {pillar::log::Field::Err(r.error())});
            return {std::nullopt, tool::retry::AttemptResult::Backoff};
          }
          return {std::nullopt, tool::retry::AttemptResult::Done};
        });
    if (!queried) return base::Fail(std::move(queried).error());
    tool::mathz::Shuffle(static_cast<int64_t>(infos.size()),
                         [&](int64_t i, int64_t j) { std::swap(infos[static_cast<size_t>(i)], infos[static_cast<size_t>(j)]); });
    for (const TunnelInfo& info : infos) {
      pillar::log::Logger tlog =
          log.With({tool::logz::ConnectionId(info.connection_id()), tool::logz::OstrelUrl(info.ostrel_url())});
      tlog.Debug("Trying tunnel");
      auto [err, carried_out] = AttemptToRouteViaTunnel(ctx, tlog, info, in);
      if (carried_out) return true;
      if (!err) continue;
      if (base::Is(*err, base::kCanceled)) {
        return base::Fail(pillar::rpc::NewStatusError(base::StatusCode::kCanceled, err->Text()));
      }
      if (base::Is(*err, base::kDeadlineExceeded)) {
        return base::Fail(pillar::rpc::NewStatusError(base::StatusCode::kDeadlineExceeded, err->Text()));
      }
      tlog.Error("Failed to route request", {pillar::log::Field::Err(*err)});
    }
    return false;
  }

  std::pair<std::optional<base::Error>, bool> AttemptToRouteViaTunnel(const base::Context& ctx,
                                                                       const pillar::log::Logger& log,
                                                                       const TunnelInfo& info,
                                                                       const std::shared_ptr<ServerStream>& in) {
    auto conn = pool_.Dial(ctx, info.ostrel_url());
    if (!conn) return {std::move(conn).error(), false};
    auto [attempt_ctx, cancel] = base::WithCancel(ctx);
    const pillar::rpc::Metadata* md = pillar::rpc::IncomingMetadata(ctx);
    base::Context out_ctx = pillar::rpc::WithOutgoingMetadata(attempt_ctx, md != nullptr ? *md : pillar::rpc::Metadata());
    auto out = conn->NewStream(out_ctx, in->Method(), {.codec = &tool::grpctool::RawCodecWithProtoFallback::Get()});
    if (!out) {
      cancel();
      return {base::Wrap(std::move(out).error(), "NewStream()"), false};
    }
    gw::GatewayOstrelResponse first;
    if (auto r = out->Recv(first); !r) {
      cancel();
      if (base::Is(r.error(), pillar::rpc::kEOF)) return {std::nullopt, false};
      return {base::Wrap(r.error(), "ostrel RecvMsg()"), false};
    }
    if (!first.has_tunnel_ready()) {
      cancel();
      return {base::Error(fmt::format("invalid oneof value type: {}", OneofTypeName(first))), false};
    }
    if (auto r = out->Send(gw::StartStreaming()); !r) {
      cancel();
      return {base::Wrap(r.error(), "stream SendMsg()"), false};
    }
    std::make_shared<GatewayRelay>(log, *visitor_, in, std::move(*out), cancel)->Start();
    return {std::nullopt, true};
  }

  // Receiving side: hands the call to the wait for a tunnel and returns.
  void RouteToCorrectAgent(ServerStream stream) {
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
  OstrelPool& pool_;
  module::reverse_tunnel::tracker::Querier& querier_;
  module::reverse_tunnel::tunnel::TunnelFinder& finder_;
  pillar::rpc::Server& internal_server_;
  pillar::rpc::Server& private_api_server_;
  const RouterOptions options_;
  const std::unique_ptr<tool::grpctool::StreamVisitor> visitor_;
  const tool::retry::BackoffManagerFactory backoff_;
};

}  // namespace

std::unique_ptr<OstrelPool> NewOstrelPool(pillar::rpc::ClientOptions options, size_t max_conns) {
  return std::make_unique<CachingOstrelPool>(std::move(options), max_conns);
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
