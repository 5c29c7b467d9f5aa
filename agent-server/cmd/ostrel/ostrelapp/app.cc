/*
 * Turns a configuration file into a running application. `NewFromFlags` only records the path;
 * `App::Run` later loads the file, fills in defaults, validates the completed settings, builds the
 * logger and hands both to `ConfiguredApp`. Validation comes in two passes: one on the message as
 * written, and one after the defaults, which checks what depends on final values, such as ports
 * and Redis periods. A failing step returns its error before the configured application is
 * created.
 */
#include "agent-server/cmd/ostrel/ostrelapp/app.h"

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent-server/cmd/ostrel/ostrelapp/configured_app.h"
#include "agent-server/internal/module/agent_configuration/server/server.h"
#include "agent-server/internal/module/gitops/server/server.h"
#include "agent-server/internal/module/google_profiler/google_profiler.h"
#include "agent-server/internal/module/kubernetes_api/server/server.h"
#include "agent-server/internal/module/usage_metrics/server/server.h"
#include "agent-server/internal/module/observability/observability.h"
#include "agent-server/internal/tool/logz/logz.h"
#include "agent-server/internal/tool/validator/validator.h"
#include "agent-server/internal/tool/yamlmsg/yamlmsg.h"
#include "base/file.h"
#include "agent-server/pkg/ostrelcfg/ostrelcfg.h"
#include "pillar/librarylog/librarylog.h"

namespace agent_server::cmd::ostrel::ostrelapp {

namespace cfg = ::varnel::agent::ostrelcfg;

namespace {

void DefaultDuration(google::protobuf::Duration* d, bool present, int64_t seconds) {
  if (!present) d->set_seconds(seconds);
}

// Zero counts as unset, and each field is judged alone: a bucket with size 50 and rate 0 keeps 50
// and gets the default rate. A configured zero therefore cannot survive.
void DefaultTokenBucket(cfg::TokenBucketRateLimitCF* bucket, double rate, uint32_t size) {
  if (bucket->refill_rate_per_second() == 0) bucket->set_refill_rate_per_second(rate);
  if (bucket->bucket_size() == 0) bucket->set_bucket_size(size);
}

// The mutable accessor creates the rate limit message when it is absent, so it exists from here
// on.
void DefaultVarnel(cfg::VarnelCF* v) {
  DefaultTokenBucket(v->mutable_api_rate_limit(), 10, kDefaultVarnelApiRateLimitBucketSize);
}

void DefaultAgent(cfg::AgentCF* a) {
  cfg::ListenAgentCF* listen = a->mutable_listen();
  if (listen->address().empty()) listen->set_address("127.0.0.1:8150");
  if (listen->connections_per_token_per_minute() == 0) {
    listen->set_connections_per_token_per_minute(kDefaultAgentListenConnectionsPerTokenPerMinute);
  }
  DefaultDuration(listen->mutable_max_connection_age(), listen->has_max_connection_age(),
                  kDefaultAgentListenMaxConnectionAgeSeconds);
  DefaultDuration(a->mutable_info_cache_ttl(), a->has_info_cache_ttl(), kDefaultAgentInfoCacheTTLSeconds);
  DefaultDuration(a->mutable_info_cache_error_ttl(), a->has_info_cache_error_ttl(),
                  kDefaultAgentInfoCacheErrorTTLSeconds);
  DefaultDuration(a->mutable_redis_conn_info_ttl(), a->has_redis_conn_info_ttl(),
                  kDefaultAgentRedisConnInfoTTLSeconds);
  DefaultDuration(a->mutable_redis_conn_info_refresh(), a->has_redis_conn_info_refresh(),
                  kDefaultAgentRedisConnInfoRefreshSeconds);
  DefaultDuration(a->mutable_redis_conn_info_gc(), a->has_redis_conn_info_gc(), kDefaultAgentRedisConnInfoGCSeconds);
}

// The global bucket refills at 10 per second and the one per server at 5, so a single server's
// default rate is half the global one.
void DefaultTavrin(cfg::TavrinCF* t) {
  DefaultTokenBucket(t->mutable_global_api_rate_limit(), 10, kDefaultTavrinGlobalApiBucketSize);
  DefaultTokenBucket(t->mutable_per_server_api_rate_limit(), 5, kDefaultTavrinPerServerApiBucketSize);
}

// Runs only for a configuration that has a Redis section; calling `mutable_redis` without one
// would create it and so switch on the checks that depend on it.
void DefaultRedis(cfg::RedisCF* r) {
  if (r->pool_size() == 0) r->set_pool_size(kDefaultRedisPoolSize);
  DefaultDuration(r->mutable_dial_timeout(), r->has_dial_timeout(), kDefaultRedisDialTimeoutSeconds);
  DefaultDuration(r->mutable_read_timeout(), r->has_read_timeout(), kDefaultRedisReadTimeoutSeconds);
  DefaultDuration(r->mutable_write_timeout(), r->has_write_timeout(), kDefaultRedisWriteTimeoutSeconds);
  DefaultDuration(r->mutable_idle_timeout(), r->has_idle_timeout(), kDefaultRedisIdleTimeoutSeconds);
  if (r->key_prefix().empty()) r->set_key_prefix("varnel-ostrel");
  if (r->network().empty()) r->set_network("tcp");
}

void DefaultApi(cfg::ApiCF* a) {
  cfg::ListenApiCF* listen = a->mutable_listen();
  if (listen->address().empty()) listen->set_address("127.0.0.1:8153");
  DefaultDuration(listen->mutable_max_connection_age(), listen->has_max_connection_age(),
                  kDefaultApiListenMaxConnectionAgeSeconds);
}

// The views point into the configuration, or at literals for `setting`, so an entry must not
// outlive the message or a change to its addresses.
struct ListenAddress {
  std::string_view setting;
  cfg::listen_network_enum network;
  std::string_view address;
};

// Every listener the configuration asks for, with the name of its address setting.
std::vector<ListenAddress> ListenAddresses(const ConfigurationFile& config) {
  // These two are listed whatever the file says, while the listeners below count only when their
  // section is present. A new listener has to be added here, or its port goes unchecked.
  std::vector<ListenAddress> out = {
      {"agent.listen.address", config.agent().listen().network(), config.agent().listen().address()},
      {"observability.listen.address", config.observability().listen().network(),
       config.observability().listen().address()},
  };
  if (config.agent().has_kubernetes_api()) {
    const auto& listen = config.agent().kubernetes_api().listen();
    out.push_back({"agent.kubernetes_api.listen.address", listen.network(), listen.address()});
  }
  if (config.has_api()) out.push_back({"api.listen.address", config.api().listen().network(), config.api().listen().address()});
  if (config.has_private_api()) {
    const auto& listen = config.private_api().listen();
    out.push_back({"private_api.listen.address", listen.network(), listen.address()});
  }
  return out;
}

// A host and a port from 0 to 65535, in decimal: the system's own parsing of a port wraps a larger number
// around or takes a name for 0, and would listen on a port nobody asked for.
base::Result<void> CheckPort(std::string_view address) {
  // The last colon separates the port, so "[::1]:8150" gives "8150" and not a piece of the IPv6
  // address.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(fmt::format("address {}: missing port in address", address));
  const std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return base::Fail(fmt::format("address {}: port \"{}\" is not a number from 0 to 65535", address, port));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Runnable>> NewFromFlags(FlagSet& flags, const std::string& /*program*/,
                                                     std::span<const std::string> args) {
  auto app = std::make_unique<App>();
  // The option writes straight into the application, which lives on the heap, so the target's
  // address stays valid when the pointer is returned. The file is not opened here, which lets
  // --version work beside a path that does not exist.
  flags.StringVar(&app->configuration_file, "configuration-file", "", "Optional configuration file to use (YAML)");
  if (auto r = flags.Parse(args); !r) return base::Fail(std::move(r).error());
  return app;
}

// Reads, parses and validates in that order, and returns the message without defaults. The read is
// bounded by `kMaxFileSize`, so a huge file cannot fill memory. Wrapping names the step for read
// and validation errors, while a parse error is passed on as it is.
base::Result<ConfigurationFile> LoadConfigurationFile(const base::Context& ctx, const std::string& path) {
  auto text = base::ReadFileBounded(ctx, path, kMaxFileSize);
  if (!text) return base::Fail(base::Wrap(std::move(text).error(), "configuration file"));
  ConfigurationFile config;
  if (auto r = tool::yamlmsg::YamlToMessage(*text, config, tool::yamlmsg::NullDocument::kRefuse); !r) {
    return base::Fail(std::move(r).error());
  }
  if (auto r = tool::validator::Validate(config); !r) {
    return base::Fail(base::Wrap(std::move(r).error(), "ostrelcfg.Validate"));
  }
  return config;
}

const std::vector<module::modserver::ApplyDefaults>& Defaulters() {
  // Built once, on first use, and kept on the heap without being freed, so the list stays usable
  // while other static objects are destroyed at exit.
  static const auto& defaulters = *new std::vector<module::modserver::ApplyDefaults>{
      module::observability::ApplyDefaults,
      module::google_profiler::ApplyDefaults,
      module::agent_configuration::ApplyDefaults,
      module::usage_metrics::server::ApplyDefaults,
      module::gitops::ApplyDefaults,
      module::kubernetes_api::server::ApplyDefaults,
  };
  return defaulters;
}

// The first three sections are created when absent, so later code finds them filled. Redis and the
// API are touched only when present, because their presence is itself a setting that
// `ValidateCompleted` tests. The modules' own defaults come last and see the values set here.
void ApplyDefaultsToOstrelConfigurationFile(ConfigurationFile& config) {
  DefaultVarnel(config.mutable_varnel());
  DefaultAgent(config.mutable_agent());
  DefaultTavrin(config.mutable_tavrin());
  if (config.has_redis()) DefaultRedis(config.mutable_redis());
  if (config.has_api()) DefaultApi(config.mutable_api());
  for (const module::modserver::ApplyDefaults& apply : Defaulters()) apply(config);
}

// Needs the defaults applied first: an agent address left out of the file is still empty before
// that and would fail with "missing port in address".
base::Result<void> ValidateCompleted(const ConfigurationFile& config) {
  if (auto r = ostrelcfg::ValidateExtra(config); !r) {
    return base::Fail(base::Wrap(std::move(r).error(), "ostrelcfg.ValidateExtra"));
  }
  for (const auto& [setting, network, address] : ListenAddresses(config)) {
    // A Unix socket's address is a path and has no port to check.
    if (network == cfg::unix) continue;
    if (auto r = CheckPort(address); !r) {
      return base::Fail(base::Wrap(std::move(r).error(), fmt::format("configuration: {}", setting)));
    }
  }
  if (config.has_redis()) {
    // The trackers refresh and clean their Redis entries on these periods; a zero period cannot tick.
    const cfg::AgentCF& agent = config.agent();
    // Negative periods are refused along with zero. Without a Redis section these periods are not
    // checked at all.
    if (tool::validator::DurationNanos(agent.redis_conn_info_refresh()).count() <= 0) {
      return base::Fail("configuration: agent.redis_conn_info_refresh must be greater than 0s");
    }
    if (tool::validator::DurationNanos(agent.redis_conn_info_gc()).count() <= 0) {
      return base::Fail("configuration: agent.redis_conn_info_gc must be greater than 0s");
    }
  }
  return base::Ok();
}

// The level travels as text: the enumeration's name goes to the level parser, whose error is
// returned unchanged.
base::Result<pillar::log::Logger> LoggerFromConfig(const cfg::LoggingCF& logging) {
  std::string name = cfg::logging_level_enum_Name(logging.level());
  // A number the enumeration does not declare has no name: it stands for itself, and the level parser
  // refuses it rather than taking the empty text for info.
  if (name.empty()) name = std::to_string(static_cast<int>(logging.level()));
  auto level = tool::logz::LevelFromString(name);
  if (!level) return base::Fail(std::move(level).error());
  return tool::logz::LoggerWithLevel(*level);
}

base::Result<void> App::Run(const base::Context& ctx) {
  auto config = LoadConfigurationFile(ctx, configuration_file);
  if (!config) return base::Fail(std::move(config).error());
  // Must stand between loading and `ValidateCompleted`, which judges the values the server will
  // really use.
  ApplyDefaultsToOstrelConfigurationFile(*config);
  if (auto r = ValidateCompleted(*config); !r) return r;
  // Read before the configuration is moved away below, and after the defaults, so that a logging
  // level set by them counts.
  auto log = LoggerFromConfig(config->observability().logging());
  if (!log) return base::Fail(std::move(log).error());
  // What the linked libraries print on their own comes out as our records, or not at all: every line of
  // the log stream is one JSON record.
  pillar::librarylog::Route(*log);
  // From here on the configuration is const and shared by pointer; `*config` has been moved from
  // and must not be read again.
  ConfiguredApp app(*log, std::make_shared<const ConfigurationFile>(std::move(*config)));
  return app.Run(ctx);
}

}  // namespace agent_server::cmd::ostrel::ostrelapp
