/*
 * Builds the storage service's configuration from TOML text and environment variables, and
 * converts some of its sections to and from JSON. Loading runs in a fixed order: the TOML tables
 * fill a fresh record, environment variables overwrite single fields, and defaults then fill what
 * is still empty or zero. The environment step is driven by a table that pairs each variable with
 * a setter, and the first bad value ends the load. Loading can also touch the disk, because a
 * missing internal socket directory is created on the spot. The JSON readers follow the same
 * pattern as the TOML step: read the fields, then ask the reader for an error.
 */
#include "repository-tools/internal/tavrin/config/config.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/strings.h"
#include "repository-tools/internal/jsonfield/jsonfield.h"
#include "repository-tools/internal/tavrin/config/toml_reader.h"

namespace repository_tools::tavrin::config {

// The field is written only after the text has parsed, so a failed call leaves the earlier value
// in place.
base::Result<void> Duration::UnmarshalText(std::string_view text) {
  base::Result<std::chrono::nanoseconds> d = base::ParseDuration(text);
  if (!d) return base::Fail(d.error());
  ns = d->count();
  return base::Ok();
}

std::string Duration::MarshalText() const { return base::FormatDuration(Value()); }

// A storage "default" at "/srv/git" gives "{Name:default Path:/srv/git}". Neither value is quoted
// or escaped.
std::string FormatStorage(const Storage& s) { return "{Name:" + s.name + " Path:" + s.path + "}"; }

namespace {

// Copies the known keys into the record. A section for which the reader gives no table is skipped,
// so its fields keep the values they started with. Nothing is reported from here: the reader holds
// the error, and the caller must ask for it afterwards.
void ReadToml(TomlReader& r, const toml::table& root, Cfg& c) {
  const toml::table* t = &root;
  r.String(t, "socket_path", c.socket_path);
  r.String(t, "listen_addr", c.listen_addr);
  r.String(t, "tls_listen_addr", c.tls_listen_addr);
  r.String(t, "prometheus_listen_addr", c.prometheus_listen_addr);
  r.String(t, "bin_dir", c.bin_dir);
  if (const toml::table* g = r.Table(t, "git")) {
    r.String(g, "bin_path", c.git.bin_path);
    r.Int(g, "catfile_cache_size", c.git.catfile_cache_size);
    // Every entry starts from a fresh record and is appended, so no value carries over from one
    // entry to the next.
    r.Tables(g, "config", [&](const toml::table& e) {
      GitConfig gc;
      r.String(&e, "key", gc.key);
      r.String(&e, "value", gc.value);
      c.git.config.push_back(std::move(gc));
    });
  }
  r.Tables(t, "storage", [&](const toml::table& e) {
    Storage s;
    // The record has no keys of its own: its field names are looked up.
    r.String(&e, "Name", s.name);
    r.String(&e, "Path", s.path);
    c.storages.push_back(std::move(s));
  });
  if (const toml::table* l = r.Table(t, "logging")) {
    r.String(l, "dir", c.logging.config.dir);
    r.String(l, "format", c.logging.config.format);
    r.String(l, "level", c.logging.config.level);
    r.String(l, "sentry_dsn", c.logging.sentry.dsn);
    r.String(l, "sentry_environment", c.logging.sentry.environment);
    r.String(l, "ruby_sentry_dsn", c.logging.ruby_sentry_dsn);
  }
  if (const toml::table* p = r.Table(t, "prometheus")) r.FloatList(p, "grpc_latency_buckets", c.prometheus.grpc_latency_buckets);
  if (const toml::table* a = r.Table(t, "auth")) {
    r.Bool(a, "transitioning", c.auth.transitioning);
    r.String(a, "token", c.auth.token);
  }
  if (const toml::table* s = r.Table(t, "tls")) {
    r.String(s, "certificate_path", c.tls.cert_path);
    r.String(s, "key_path", c.tls.key_path);
  }
  if (const toml::table* rb = r.Table(t, "tavrin-ruby")) {
    r.String(rb, "dir", c.ruby.dir);
    r.Int(rb, "max_rss", c.ruby.max_rss);
    r.Dur(rb, "graceful_restart_timeout", c.ruby.graceful_restart_timeout);
    r.Dur(rb, "restart_delay", c.ruby.restart_delay);
    r.Int(rb, "num_workers", c.ruby.num_workers);
    r.String(rb, "linguist_languages_path", c.ruby.linguist_languages_path);
    r.String(rb, "rugged_git_config_search_path", c.ruby.rugged_git_config_search_path);
  }
  if (const toml::table* v = r.Table(t, "varnel")) {
    r.String(v, "url", c.varnel.url);
    r.String(v, "relative_url_root", c.varnel.relative_url_root);
    // The TOML key has a hyphen, while the JSON form of the same section uses "http_settings". The
    // two spellings are not interchangeable.
    if (const toml::table* h = r.Table(v, "http-settings")) {
      r.Int(h, "read_timeout", c.varnel.http_settings.read_timeout);
      r.String(h, "user", c.varnel.http_settings.user);
      r.String(h, "password", c.varnel.http_settings.password);
      r.String(h, "ca_file", c.varnel.http_settings.ca_file);
      r.String(h, "ca_path", c.varnel.http_settings.ca_path);
      r.Bool(h, "self_signed_cert", c.varnel.http_settings.self_signed);
    }
    r.String(v, "secret_file", c.varnel.secret_file);
  }
  if (const toml::table* s = r.Table(t, "varnel-shell")) r.String(s, "dir", c.varnel_shell.dir);
  if (const toml::table* h = r.Table(t, "hooks")) r.String(h, "custom_hooks_dir", c.hooks.custom_hooks_dir);
  r.Tables(t, "concurrency", [&](const toml::table& e) {
    Concurrency cc;
    r.String(&e, "rpc", cc.rpc);
    r.Int(&e, "max_per_repo", cc.max_per_repo);
    c.concurrency.push_back(std::move(cc));
  });
  // Separate from the key of the same name under "tavrin-ruby". Only this top-level one gets a
  // default in LoadText.
  r.Dur(t, "graceful_restart_timeout", c.graceful_restart_timeout);
  r.String(t, "internal_socket_dir", c.internal_socket_dir);
  if (const toml::table* d = r.Table(t, "daily_maintenance")) {
    // The TOML keys carry a "start_" prefix that the fields and the environment variables do not
    // have.
    r.Uint(d, "start_hour", c.daily_maintenance.hour);
    r.Uint(d, "start_minute", c.daily_maintenance.minute);
    r.Dur(d, "duration", c.daily_maintenance.duration);
    r.StringList(d, "storages", c.daily_maintenance.storages);
    r.Bool(d, "disabled", c.daily_maintenance.disabled);
  }
  if (const toml::table* g = r.Table(t, "cgroups")) {
    r.Uint(g, "count", c.cgroups.count);
    r.String(g, "mountpoint", c.cgroups.mountpoint);
    r.String(g, "hierarchy_root", c.cgroups.hierarchy_root);
    if (const toml::table* cpu = r.Table(g, "cpu")) {
      r.Bool(cpu, "enabled", c.cgroups.cpu.enabled);
      r.Uint(cpu, "shares", c.cgroups.cpu.shares);
    }
    if (const toml::table* mem = r.Table(g, "memory")) {
      r.Bool(mem, "enabled", c.cgroups.memory.enabled);
      r.Int(mem, "limit", c.cgroups.memory.limit);
    }
  }
  if (const toml::table* p = r.Table(t, "pack_objects_cache")) {
    r.Bool(p, "enabled", c.pack_objects_cache.enabled);
    r.String(p, "dir", c.pack_objects_cache.dir);
    r.Dur(p, "max_age", c.pack_objects_cache.max_age);
  }
}

// One environment override: the variable, the field it names in messages, and the conversion into the record.
struct EnvBinding {
  std::string_view variable;
  // Used only in the error text and not unique: several bindings share "Dir" or "Enabled", so the
  // message names the variable as well.
  std::string_view field;
  // Also only for the error text. The conversion that really happens is the one inside `set`, so
  // the two have to be kept in step by hand.
  std::string_view type;
  // Gets the raw text of the variable. On failure it returns the conversion error and leaves the
  // field as it was.
  std::function<base::Result<void>(Cfg&, std::string_view)> set;
};

// Splits at each comma and keeps empty pieces, without trimming spaces: "a,,b" gives three items,
// "a," gives two, and empty text gives one empty item, so the result is never empty. The pieces
// are views into `text` and must not outlive it.
std::vector<std::string_view> SplitComma(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // Without a further comma the length is npos, which takes everything up to the end of the
    // text.
    out.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

using Setter = std::function<base::Result<void>(Cfg&, std::string_view)>;

// `f` picks the field out of whichever record is passed in, so one setter serves any Cfg and holds
// no pointer into it. The text is stored unchanged, which means a variable that is set but empty
// clears a value from the TOML text.
Setter Str(std::function<std::string&(Cfg&)> f) {
  return [f](Cfg& c, std::string_view v) -> base::Result<void> {
    f(c) = std::string(v);
    return base::Ok();
  };
}
// The number is parsed before `f` is called, so a bad value never reaches the record. The other
// parsing setters below keep the same order.
Setter Int(std::function<int64_t&(Cfg&)> f) {
  return [f](Cfg& c, std::string_view v) -> base::Result<void> {
    base::Result<int64_t> n = base::ParseInt(v);
    if (!n) return base::Fail(n.error());
    f(c) = *n;
    return base::Ok();
  };
}
Setter Uint(std::function<uint64_t&(Cfg&)> f) {
  return [f](Cfg& c, std::string_view v) -> base::Result<void> {
    base::Result<uint64_t> n = base::ParseUint(v);
    if (!n) return base::Fail(n.error());
    f(c) = *n;
    return base::Ok();
  };
}
Setter Bool(std::function<bool&(Cfg&)> f) {
  return [f](Cfg& c, std::string_view v) -> base::Result<void> {
    base::Result<bool> b = base::ParseBool(v);
    if (!b) return base::Fail(b.error());
    f(c) = *b;
    return base::Ok();
  };
}
// Uses the same text form as Duration::UnmarshalText and parses into a local value first.
Setter Dur(std::function<Duration&(Cfg&)> f) {
  return [f](Cfg& c, std::string_view v) -> base::Result<void> {
    Duration d;
    if (auto r = d.UnmarshalText(v); !r) return base::Fail(r.error());
    f(c) = d;
    return base::Ok();
  };
}
// Replaces the whole list instead of adding to it: "a,b" leaves exactly two names, whatever the
// TOML text had. Empty text leaves a list holding one empty string, not an empty list.
Setter StrList(std::function<std::vector<std::string>&(Cfg&)> f) {
  return [f](Cfg& c, std::string_view v) -> base::Result<void> {
    std::vector<std::string> list;
    for (std::string_view item : SplitComma(v)) list.emplace_back(item);
    f(c) = std::move(list);
    return base::Ok();
  };
}
// Items are gathered in a local list, so one bad number in "0.1,x,5" fails the whole variable and
// the earlier buckets stay.
Setter FloatList(std::function<std::vector<double>&(Cfg&)> f) {
  return [f](Cfg& c, std::string_view v) -> base::Result<void> {
    std::vector<double> list;
    for (std::string_view item : SplitComma(v)) {
      base::Result<double> d = base::ParseFloat(item);
      if (!d) return base::Fail(d.error());
      list.push_back(*d);
    }
    f(c) = std::move(list);
    return base::Ok();
  };
}
// A list of records becomes as many zero records as the text has comma-separated items.
template <class T>
Setter Records(std::function<std::vector<T>&(Cfg&)> f) {
  return [f](Cfg& c, std::string_view v) -> base::Result<void> {
    // Only the number of items counts; their text is ignored. "a,b" replaces the list with two
    // zero records, and a variable that is set but empty still gives one, because SplitComma
    // returns one item for empty text.
    f(c) = std::vector<T>(SplitComma(v).size());
    return base::Ok();
  };
}

// The table is built on the first call and deliberately never freed, so no destructor runs for it
// at exit. Its order decides which bad variable is reported when several are wrong. Variable names
// do not follow from the TOML keys: "certificate_path" under "tls" is TAVRIN_TLS_CERTPATH, for
// example. A new option therefore needs an entry here as well as a line in ReadToml.
const std::vector<EnvBinding>& EnvBindings() {
  static const auto& bindings = *new std::vector<EnvBinding>{
      {"TAVRIN_SOCKET_PATH", "SocketPath", "string", Str([](Cfg& c) -> auto& { return c.socket_path; })},
      {"TAVRIN_LISTEN_ADDR", "ListenAddr", "string", Str([](Cfg& c) -> auto& { return c.listen_addr; })},
      {"TAVRIN_TLSL_ISTEN_ADDR", "TLSListenAddr", "string", Str([](Cfg& c) -> auto& { return c.tls_listen_addr; })},
      {"TAVRIN_PROMETHEUS_LISTEN_ADDR", "PrometheusListenAddr", "string",
       Str([](Cfg& c) -> auto& { return c.prometheus_listen_addr; })},
      {"TAVRIN_BINDIR", "BinDir", "string", Str([](Cfg& c) -> auto& { return c.bin_dir; })},
      {"TAVRIN_GIT_BINPATH", "BinPath", "string", Str([](Cfg& c) -> auto& { return c.git.bin_path; })},
      {"TAVRIN_GIT_CATFILECACHESIZE", "CatfileCacheSize", "int",
       Int([](Cfg& c) -> auto& { return c.git.catfile_cache_size; })},
      {"TAVRIN_GIT_CONFIG", "Config", "[]GitConfig", Records<GitConfig>([](Cfg& c) -> auto& { return c.git.config; })},
      // Only the prefixed name: a bare STORAGE in the environment, set for anything else, must not wipe the
      // configured storages.
      {"TAVRIN_STORAGE", "Storages", "[]Storage", Records<Storage>([](Cfg& c) -> auto& { return c.storages; })},
      {"TAVRIN_LOGGING_DIR", "Dir", "string", Str([](Cfg& c) -> auto& { return c.logging.config.dir; })},
      {"TAVRIN_LOGGING_FORMAT", "Format", "string", Str([](Cfg& c) -> auto& { return c.logging.config.format; })},
      {"TAVRIN_LOGGING_LEVEL", "Level", "string", Str([](Cfg& c) -> auto& { return c.logging.config.level; })},
      {"TAVRIN_LOGGING_DSN", "DSN", "string", Str([](Cfg& c) -> auto& { return c.logging.sentry.dsn; })},
      {"TAVRIN_LOGGING_ENVIRONMENT", "Environment", "string",
       Str([](Cfg& c) -> auto& { return c.logging.sentry.environment; })},
      {"TAVRIN_LOGGING_RUBYSENTRYDSN", "RubySentryDSN", "string",
       Str([](Cfg& c) -> auto& { return c.logging.ruby_sentry_dsn; })},
      {"TAVRIN_PROMETHEUS_GRPCLATENCYBUCKETS", "GRPCLatencyBuckets", "[]float64",
       FloatList([](Cfg& c) -> auto& { return c.prometheus.grpc_latency_buckets; })},
      {"TAVRIN_AUTH_TRANSITIONING", "Transitioning", "bool", Bool([](Cfg& c) -> auto& { return c.auth.transitioning; })},
      {"TAVRIN_AUTH_TOKEN", "Token", "string", Str([](Cfg& c) -> auto& { return c.auth.token; })},
      {"TAVRIN_TLS_CERTPATH", "CertPath", "string", Str([](Cfg& c) -> auto& { return c.tls.cert_path; })},
      {"TAVRIN_TLS_KEYPATH", "KeyPath", "string", Str([](Cfg& c) -> auto& { return c.tls.key_path; })},
      {"TAVRIN_RUBY_DIR", "Dir", "string", Str([](Cfg& c) -> auto& { return c.ruby.dir; })},
      {"TAVRIN_RUBY_MAXRSS", "MaxRSS", "int", Int([](Cfg& c) -> auto& { return c.ruby.max_rss; })},
      {"TAVRIN_RUBY_GRACEFULRESTARTTIMEOUT", "GracefulRestartTimeout", "Duration",
       Dur([](Cfg& c) -> auto& { return c.ruby.graceful_restart_timeout; })},
      {"TAVRIN_RUBY_RESTARTDELAY", "RestartDelay", "Duration", Dur([](Cfg& c) -> auto& { return c.ruby.restart_delay; })},
      {"TAVRIN_RUBY_NUMWORKERS", "NumWorkers", "int", Int([](Cfg& c) -> auto& { return c.ruby.num_workers; })},
      {"TAVRIN_RUBY_LINGUISTLANGUAGESPATH", "LinguistLanguagesPath", "string",
       Str([](Cfg& c) -> auto& { return c.ruby.linguist_languages_path; })},
      {"TAVRIN_RUBY_RUGGEDGITCONFIGSEARCHPATH", "RuggedGitConfigSearchPath", "string",
       Str([](Cfg& c) -> auto& { return c.ruby.rugged_git_config_search_path; })},
      {"TAVRIN_VARNEL_URL", "URL", "string", Str([](Cfg& c) -> auto& { return c.varnel.url; })},
      {"TAVRIN_VARNEL_RELATIVEURLROOT", "RelativeURLRoot", "string",
       Str([](Cfg& c) -> auto& { return c.varnel.relative_url_root; })},
      {"TAVRIN_VARNEL_HTTPSETTINGS_READTIMEOUT", "ReadTimeout", "int",
       Int([](Cfg& c) -> auto& { return c.varnel.http_settings.read_timeout; })},
      {"TAVRIN_VARNEL_HTTPSETTINGS_USER", "User", "string", Str([](Cfg& c) -> auto& { return c.varnel.http_settings.user; })},
      {"TAVRIN_VARNEL_HTTPSETTINGS_PASSWORD", "Password", "string",
       Str([](Cfg& c) -> auto& { return c.varnel.http_settings.password; })},
      {"TAVRIN_VARNEL_HTTPSETTINGS_CAFILE", "CAFile", "string",
       Str([](Cfg& c) -> auto& { return c.varnel.http_settings.ca_file; })},
      {"TAVRIN_VARNEL_HTTPSETTINGS_CAPATH", "CAPath", "string",
       Str([](Cfg& c) -> auto& { return c.varnel.http_settings.ca_path; })},
      {"TAVRIN_VARNEL_HTTPSETTINGS_SELFSIGNED", "SelfSigned", "bool",
       Bool([](Cfg& c) -> auto& { return c.varnel.http_settings.self_signed; })},
      {"TAVRIN_VARNEL_SECRETFILE", "SecretFile", "string", Str([](Cfg& c) -> auto& { return c.varnel.secret_file; })},
      {"TAVRIN_VARNELSHELL_DIR", "Dir", "string", Str([](Cfg& c) -> auto& { return c.varnel_shell.dir; })},
      {"TAVRIN_HOOKS_CUSTOMHOOKSDIR", "CustomHooksDir", "string",
       Str([](Cfg& c) -> auto& { return c.hooks.custom_hooks_dir; })},
      {"TAVRIN_CONCURRENCY", "Concurrency", "[]Concurrency",
       Records<Concurrency>([](Cfg& c) -> auto& { return c.concurrency; })},
      {"TAVRIN_GRACEFULRESTARTTIMEOUT", "GracefulRestartTimeout", "Duration",
       Dur([](Cfg& c) -> auto& { return c.graceful_restart_timeout; })},
      {"TAVRIN_INTERNALSOCKETDIR", "InternalSocketDir", "string",
       Str([](Cfg& c) -> auto& { return c.internal_socket_dir; })},
      {"TAVRIN_DAILYMAINTENANCE_HOUR", "Hour", "uint", Uint([](Cfg& c) -> auto& { return c.daily_maintenance.hour; })},
      {"TAVRIN_DAILYMAINTENANCE_MINUTE", "Minute", "uint",
       Uint([](Cfg& c) -> auto& { return c.daily_maintenance.minute; })},
      {"TAVRIN_DAILYMAINTENANCE_DURATION", "Duration", "Duration",
       Dur([](Cfg& c) -> auto& { return c.daily_maintenance.duration; })},
      {"TAVRIN_DAILYMAINTENANCE_STORAGES", "Storages", "[]string",
       StrList([](Cfg& c) -> auto& { return c.daily_maintenance.storages; })},
      {"TAVRIN_DAILYMAINTENANCE_DISABLED", "Disabled", "bool",
       Bool([](Cfg& c) -> auto& { return c.daily_maintenance.disabled; })},
      {"TAVRIN_CGROUPS_COUNT", "Count", "uint", Uint([](Cfg& c) -> auto& { return c.cgroups.count; })},
      {"TAVRIN_CGROUPS_MOUNTPOINT", "Mountpoint", "string", Str([](Cfg& c) -> auto& { return c.cgroups.mountpoint; })},
      {"TAVRIN_CGROUPS_HIERARCHYROOT", "HierarchyRoot", "string",
       Str([](Cfg& c) -> auto& { return c.cgroups.hierarchy_root; })},
      {"TAVRIN_CGROUPS_CPU_ENABLED", "Enabled", "bool", Bool([](Cfg& c) -> auto& { return c.cgroups.cpu.enabled; })},
      {"TAVRIN_CGROUPS_CPU_SHARES", "Shares", "uint", Uint([](Cfg& c) -> auto& { return c.cgroups.cpu.shares; })},
      {"TAVRIN_CGROUPS_MEMORY_ENABLED", "Enabled", "bool", Bool([](Cfg& c) -> auto& { return c.cgroups.memory.enabled; })},
      {"TAVRIN_CGROUPS_MEMORY_LIMIT", "Limit", "int", Int([](Cfg& c) -> auto& { return c.cgroups.memory.limit; })},
      {"TAVRIN_PACKOBJECTSCACHE_ENABLED", "Enabled", "bool",
       Bool([](Cfg& c) -> auto& { return c.pack_objects_cache.enabled; })},
      {"TAVRIN_PACKOBJECTSCACHE_DIR", "Dir", "string", Str([](Cfg& c) -> auto& { return c.pack_objects_cache.dir; })},
      {"TAVRIN_PACKOBJECTSCACHE_MAXAGE", "MaxAge", "Duration",
       Dur([](Cfg& c) -> auto& { return c.pack_objects_cache.max_age; })},
  };
  return bindings;
}

// Applies the bindings in table order and stops at the first failure. Fields set before that point
// stay changed, which does no harm in LoadText because it drops the record on error.
base::Result<void> ApplyEnv(Cfg& c) {
  for (const EnvBinding& b : EnvBindings()) {
    // getenv needs a terminated string, which a string_view does not promise, so the name is
    // copied first.
    const char* v = std::getenv(std::string(b.variable).c_str());
    // Only an unset variable is skipped. One that is set to empty text still goes to its setter.
    if (v == nullptr) continue;
    if (base::Result<void> r = b.set(c, v); !r) {
      // For TAVRIN_CGROUPS_COUNT set to "abc" the message starts "assigning TAVRIN_CGROUPS_COUNT
      // to Count: converting", followed by the quoted text, "to type uint" and the parser's own
      // error.
      return base::Fail("assigning " + std::string(b.variable) + " to " + std::string(b.field) + ": converting " +
                        base::Quote(v) + " to type " + std::string(b.type) + ": " + r.error().Text());
    }
  }
  return base::Ok();
}

// Creates a new, uniquely named directory and returns its path. Nothing here removes it again.
base::Result<std::string> MakeInternalSocketDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, since it would otherwise put the directory in the file system
  // root. With TMPDIR=/var/tmp the template is "/var/tmp/tavrin-internalXXXXXX".
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavrin-internalXXXXXX";
  // mkdtemp makes the directory private to the user (0700).
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(std::string(std::strerror(errno)));
  // mkdtemp has replaced the six X characters in place, so the template now holds the real path.
  return tmpl;
}

}  // namespace

// Each failing stage adds its own prefix, "load toml", "load environment" or "create internal
// socket directory", so the message shows how far loading got. On error no partly filled record is
// returned.
base::Result<Cfg> LoadText(std::string_view text) {
  Cfg c;
  base::Result<toml::table> root = ParseToml(text);
  if (!root) return base::Fail(base::Wrap(root.error(), "load toml"));
  TomlReader reader;
  ReadToml(reader, *root, c);
  // One check covers the whole walk through the tables, and it has to come before the record is
  // used further.
  if (reader.Error()) return base::Fail(base::Wrap(*reader.Error(), "load toml"));

  // Runs after the TOML step so that variables win over the text, and before the defaults so that
  // those see the final values.
  if (base::Result<void> r = ApplyEnv(c); !r) return base::Fail(base::Wrap(r.error(), "load environment"));

  // Zero stands for "not set", so a timeout written explicitly as zero also becomes one minute.
  if (c.graceful_restart_timeout.ns == 0) c.graceful_restart_timeout.ns = std::chrono::nanoseconds(std::chrono::minutes(1)).count();
  // This path and the hooks directory below are derived from the shell directory, which may itself
  // come from the environment. With "/opt/shell" they become "/opt/shell/.varnel_shell_secret" and
  // "/opt/shell/hooks".
  if (c.varnel.secret_file.empty()) c.varnel.secret_file = base::JoinPath({c.varnel_shell.dir, ".varnel_shell_secret"});
  if (c.hooks.custom_hooks_dir.empty()) c.hooks.custom_hooks_dir = base::JoinPath({c.varnel_shell.dir, "hooks"});
  // The directory is made only after the parsing steps have succeeded, and no later step returns
  // an error, so a load that reports failure leaves no new directory behind. Keep new checks that
  // can fail above this block.
  if (c.internal_socket_dir.empty()) {
    base::Result<std::string> dir = MakeInternalSocketDir();
    if (!dir) return base::Fail(base::Wrap(dir.error(), "create internal socket directory"));
    c.internal_socket_dir = *dir;
    // Tells a directory created here from one that was configured and may belong to someone else.
    c.internal_socket_dir_created = true;
  }
  // A section that counts as unset gets a run at 12:00 for ten minutes, covering all storages.
  if (c.daily_maintenance.IsZero()) {
    c.daily_maintenance.hour = 12;
    c.daily_maintenance.minute = 0;
    c.daily_maintenance.duration.ns = std::chrono::nanoseconds(std::chrono::minutes(10)).count();
    // Uses the storage list as it stands after the environment step, so storages replaced there
    // are the ones named.
    for (const Storage& s : c.storages) c.daily_maintenance.storages.push_back(s.name);
  }
  // "/data//repos/" becomes "/data/repos". ValidateRelativePath compares its root as plain text
  // and needs it in this form.
  for (Storage& s : c.storages) s.path = base::CleanPath(s.path);
  return c;
}

// Reads the stream to its end before parsing. Only `in` is checked: inserting an empty buffer sets
// the fail bit on `text`, yet empty input is no read error and goes on to LoadText as empty text.
base::Result<Cfg> Load(std::istream& in) {
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Fail("load toml: read failed");
  return LoadText(text.str());
}

// Searches in configured order, so the first of two storages with the same name is the one found.
// The result is a copy, and changing it does not change the configuration.
std::optional<Storage> Cfg::GetStorage(std::string_view name) const {
  for (const Storage& s : storages) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

// No value means the name is unknown, which differs from a known storage whose path is an empty
// string.
std::optional<std::string> Cfg::StoragePath(std::string_view name) const {
  std::optional<Storage> s = GetStorage(name);
  if (!s) return std::nullopt;
  return s->path;
}

// The process id keeps processes that share a configured directory apart: process 1234 gets
// "internal_1234.sock". It is read on each call, so a forked child computes a different path from
// its parent.
std::string Cfg::TavrinInternalSocketPath() const {
  return base::JoinPath({internal_socket_dir, "internal_" + std::to_string(::getpid()) + ".sock"});
}

// Writes the same keys that VarnelFromJson reads, the password included, so a key changed here
// must be changed there too. nlohmann::json turns a list made up of string-keyed pairs into an
// object, which is what the nested braces rely on.
nlohmann::json ToJson(const Varnel& v) {
  const HTTPSettings& h = v.http_settings;
  return {{"url", v.url},
          {"relative_url_root", v.relative_url_root},
          {"http_settings",
           {{"read_timeout", h.read_timeout},
            {"user", h.user},
            {"password", h.password},
            {"ca_file", h.ca_file},
            {"ca_path", h.ca_path},
            {"self_signed_cert", h.self_signed}}},
          {"secret_file", v.secret_file}};
}
// The JSON keys are "CertPath" and "KeyPath", unlike "certificate_path" and "key_path" in TOML.
// TLSFromJson expects the same spelling.
nlohmann::json ToJson(const TLS& t) { return {{"CertPath", t.cert_path}, {"KeyPath", t.key_path}}; }
nlohmann::json ToJson(const VarnelShell& v) { return {{"dir", v.dir}}; }
nlohmann::json ToJson(const Hooks& h) { return {{"custom_hooks_dir", h.custom_hooks_dir}}; }

// Reverses ToJson for this section. When the reader gives no "http_settings" member, those fields
// keep their initial values.
base::Result<Varnel> VarnelFromJson(std::string_view text) {
  base::Result<nlohmann::json> j = jsonfield::Parse(text);
  if (!j) return base::Fail(j.error());
  Varnel v;
  jsonfield::Reader r(*j, "Varnel");
  r.String("url", v.url);
  r.String("relative_url_root", v.relative_url_root);
  r.String("secret_file", v.secret_file);
  if (const nlohmann::json* h = r.Member("http_settings")) {
    jsonfield::Reader hr(*h, "HTTPSettings");
    hr.Int("read_timeout", v.http_settings.read_timeout);
    hr.String("user", v.http_settings.user);
    hr.String("password", v.http_settings.password);
    hr.String("ca_file", v.http_settings.ca_file);
    hr.String("ca_path", v.http_settings.ca_path);
    hr.Bool("self_signed_cert", v.http_settings.self_signed);
    // The nested reader keeps its own error and ends with this block, so it must be asked here. A
    // nested error is therefore returned ahead of one from the outer fields.
    if (hr.Error()) return base::Fail(*hr.Error());
  }
  if (r.Error()) return base::Fail(*r.Error());
  return v;
}

base::Result<TLS> TLSFromJson(std::string_view text) {
  base::Result<nlohmann::json> j = jsonfield::Parse(text);
  if (!j) return base::Fail(j.error());
  TLS t;
  jsonfield::Reader r(*j, "TLS");
  r.String("CertPath", t.cert_path);
  r.String("KeyPath", t.key_path);
  // Both reads come first and the error is checked once; on failure the partly filled record is
  // dropped.
  if (r.Error()) return base::Fail(*r.Error());
  return t;
}

// Text that does not parse returns the parser's error, while a problem with a field comes from the
// reader afterwards.
base::Result<VarnelShell> VarnelShellFromJson(std::string_view text) {
  base::Result<nlohmann::json> j = jsonfield::Parse(text);
  if (!j) return base::Fail(j.error());
  VarnelShell v;
  jsonfield::Reader r(*j, "VarnelShell");
  r.String("dir", v.dir);
  if (r.Error()) return base::Fail(*r.Error());
  return v;
}

// Fills only what the JSON text holds. The default derived from the shell directory is applied in
// LoadText, not here.
base::Result<Hooks> HooksFromJson(std::string_view text) {
  base::Result<nlohmann::json> j = jsonfield::Parse(text);
  if (!j) return base::Fail(j.error());
  Hooks h;
  jsonfield::Reader r(*j, "Hooks");
  r.String("custom_hooks_dir", h.custom_hooks_dir);
  if (r.Error()) return base::Fail(*r.Error());
  return h;
}

}  // namespace repository_tools::tavrin::config
