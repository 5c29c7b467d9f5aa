#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tavrin {
class Repository;
}  // namespace tavrin

// The storage service's configuration: one TOML file completed by TAVRIN_ environment variables.
namespace repository_tools::tavrin::config {

// A span of time written as duration text ("90s", "1h30m", "0").
struct Duration {
  int64_t ns = 0;

  std::chrono::nanoseconds Value() const { return std::chrono::nanoseconds(ns); }
  // Parses duration text; on failure the value is kept and the parser's failure returned.
  base::Result<void> UnmarshalText(std::string_view text);
  // The canonical text: "1m0s", "10m0s", "0s".
  std::string MarshalText() const;
  friend bool operator==(const Duration&, const Duration&) = default;
};

struct GitConfig {
  std::string key;
  std::string value;
  friend bool operator==(const GitConfig&, const GitConfig&) = default;
};

struct Git {
  std::string bin_path;
  int64_t catfile_cache_size = 0;
  std::vector<GitConfig> config;
  friend bool operator==(const Git&, const Git&) = default;
};

struct Storage {
  std::string name;
  std::string path;
  friend bool operator==(const Storage&, const Storage&) = default;
};
// "{Name:<name> Path:<path>}".
std::string FormatStorage(const Storage& s);

struct LogConfig {
  std::string dir;
  std::string format;
  std::string level;
  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

struct Sentry {
  std::string dsn;
  std::string environment;
  friend bool operator==(const Sentry&, const Sentry&) = default;
};

// [logging]: the keys of both embedded records sit directly in the table.
struct Logging {
  LogConfig config;
  Sentry sentry;
  std::string ruby_sentry_dsn;
  friend bool operator==(const Logging&, const Logging&) = default;
};

// [prometheus].
struct PrometheusConfig {
  // Upper bounds of latency-histogram buckets, in seconds.
  std::vector<double> grpc_latency_buckets;

  // Turns on the latency histograms with these buckets; does nothing without buckets.
  void Configure() const;
  friend bool operator==(const PrometheusConfig&, const PrometheusConfig&) = default;
};

// [auth].
struct AuthConfig {
  bool transitioning = false;
  std::string token;
  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

// [tls]. Its JSON keys are "CertPath" and "KeyPath".
struct TLS {
  std::string cert_path;
  std::string key_path;
  friend bool operator==(const TLS&, const TLS&) = default;
};

// [tavrin-ruby].
struct Ruby {
  std::string dir;
  int64_t max_rss = 0;
  Duration graceful_restart_timeout;
  Duration restart_delay;
  int64_t num_workers = 0;
  std::string linguist_languages_path;
  std::string rugged_git_config_search_path;
  friend bool operator==(const Ruby&, const Ruby&) = default;
};

struct HTTPSettings {
  // Whole-request time-out in seconds; 0 means 300.
  int64_t read_timeout = 0;
  std::string user;
  std::string password;
  std::string ca_file;
  std::string ca_path;
  // The server certificate is not verified.
  bool self_signed = false;
  friend bool operator==(const HTTPSettings&, const HTTPSettings&) = default;
};

// [varnel]: the web application's internal API.
struct Varnel {
  std::string url;
  std::string relative_url_root;
  HTTPSettings http_settings;
  std::string secret_file;
  friend bool operator==(const Varnel&, const Varnel&) = default;
};

struct VarnelShell {
  std::string dir;
  friend bool operator==(const VarnelShell&, const VarnelShell&) = default;
};

struct Hooks {
  std::string custom_hooks_dir;
  friend bool operator==(const Hooks&, const Hooks&) = default;
};

struct Concurrency {
  std::string rpc;
  int64_t max_per_repo = 0;
  friend bool operator==(const Concurrency&, const Concurrency&) = default;
};

// [daily_maintenance].
struct DailyJob {
  uint64_t hour = 0;
  uint64_t minute = 0;
  Duration duration;
  std::vector<std::string> storages;
  bool disabled = false;

  bool IsZero() const { return hour == 0 && minute == 0 && duration.ns == 0 && storages.empty() && !disabled; }
  friend bool operator==(const DailyJob&, const DailyJob&) = default;
};

struct CgroupsCPU {
  bool enabled = false;
  uint64_t shares = 0;
  friend bool operator==(const CgroupsCPU&, const CgroupsCPU&) = default;
};

struct CgroupsMemory {
  bool enabled = false;
  int64_t limit = 0;
  friend bool operator==(const CgroupsMemory&, const CgroupsMemory&) = default;
};

// [cgroups].
struct Cgroups {
  uint64_t count = 0;
  std::string mountpoint;
  std::string hierarchy_root;
  CgroupsCPU cpu;
  CgroupsMemory memory;
  friend bool operator==(const Cgroups&, const Cgroups&) = default;
};

// [pack_objects_cache].
struct PackObjectsCache {
  bool enabled = false;
  std::string dir;
  Duration max_age;
  friend bool operator==(const PackObjectsCache&, const PackObjectsCache&) = default;
};

// The whole configuration. A plain value.
struct Cfg {
  std::string socket_path;
  std::string listen_addr;
  std::string tls_listen_addr;
  std::string prometheus_listen_addr;
  std::string bin_dir;
  Git git;
  std::vector<Storage> storages;
  Logging logging;
  PrometheusConfig prometheus;
  AuthConfig auth;
  TLS tls;
  Ruby ruby;
  Varnel varnel;
  VarnelShell varnel_shell;
  Hooks hooks;
  std::vector<Concurrency> concurrency;
  Duration graceful_restart_timeout;
  std::string internal_socket_dir;
  DailyJob daily_maintenance;
  Cgroups cgroups;
  PackObjectsCache pack_objects_cache;

  // Not a setting: true when `Load` made `internal_socket_dir` itself, so that the program that loaded the
  // file can remove the directory when it ends.
  bool internal_socket_dir_created = false;

  // The first storage named `name`, in file order.
  std::optional<Storage> GetStorage(std::string_view name) const;
  std::optional<std::string> StoragePath(std::string_view name) const;
  // `internal_socket_dir` joined with "internal_<pid>.sock" of the calling process.
  std::string TavrinInternalSocketPath() const;

  // Checks the record and completes the settings that depend on others (see validate.cc). Stops at the first
  // failure, keeping the changes of the steps before it.
  base::Result<void> Validate();
  // Fills [git] bin_path when empty: from TAVRIN_TESTING_GIT_BINARY when set (even empty), else "git" looked
  // up in PATH.
  base::Result<void> SetGitPath();

  friend bool operator==(const Cfg&, const Cfg&) = default;
};

// Reads the TOML text, applies the TAVRIN_ environment overrides, fills the defaults and cleans the storage
// paths; does not validate. Fails with "load toml: ...", "load environment: ..." or
// "create internal socket directory: ...".
base::Result<Cfg> Load(std::istream& in);
base::Result<Cfg> LoadText(std::string_view text);

// The JSON forms of the records that travel between programs; reading matches keys without regard to case.
nlohmann::json ToJson(const Varnel& v);
nlohmann::json ToJson(const TLS& t);
nlohmann::json ToJson(const VarnelShell& v);
nlohmann::json ToJson(const Hooks& h);
base::Result<Varnel> VarnelFromJson(std::string_view text);
base::Result<TLS> TLSFromJson(std::string_view text);
base::Result<VarnelShell> VarnelShellFromJson(std::string_view text);
base::Result<Hooks> HooksFromJson(std::string_view text);

// Turns a repository's coordinates into paths on disk. Keeps its own copy of the configuration. Failures carry
// RPC status codes. Thread-compatible.
class Locator {
 public:
  explicit Locator(Cfg cfg) : cfg_(std::move(cfg)) {}

  base::Result<std::string> GetStorageByName(std::string_view name) const;
  base::Result<std::string> GetPath(const ::tavrin::Repository& repo) const;
  base::Result<std::string> GetRepoPath(const ::tavrin::Repository& repo) const;
  base::Result<std::string> GetObjectDirectoryPath(const ::tavrin::Repository& repo) const;
  base::Result<std::string> InfoAlternatesPath(const ::tavrin::Repository& repo) const;

 private:
  Cfg cfg_;
};
inline Locator NewLocator(Cfg cfg) { return Locator(std::move(cfg)); }

}  // namespace repository_tools::tavrin::config
