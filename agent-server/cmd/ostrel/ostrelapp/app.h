#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent-server/cmd/cmd.h"
#include "agent-server/internal/module/modserver/modserver.h"
#include "base/context.h"
#include "base/error.h"
#include "pillar/log/logger.h"
#include "pkg/ostrelcfg/ostrelcfg.pb.h"

// The agent server's application: from the command line and the configuration file to the composed,
// running server.
namespace agent_server::cmd::ostrel::ostrelapp {

using ConfigurationFile = ::varnel::agent::ostrelcfg::ConfigurationFile;

inline constexpr uint32_t kDefaultVarnelApiRateLimitBucketSize = 50;
inline constexpr uint32_t kDefaultAgentListenConnectionsPerTokenPerMinute = 100;
inline constexpr int64_t kDefaultAgentListenMaxConnectionAgeSeconds = 1800;
inline constexpr int64_t kDefaultAgentInfoCacheTTLSeconds = 300;
inline constexpr int64_t kDefaultAgentInfoCacheErrorTTLSeconds = 60;
inline constexpr int64_t kDefaultAgentRedisConnInfoTTLSeconds = 300;
inline constexpr int64_t kDefaultAgentRedisConnInfoRefreshSeconds = 240;
inline constexpr int64_t kDefaultAgentRedisConnInfoGCSeconds = 600;
inline constexpr uint32_t kDefaultTavrinGlobalApiBucketSize = 50;
inline constexpr uint32_t kDefaultTavrinPerServerApiBucketSize = 10;
inline constexpr uint32_t kDefaultRedisPoolSize = 5;
inline constexpr int64_t kDefaultRedisDialTimeoutSeconds = 5;
inline constexpr int64_t kDefaultRedisReadTimeoutSeconds = 1;
inline constexpr int64_t kDefaultRedisWriteTimeoutSeconds = 1;
inline constexpr int64_t kDefaultRedisIdleTimeoutSeconds = 50;
inline constexpr int64_t kDefaultApiListenMaxConnectionAgeSeconds = 1800;
// The most a configuration or secret file may hold: far more than any of them needs, and a bound for a
// path that names a device by mistake.
inline constexpr size_t kMaxFileSize = 4 << 20;

// The application built from the command line.
class App final : public Runnable {
 public:
  // Loads, completes and checks the configuration, builds the logger and runs the composed server.
  base::Result<void> Run(const base::Context& ctx) override;

  // The path given with --configuration-file; empty when absent.
  std::string configuration_file;
};

// The application factory `main` hands to the command runner: declares --configuration-file and parses
// `args` with it.
base::Result<std::unique_ptr<Runnable>> NewFromFlags(FlagSet& flags, const std::string& program,
                                                     std::span<const std::string> args);

// Reads the YAML file into the configuration record and checks its declared rules. Fails with
// "configuration file: ...", "yaml to json: ...", "json to message: ..." or "ostrelcfg.Validate: ...". A
// file larger than `kMaxFileSize` fails, and a read that waits (a FIFO) ends with `ctx`.
[[nodiscard]] base::Result<ConfigurationFile> LoadConfigurationFile(const base::Context& ctx, const std::string& path);

// The core's defaults, then every module's defaulter in order. A default fills only an unset value.
void ApplyDefaultsToOstrelConfigurationFile(ConfigurationFile& config);

// The module defaulters, in the order they run.
const std::vector<module::modserver::ApplyDefaults>& Defaulters();

// The checks that must hold once defaults are filled in: the cross-field check, listener addresses whose
// port is a number from 0 to 65535, and, with Redis, periodic work that cannot run with a zero period.
[[nodiscard]] base::Result<void> ValidateCompleted(const ConfigurationFile& config);

// The JSON logger on standard error at the configured level.
[[nodiscard]] base::Result<pillar::log::Logger> LoggerFromConfig(
    const ::varnel::agent::ostrelcfg::LoggingCF& logging);

}  // namespace agent_server::cmd::ostrel::ostrelapp
