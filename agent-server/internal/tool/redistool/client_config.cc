/*
 * Turns the Redis section of the configuration into client options and builds the client from
 * them. Settings common to both modes come first: pool size, time-outs, TLS and credentials. The
 * switch then fills in either a single server or a sentinel group. The first failure ends the
 * function with its error, so no client is made from partial settings.
 */
#include "agent-server/internal/tool/redistool/client_config.h"

#include <openssl/ssl.h>

#include <string>
#include <utility>

#include <fmt/core.h>

#include "agent-server/internal/tool/tlstool/tlstool.h"
#include "agent-server/internal/tool/validator/validator.h"
#include "base/file.h"
#include "pkg/ostrelcfg/ostrelcfg.pb.h"

namespace agent_server::tool::redistool {

base::Result<std::unique_ptr<pillar::redis::Client>> NewClientFromConfig(
    const ::varnel::agent::ostrelcfg::RedisCF& config) {
  pillar::redis::ClientOptions options;
  options.pool_size = config.pool_size();
  // Zero durations (a section that skipped the defaults) keep the client's own.
  auto duration = [](const google::protobuf::Duration& d, std::chrono::nanoseconds& out) {
    // Only a positive duration replaces the option, so a negative one is ignored just like an
    // absent one, which reads as zero.
    if (auto ns = validator::DurationNanos(d); ns.count() > 0) out = ns;
  };
  duration(config.dial_timeout(), options.dial_timeout);
  duration(config.read_timeout(), options.read_timeout);
  duration(config.write_timeout(), options.write_timeout);
  duration(config.idle_timeout(), options.idle_timeout);

  // Presence alone is not enough: with enabled off, none of the named files is read.
  if (config.has_tls() && config.tls().enabled()) {
    auto tls = tlstool::DefaultClientTLSConfigWithCACertKeyPair(
        config.tls().ca_certificate_file(), config.tls().certificate_file(), config.tls().key_file());
    if (!tls) return base::Fail(tls.error());
    auto ctx = tls->NewClientContext();
    if (!ctx) return base::Fail(ctx.error());
    // Ownership moves from ctx to the shared pointer, which frees the context through SSL_CTX_free
    // once its last holder is gone. Using get() instead of release() would free it twice.
    options.tls = std::shared_ptr<SSL_CTX>(ctx->release(), SSL_CTX_free);
  }
  if (!config.password_file().empty()) {
    // Byte for byte: a final line break is part of the password.
    auto password = base::ReadFile(config.password_file());
    if (!password) return base::Fail(password.error());
    options.password = std::move(*password);
  }
  options.username = config.username();

  // The two kinds exclude each other, so just one group of address options is filled.
  switch (config.redis_config_case()) {
    case ::varnel::agent::ostrelcfg::RedisCF::kServer: {
      const std::string& address = config.server().address();
      // This relies on the TLS block above having run already: options.tls is set only when TLS is
      // enabled, and a plain connection needs no name to check.
      if (options.tls) options.tls_server_name = address.substr(0, address.find(':'));
      options.address = address;
      options.network = config.network().empty() ? "tcp" : config.network();
      break;
    }
    case ::varnel::agent::ostrelcfg::RedisCF::kSentinel: {
      const auto& sentinel = config.sentinel();
      if (!sentinel.sentinel_password_file().empty()) {
        auto password = base::ReadFile(sentinel.sentinel_password_file());
        if (!password) return base::Fail(password.error());
        // The sentinels have a password of their own, separate from the one for the Redis servers
        // read above.
        options.sentinel_password = std::move(*password);
      }
      options.master_name = sentinel.master_name();
      options.sentinel_addresses.assign(sentinel.addresses().begin(), sentinel.addresses().end());
      // No fixed server name: the master changes with each failover, so each certificate is checked
      // against the address actually dialled.
      break;
    }
    // Reached when the section names neither a server nor a sentinel group.
    default:
      return base::Fail(fmt::format("unexpected Redis config type: {}", config.GetTypeName()));
  }
  return std::make_unique<pillar::redis::Client>(std::move(options));
}

}  // namespace agent_server::tool::redistool
