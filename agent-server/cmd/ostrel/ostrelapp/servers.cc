#include "agent-server/cmd/ostrel/ostrelapp/servers.h"

#include <grpc/grpc.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent-server/cmd/ostrel/ostrelapp/clients.h"
#include "agent-server/internal/api/agent_md.h"
#include "agent-server/internal/api/jwt.h"
#include "agent-server/internal/tool/grpctool/raw_codec.h"
#include "agent-server/internal/tool/grpctool/start_server.h"
#include "agent-server/internal/tool/logz/logz.h"
#include "pillar/metrics/rpc_metrics.h"
#include "agent-server/internal/tool/redistool/token_limiter.h"
#include "agent-server/internal/tool/tlstool/tlstool.h"
#include "agent-server/internal/tool/validator/validator.h"
#include "agent-server/internal/tool/wstunnel/wstunnel.h"
#include "base/file.h"
#include "pillar/grpccorrelation/grpccorrelation.h"
#include "pillar/httpserver/server.h"
#include "pillar/rpc/capped_listener.h"
#include "pillar/rpc/channel.h"
#include "pillar/tracing/grpc/grpc.h"

namespace agent_server::cmd::ostrel::ostrelapp {

namespace cfg = ::varnel::agent::ostrelcfg;
using pillar::rpc::Server;
using pillar::rpc::ServerOptions;

namespace {

constexpr char kOstrelName[] = "varnel-ostrel";
constexpr auto kKeepaliveMinPingInterval = std::chrono::seconds(20);
constexpr auto kKeepaliveTime = std::chrono::seconds(50);
// How long a new agent connection may take to complete its handshake (TLS, and the first HTTP/2 settings
// for gRPC; the upgrade for WebSocket): what a peer that never authenticates may hold a descriptor for.
constexpr auto kAgentHandshakeTimeout = std::chrono::seconds(5);
// The largest WebSocket message an agent may send.
constexpr int64_t kDefaultMaxMessageSize = 10 * 1024 * 1024;

int Millis(std::chrono::nanoseconds d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// The listener's key pair as PEM, or none for plain connections.
base::Result<std::optional<tool::tlstool::Certificate>> LoadKeyPair(const std::string& cert_file,
                                                                    const std::string& key_file) {
  if (cert_file.empty() && key_file.empty()) return std::nullopt;
  if (cert_file.empty() || key_file.empty()) {
    return base::Fail(fmt::format("both certificate_file ({}) and key_file ({}) must be either set or not set",
                                  cert_file, key_file));
  }
  auto tls = tool::tlstool::DefaultServerTLSConfig(cert_file, key_file);
  if (!tls) return base::Fail(std::move(tls).error());
  return tls->certificates.front();
}

// The key pair is kept with the server's listener settings until the server listens.
struct ListenSettings {
  std::string network;
  std::string address;
  std::optional<tool::tlstool::Certificate> key_pair;
};

std::string NetworkName(cfg::listen_network_enum network) { return cfg::listen_network_enum_Name(network); }

// Opens and closes the address first, so that an address that cannot be bound is reported with the
// system's reason ("listen tcp 127.0.0.1:8150: bind: address already in use") rather than the RPC
// framework's bare refusal.
base::Result<void> ProbeListen(const ListenSettings& s) {
  auto l = pillar::httpserver::Listener::Listen(s.network, s.address);
  if (!l) return base::Fail(std::move(l).error());
  l->Close();
  return base::Ok();
}

// The agent listener's share of the process's descriptors, in connections: three quarters of them, the rest
// left to readiness probes, the Kubernetes API proxy's clients, Redis, the storage service and the web
// application, which must still be served while peers that never authenticate fill the agent listener. A
// connection costs `descriptors_per_connection` (one; three through WebSocket, the socket and the pair that
// carries its bytes to the RPC server). Read when the listener opens, after the start raised the limit.
size_t AgentConnectionCap(size_t descriptors_per_connection) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return std::max<size_t>(static_cast<size_t>(files.rlim_cur) / 4 * 3 / descriptors_per_connection, 1);
}

// `capped`: the connections are accepted here rather than by the RPC library, at most `AgentConnectionCap` of
// them at once (TCP only: a unix socket's peers are local).
tool::grpctool::ListenerFunc PortListenerFunc(ListenSettings settings, pillar::log::Logger log, std::string message,
                                              std::vector<pillar::log::Field> extra, bool capped = false) {
  struct Held {
    std::optional<pillar::httpserver::Listener> bound;
    std::unique_ptr<pillar::rpc::CappedListener> conns;
  };
  auto held = std::make_shared<Held>();
  return [settings = std::move(settings), log = std::move(log), message = std::move(message),
          extra = std::move(extra), capped, held]() -> base::Result<pillar::rpc::Listener> {
    pillar::rpc::PortListener port;
    if (capped && settings.network != "unix") {
      auto l = pillar::httpserver::Listener::Listen(settings.network, settings.address);
      if (!l) return base::Fail(std::move(l).error());
      base::ScopedFd fd(fcntl(l->Fd(), F_DUPFD_CLOEXEC, 0));
      if (!fd) return base::Fail(fmt::format("listen {} {}: {}", settings.network, settings.address,
                                             base::ErrnoText(errno)));
      auto conns = pillar::rpc::CappedListener::New(std::move(fd), AgentConnectionCap(1));
      if (!conns) return base::Fail(std::move(conns).error());
      port.address = l->Address();
      held->bound = std::move(*l);
      held->conns = std::move(*conns);
      port.accept_from = held->conns.get();
    } else {
      if (auto r = ProbeListen(settings); !r) return base::Fail(std::move(r).error());
      port.address = settings.network == "unix" ? "unix:" + settings.address : settings.address;
    }
    if (settings.key_pair) {
      port.certificate_pem = settings.key_pair->cert_chain_pem;
      port.private_key_pem = settings.key_pair->private_key_pem;
    }
    port.on_listening = [log, message, extra, network = settings.network](const std::string& bound) {
      std::vector<pillar::log::Field> fields = {tool::logz::NetNetwork(network), tool::logz::NetAddress(bound)};
      fields.insert(fields.end(), extra.begin(), extra.end());
      log.With(std::move(fields)).Info(message);
    };
    return pillar::rpc::Listener(std::move(port));
  };
}

// Listens on the agent address and serves the WebSocket upgrade there: each upgraded connection is one gRPC
// connection, its bytes carried in binary messages. The wrapped listener lives as long as the function,
// which the serving task keeps until serving has ended.
tool::grpctool::ListenerFunc WebSocketListenerFunc(ListenSettings settings, pillar::log::Logger log) {
  auto holder = std::make_shared<std::unique_ptr<tool::wstunnel::Listener>>();
  return [settings = std::move(settings), log = std::move(log), holder]() -> base::Result<pillar::rpc::Listener> {
    auto l = pillar::httpserver::Listener::Listen(settings.network, settings.address);
    if (!l) return base::Fail(std::move(l).error());
    const std::string network = l->Network();
    const std::string address = l->Address();
    tool::wstunnel::ListenerWrapper wrapper;
    wrapper.read_limit = kDefaultMaxMessageSize;
    wrapper.read_header_timeout = kAgentHandshakeTimeout;
    wrapper.max_connections = AgentConnectionCap(3);
    auto wrapped = wrapper.Wrap(std::move(*l));
    if (!wrapped) return base::Fail(std::move(wrapped).error());
    *holder = std::move(*wrapped);
    log.With({tool::logz::NetNetwork(network), tool::logz::NetAddress(address), tool::logz::IsWebSocket(true)})
        .Info("Ferrow API endpoint is up");
    return pillar::rpc::Listener(static_cast<pillar::rpc::ConnListener*>(holder->get()));
  };
}

// The shared construction of the API and private API servers.
base::Result<std::unique_ptr<Server>> ConstructJwtServer(const ServerEnv& env, std::string_view section,
                                                        const cfg::ListenApiCF& listen, std::string issuer,
                                                        const pillar::rpc::Codec* codec,
                                                        pillar::rpc::StatsHandler& stats,
                                                        bool waiting_calls_never_block, bool inline_completions) {
  auto secret = LoadJwtSecret(env.start_ctx, env.log, fmt::format("{}.listen.authentication_secret_file", section),
                              listen.authentication_secret_file());
  if (!secret) return base::Fail(base::Wrap(std::move(secret).error(), "auth secret file"));
  api::JWTAuther auther(std::move(*secret), kOstrelName, std::move(issuer));
  auto key_pair = LoadKeyPair(listen.certificate_file(), listen.key_file());
  if (!key_pair) return base::Fail(std::move(key_pair).error());
  ServerOptions options;
  options.joined_ctx = env.interceptors_ctx;
  options.stats = {&stats};
  options.middleware = {
      pillar::metrics::DefaultServerMetrics().Middleware(),
      pillar::grpccorrelation::StreamServerCorrelationInterceptor(),
      tool::grpctool::StreamServerLoggerInterceptor(env.log),
      auther.StreamServerInterceptor(),
      tool::grpctool::StreamServerValidatingInterceptor(),
      pillar::tracing::grpc::ServerTracingInterceptor(env.tracer),
  };
  options.waiting_calls_never_block = waiting_calls_never_block;
  options.inline_completions = inline_completions;
  options.int_args = KeepaliveArgs(
      listen.has_max_connection_age() ? tool::validator::DurationNanos(listen.max_connection_age())
                                      : std::chrono::nanoseconds(0));
  options.codec = codec;
  return std::make_unique<Server>(std::move(options));
}

void StartJwtServer(tool::stager::Stage& stage, Server& server, const ServerEnv& env,
                    std::function<void()> cancel_interceptors, const cfg::ListenApiCF& listen, std::string message) {
  std::optional<tool::tlstool::Certificate> key_pair;
  // Checked when the server was built.
  if (auto kp = LoadKeyPair(listen.certificate_file(), listen.key_file()); kp) key_pair = std::move(*kp);
  tool::grpctool::StartServer(
      stage, server, std::move(cancel_interceptors),
      PortListenerFunc({NetworkName(listen.network()), listen.address(), std::move(key_pair)}, env.log,
                       std::move(message), {}));
}

}  // namespace

std::vector<std::pair<std::string, int>> KeepaliveArgs(std::chrono::nanoseconds max_age) {
  std::vector<std::pair<std::string, int>> args = {
      {GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, Millis(kKeepaliveMinPingInterval)},
      {GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1},
      {GRPC_ARG_KEEPALIVE_TIME_MS, Millis(kKeepaliveTime)},
  };
  if (max_age > std::chrono::nanoseconds(0)) {
    auto age = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(max_age.count()) * 0.8));
    args.emplace_back(GRPC_ARG_MAX_CONNECTION_AGE_MS, Millis(age));
    args.emplace_back(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, Millis(max_age));
  }
  return args;
}

base::Result<std::unique_ptr<Server>> ConstructAgentServer(const ServerEnv& env,
                                                           tool::grpctool::ServerLimiter* limiter,
                                                           pillar::rpc::StatsHandler& stats) {
  const cfg::ListenAgentCF& listen = env.config->agent().listen();
  auto key_pair = LoadKeyPair(listen.certificate_file(), listen.key_file());
  if (!key_pair) return base::Fail(std::move(key_pair).error());
  if (listen.websocket() && *key_pair) {
    // The RPC library accepts connections it did not dial itself only in plain text, so it cannot run TLS
    // inside the WebSocket stream.
    return base::Fail(
        "agent.listen: TLS (certificate_file and key_file) together with websocket is not supported; terminate "
        "TLS in front of the WebSocket listener instead");
  }
  ServerOptions options;
  options.joined_ctx = env.interceptors_ctx;
  options.stats = {&stats};
  options.middleware = {
      pillar::metrics::DefaultServerMetrics().Middleware(),
      api::StreamServerAgentMDInterceptor(),
      pillar::grpccorrelation::StreamServerCorrelationInterceptor({pillar::grpccorrelation::WithoutPropagation()}),
      tool::grpctool::StreamServerLoggerInterceptor(env.log),
      tool::grpctool::StreamServerValidatingInterceptor(),
      pillar::tracing::grpc::ServerTracingInterceptor(env.tracer),
  };
  if (limiter != nullptr) options.middleware.push_back(tool::grpctool::StreamServerLimitingInterceptor(*limiter));
  options.int_args = KeepaliveArgs(tool::validator::DurationNanos(listen.max_connection_age()));
  options.int_args.emplace_back(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, Millis(kAgentHandshakeTimeout));
  return std::make_unique<Server>(std::move(options));
}

std::unique_ptr<tool::grpctool::ServerLimiter> ConstructAgentConnectionLimiter(const ServerEnv& env,
                                                                              pillar::redis::Client& redis) {
  return tool::redistool::NewTokenLimiter(
      env.log, redis, env.config->redis().key_prefix() + ":agent_limit",
      env.config->agent().listen().connections_per_token_per_minute(),
      [](const base::Context& ctx) { return api::AgentTokenFromContext(ctx); });
}

base::Result<std::unique_ptr<Server>> ConstructApiServer(const ServerEnv& env, pillar::rpc::StatsHandler& stats) {
  if (!env.config->has_api()) return std::make_unique<Server>(ServerOptions{});
  // The web application signs with any issuer; only the audience is checked.
  return ConstructJwtServer(env, "api", env.config->api().listen(), "", nullptr, stats,
                            /*waiting_calls_never_block=*/false, /*inline_completions=*/false);
}

base::Result<std::unique_ptr<Server>> ConstructPrivateApiServer(const ServerEnv& env,
                                                               pillar::rpc::StatsHandler& stats) {
  if (!env.config->has_private_api()) return std::make_unique<Server>(ServerOptions{});
  // Its middleware only checks and records, and the router's receiving side hands each call to the wait for
  // a tunnel: every routed request starts here, and none waits for a worker to wake. The router reaches its
  // own instance's in process: a tunnel's answer goes on to the router from the thread that received it.
  return ConstructJwtServer(env, "private_api", env.config->private_api().listen(), kOstrelName,
                            &tool::grpctool::RawCodecWithProtoFallback::Get(), stats,
                            /*waiting_calls_never_block=*/true, /*inline_completions=*/true);
}

std::unique_ptr<Server> ConstructInternalServer(const ServerEnv& env) {
  ServerOptions options;
  options.joined_ctx = env.interceptors_ctx;
  // The modules' calls: a relayed answer goes on to the module from the thread that wrote it.
  options.inline_completions = true;
  options.middleware = {
      pillar::grpccorrelation::StreamServerCorrelationInterceptor(),
      tool::grpctool::StreamServerLoggerInterceptor(env.log),
      pillar::tracing::grpc::ServerTracingInterceptor(env.tracer),
  };
  options.codec = &tool::grpctool::RawCodec::Get();
  return std::make_unique<Server>(std::move(options));
}

pillar::rpc::ClientConn ConstructInternalServerConn(std::shared_ptr<pillar::tracing::Tracer> tracer,
                                                    Server& internal_server) {
  pillar::rpc::ClientOptions options;
  options.middleware = {
      pillar::grpccorrelation::StreamClientCorrelationInterceptor(
          {pillar::grpccorrelation::WithClientName(kOstrelName)}),
      pillar::tracing::grpc::StreamClientTracingInterceptor(std::move(tracer)),
      tool::grpctool::StreamClientValidatingInterceptor(),
  };
  return pillar::rpc::InProcessConn(internal_server, std::move(options));
}

void StartAgentServer(tool::stager::Stage& stage, Server& server, const ServerEnv& env,
                      std::function<void()> cancel_interceptors) {
  const cfg::ListenAgentCF& listen = env.config->agent().listen();
  std::optional<tool::tlstool::Certificate> key_pair;
  // Checked when the server was built.
  if (auto kp = LoadKeyPair(listen.certificate_file(), listen.key_file()); kp) key_pair = std::move(*kp);
  tool::grpctool::ListenerFunc listener;
  if (listen.websocket()) {
    listener = WebSocketListenerFunc({NetworkName(listen.network()), listen.address(), std::nullopt}, env.log);
  } else {
    listener = PortListenerFunc({NetworkName(listen.network()), listen.address(), std::move(key_pair)}, env.log,
                                "Ferrow API endpoint is up", {tool::logz::IsWebSocket(false)}, true);
  }
  tool::grpctool::StartServer(stage, server, std::move(cancel_interceptors), std::move(listener));
}

void StartApiServer(tool::stager::Stage& stage, Server& server, const ServerEnv& env,
                    std::function<void()> cancel_interceptors) {
  if (!env.config->has_api()) return;
  StartJwtServer(stage, server, env, std::move(cancel_interceptors), env.config->api().listen(),
                 "API endpoint is up");
}

void StartPrivateApiServer(tool::stager::Stage& stage, Server& server, const ServerEnv& env,
                           std::function<void()> cancel_interceptors) {
  if (!env.config->has_private_api()) return;
  StartJwtServer(stage, server, env, std::move(cancel_interceptors), env.config->private_api().listen(),
                 "Private API endpoint is up");
}

void StartInternalServer(tool::stager::Stage& stage, Server& server, tool::grpctool::DialListener& listener,
                         std::function<void()> cancel_interceptors) {
  tool::grpctool::StartServer(stage, server, std::move(cancel_interceptors),
                              [&listener]() -> base::Result<pillar::rpc::Listener> {
                                return pillar::rpc::Listener(static_cast<pillar::rpc::ConnListener*>(&listener));
                              });
}

}  // namespace agent_server::cmd::ostrel::ostrelapp
