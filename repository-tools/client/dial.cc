#include "repository-tools/client/dial.h"

#include <grpc/grpc.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "base/url.h"
#include "pillar/grpccorrelation/grpccorrelation.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/status.h"
#include "pillar/tracing/grpc/grpc.h"

namespace repository_tools::client {

namespace {

// The PEM roots TLS connections verify servers against: the file the RPC library's roots setting names,
// else the system's bundle (OpenSSL's default file, which SSL_CERT_FILE overrides).
base::Result<std::string> SystemRootsPem() {
  std::string path;
  if (const char* p = std::getenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"); p != nullptr && *p != '\0') {
    path = p;
  } else if (const char* p = std::getenv(X509_get_default_cert_file_env()); p != nullptr && *p != '\0') {
    path = p;
  } else {
    path = X509_get_default_cert_file();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("open " + path + ": no such readable file");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Fail("read " + path + ": read error");
  if (text.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return base::Fail(path + ": no certificates");
  }
  return text.str();
}

// "unix:///run/x.sock" and "unix:/run/x.sock" name one file; the RPC library reads a double slash as an
// authority, so leading slashes are folded into one.
std::string SocketTarget(std::string_view path) {
  size_t slashes = 0;
  while (slashes < path.size() && path[slashes] == '/') ++slashes;
  if (slashes > 1) path.remove_prefix(slashes - 1);
  return "unix:" + std::string(path);
}

}  // namespace

ConnectionType GetConnectionType(std::string_view address) {
  auto u = base::Url::Parse(address);
  if (!u) return ConnectionType::kInvalid;
  if (u->scheme == "tcp") return ConnectionType::kTcp;
  if (u->scheme == "tls") return ConnectionType::kTls;
  if (u->scheme == "unix") return ConnectionType::kUnix;
  return ConnectionType::kInvalid;
}

base::Result<std::string> ExtractHostFromRemoteURL(std::string_view address) {
  auto u = base::Url::Parse(address);
  if (!u) return base::Fail(base::Wrap(std::move(u).error(), "failed to parse remote addresses"));
  if (!u->path.empty()) return base::Fail("remote addresses should not have a path: " + base::Quote(u->path));
  if (u->host.empty()) return base::Fail("remote addresses should have a host");
  return u->host;
}

base::Result<std::string> ExtractPathFromSocketURL(std::string_view address) {
  constexpr std::string_view kPrefix = "unix:";
  if (!address.starts_with(kPrefix)) return base::Fail("invalid socket address: " + std::string(address));
  return std::string(address.substr(kPrefix.size()));
}

DialOption WithMiddleware(pillar::rpc::ClientMiddleware middleware) {
  return [middleware = std::move(middleware)](DialSettings& s) { s.middleware.push_back(middleware); };
}

DialOption WithPerRPCCredentials(std::shared_ptr<const pillar::rpc::CallCredentials> credentials) {
  return [credentials = std::move(credentials)](DialSettings& s) { s.credentials.push_back(credentials); };
}

DialOption WithStatsHandler(pillar::rpc::StatsHandler* handler) {
  return [handler](DialSettings& s) { s.stats.push_back(handler); };
}

DialOption WithChannelArg(std::string name, int value) {
  return [name = std::move(name), value](DialSettings& s) { s.int_args.emplace_back(name, value); };
}

DialOption WithChannelArg(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](DialSettings& s) {
    s.string_args.emplace_back(name, value);
  };
}

const std::vector<DialOption>& DefaultDialOpts() {
  static const auto& opts = *new std::vector<DialOption>();
  return opts;
}

base::Result<pillar::rpc::ClientConn> Dial(const base::Context&, std::string_view address,
                                           const std::vector<DialOption>& options, const Handshaker* handshaker) {
  DialSettings settings;
  for (const DialOption& o : options) o(settings);

  std::string target;
  std::shared_ptr<grpc::ChannelCredentials> transport;
  // Set when the unix socket path cannot be taken from the address: every connection attempt fails with it.
  std::optional<base::Error> connect_error;
  switch (GetConnectionType(address)) {
    case ConnectionType::kInvalid:
      return base::Fail("invalid connection string: " + base::Quote(address));
    case ConnectionType::kTcp: {
      auto host = ExtractHostFromRemoteURL(address);
      if (!host) return base::Fail(base::Wrap(std::move(host).error(), "failed to extract host for 'tcp' connection"));
      target = *host;
      break;
    }
    case ConnectionType::kTls: {
      auto host = ExtractHostFromRemoteURL(address);
      if (!host) return base::Fail(base::Wrap(std::move(host).error(), "failed to extract host for 'tls' connection"));
      auto roots = SystemRootsPem();
      if (!roots) {
        // The text is the storage service's own.
        return base::Fail(
            base::Wrap(std::move(roots).error(), "failed to get system certificat pool for 'tls' connection"));
      }
      target = *host;
      // The library's TLS floor is 1.2.
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = std::move(*roots);
      transport = grpc::SslCredentials(ssl);
      break;
    }
    case ConnectionType::kUnix: {
      auto path = ExtractPathFromSocketURL(address);
      if (!path) {
        connect_error = base::Wrap(std::move(path).error(), "failed to extract host for 'unix' connection");
      } else {
        target = SocketTarget(*path);
      }
      break;
    }
  }

  if (handshaker != nullptr) {
    auto chosen = transport ? transport : grpc::InsecureChannelCredentials();
    transport = (*handshaker)(std::move(chosen));
  }

  pillar::rpc::ClientOptions client;
  client.middleware = std::move(settings.middleware);
  // Tracing outside correlation, so that a call's span covers the correlation step. Middleware runs for unary
  // calls and streams alike; the unary form only leaves health checks untraced.
  client.middleware.push_back(pillar::tracing::grpc::UnaryClientTracingInterceptor());
  client.middleware.push_back(pillar::grpccorrelation::UnaryClientCorrelationInterceptor());
  client.credentials = std::move(settings.credentials);
  client.stats = std::move(settings.stats);

  if (connect_error) {
    return pillar::rpc::NewClientConn(
        [err = pillar::rpc::NewStatusError(base::StatusCode::kUnavailable, connect_error->Text())](
            const base::Context&)
            -> base::Result<std::shared_ptr<grpc::Channel>> { return base::Fail(err); },
        std::move(client));
  }

  pillar::rpc::DialOptions dial;
  dial.transport = std::move(transport);
  dial.int_args = std::move(settings.int_args);
  dial.string_args = std::move(settings.string_args);
  // The library's default answer time-out applies; pings also go out while no call is active, and are not
  // capped by the library's limit on pings without data.
  dial.int_args.emplace_back(GRPC_ARG_KEEPALIVE_TIME_MS,
                             static_cast<int>(std::chrono::milliseconds(kKeepaliveTime).count()));
  dial.int_args.emplace_back(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  dial.int_args.emplace_back(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  return pillar::rpc::Dial(target, dial, std::move(client));
}

base::Result<pillar::rpc::ClientConn> DialContext(const base::Context& ctx, std::string_view address,
                                                  const std::vector<DialOption>& options) {
  return Dial(ctx, address, options, nullptr);
}

}  // namespace repository_tools::client
