/*
 * Checks a configuration and fills in settings that were left unset. Cfg::Validate runs its steps
 * in a fixed order, stops at the first failure, and then runs the registered hooks against the
 * completed configuration. Several steps write to the configuration as they go, and later ones
 * build on that: the hook check joins its paths to the ruby directory already made absolute, and
 * the cache step may derive its directory from the first storage. A failure does not undo what
 * earlier steps wrote.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/path.h"
#include "base/strings.h"
#include "pillar/log/standard_logger.h"
#include "repository-tools/internal/helper/text/text.h"
#include "repository-tools/internal/tavrin/config/config.h"
#include "repository-tools/internal/tavrin/config/validate.h"

namespace repository_tools::tavrin::config {

// These have external linkage only because the included header declares them extern; a const
// object at namespace scope would otherwise be private to this file.
const base::Error kErrPackObjectsCacheNegativeMaxAge("pack_objects_cache.max_age cannot be negative");
const base::Error kErrPackObjectsCacheNoStorages("pack_objects_cache: cannot pick default cache directory: no storages");
const base::Error kErrPackObjectsCacheRelativePath("pack_objects_cache: storage directory must be absolute path");

// The vector is created on first use and never destroyed, so it can be reached during static
// initialisation and shutdown. No lock guards it.
std::vector<ValidationHook>& ValidationHooks() {
  static auto& hooks = *new std::vector<ValidationHook>();
  return hooks;
}

// The environment is read on each call, so a change between two validations takes effect. The null
// test must come first, since a string_view cannot be built from a null pointer.
bool SkipHooks() {
  const char* v = std::getenv("TAVRIN_TESTING_NO_GIT_HOOKS");
  return v != nullptr && std::string_view(v) == "1";
}

namespace {

using pillar::log::Field;

// The error number arrives as an argument, so building the message here cannot overwrite it.
base::Error SystemError(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Cuts the cleaned path at its last slash: "/data/repos" gives "/data", "/data" gives "/", and a
// bare "repos" gives ".".
std::string ParentDir(std::string_view path) {
  std::string clean = base::CleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// A relative path is joined to the working directory of the moment, so the stored result no longer
// depends on later directory changes. It fails when the working directory cannot be read or does
// not fit the buffer.
base::Result<std::string> AbsPath(std::string_view path) {
  if (base::IsAbsPath(path)) return base::CleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return base::Fail(std::string("getwd: ") + std::strerror(errno));
  return base::JoinPath({buf, path});
}

// The directory check: the system's failure, "not a directory: ...", or a debug line naming the setting.
base::Result<void> ValidateIsDirectory(const std::string& path, std::string_view name) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes the check below.
  if (::stat(path.c_str(), &st) != 0) return base::Fail(SystemError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail("not a directory: " + base::Quote(path));
  pillar::log::StandardLogger().Get().Debug(std::string(name) + " set", {Field::String("dir", path)});
  return base::Ok();
}

// A TLS address does not count as a listener here: a configuration that has only tls_listen_addr
// is refused.
base::Result<void> ValidateListeners(const Cfg& c) {
  if (c.socket_path.empty() && c.listen_addr.empty()) {
    return base::Fail("invalid listener config: at least one of socket_path and listen_addr must be set");
  }
  return base::Ok();
}

// Checks each storage on its own and then against the ones before it, so every pair is compared
// once and the error names the later storage first.
base::Result<void> ValidateStorages(const Cfg& c) {
  if (c.storages.empty()) return base::Fail("no storage configurations found. Are you using the right format?");
  for (size_t i = 0; i < c.storages.size(); ++i) {
    const Storage& s = c.storages[i];
    if (s.name.empty()) return base::Fail("empty storage name in " + FormatStorage(s));
    if (s.path.empty()) return base::Fail("empty storage path in " + FormatStorage(s));
    struct stat st {};
    if (::stat(s.path.c_str(), &st) != 0) {
      return base::Fail(base::Wrap(SystemError("stat", s.path, errno), "storage " + FormatStorage(s) + " path must exist"));
    }
    if (!S_ISDIR(st.st_mode)) return base::Fail("storage " + FormatStorage(s) + " path must be a dir");
    for (size_t j = 0; j < i; ++j) {
      const Storage& other = c.storages[j];
      if (other.name == s.name) return base::Fail("storage " + base::Quote(s.name) + " is defined more than once");
      // Two storages with different names may share exactly the same path; without this line the
      // prefix test below would also match them.
      if (other.path == s.path) continue;
      // The prefix is tried both ways because the outer directory may come earlier or later in the
      // list. For /data/repos and /data/repos/b the parents are /data and /data/repos, which
      // differ, so the pair is refused.
      bool nested = s.path.rfind(other.path, 0) == 0 || other.path.rfind(s.path, 0) == 0;
      // /data/repos and /data/repos2 share a text prefix but sit side by side.
      if (nested && ParentDir(s.path) != ParentDir(other.path)) {
        return base::Fail("storage paths may not nest: " + base::Quote(s.name) + " and " + base::Quote(other.name));
      }
    }
  }
  return base::Ok();
}

// Only logs a warning and cannot fail validation. Nothing is logged when the token is empty, even
// if transitioning is set.
void ValidateToken(const Cfg& c) {
  if (c.auth.transitioning && !c.auth.token.empty()) {
    pillar::log::StandardLogger().Get().Warn(
        "Authentication is enabled but not enforced because transitioning=true. Tavrin will accept unauthenticated "
        "requests.");
  }
}

// The order of the tests picks the message: "core.x=y" is refused for its assignment although it
// has a section. The empty test must stay first because front() and back() need at least one
// character.
base::Result<void> ValidateGitConfigKey(std::string_view key) {
  if (key.empty()) return base::Fail("key cannot be empty");
  if (key.find('=') != std::string_view::npos) return base::Fail("key cannot contain assignment");
  if (key.find('.') == std::string_view::npos) return base::Fail("key must contain at least one section");
  if (key.front() == '.' || key.back() == '.') return base::Fail("key must not start or end with a dot");
  return base::Ok();
}

// Walks the PATH entries in order and returns the first regular file that has an execute bit set
// for owner, group or others.
base::Result<std::string> LookPath(std::string_view name) {
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env == nullptr ? "" : path_env;
  size_t start = 0;
  // The bound includes path.size() so that a trailing colon still yields its last, empty entry:
  // for "/bin:" the second round starts at 5. An empty entry stands for the current directory.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string_view dir = path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return base::Fail("exec: " + base::Quote(name) + ": executable file not found in $PATH");
}

// The git path is settled before the settings are checked, so it stays filled in even when a key
// or value is then refused.
base::Result<void> ValidateGit(Cfg& c) {
  if (base::Result<void> r = c.SetGitPath(); !r) return r;
  for (const GitConfig& gc : c.git.config) {
    if (base::Result<void> r = ValidateGitConfigKey(gc.key); !r) {
      return base::Fail(base::Wrap(r.error(), "invalid configuration key " + base::Quote(gc.key)));
    }
    if (gc.value.empty()) return base::Fail("invalid configuration value: " + base::Quote(gc.value));
  }
  return base::Ok();
}

base::Result<void> ValidateShell(const Cfg& c) {
  // The separate test for an empty value lets the error name the setting instead of reporting a
  // failed stat on an empty path.
  if (c.varnel_shell.dir.empty()) return base::Fail("varnel-shell.dir is not set");
  return ValidateIsDirectory(c.varnel_shell.dir, "varnel-shell.dir");
}

// Fills defaults first, so they remain set even if the directory checks fail. Zero means unset for
// the two durations and max_rss, so an explicit zero also gets the default.
base::Result<void> ConfigureRuby(Cfg& c) {
  Ruby& r = c.ruby;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  if (r.graceful_restart_timeout.ns == 0) r.graceful_restart_timeout.ns = nanoseconds(minutes(10)).count();
  // The default comes to 209715200.
  if (r.max_rss == 0) r.max_rss = 200 * 1024 * 1024;
  if (r.restart_delay.ns == 0) r.restart_delay.ns = nanoseconds(minutes(5)).count();
  if (r.dir.empty()) return base::Fail("tavrin-ruby.dir is not set");
  // Two is a floor as well as the default: 0 and 1 both become 2, while 3 stays 3.
  if (r.num_workers < 2) r.num_workers = 2;
  base::Result<std::string> abs = AbsPath(r.dir);
  if (!abs) return base::Fail(abs.error());
  // Stored before the directory check below, and ValidateHooks later builds the hook paths from
  // it.
  r.dir = *abs;
  // An empty search path stays empty. A set one is only made absolute; whether it exists is not
  // checked.
  if (!r.rugged_git_config_search_path.empty()) {
    base::Result<std::string> p = AbsPath(r.rugged_git_config_search_path);
    if (!p) return base::Fail(p.error());
    r.rugged_git_config_search_path = *p;
  }
  return ValidateIsDirectory(r.dir, "tavrin-ruby.dir");
}

// The directory is checked as written and replaced by its absolute form only on success, so after
// a failure bin_dir keeps its configured value. The failure is both logged and returned.
base::Result<void> ValidateBinDir(Cfg& c) {
  if (base::Result<void> r = ValidateIsDirectory(c.bin_dir, "bin_dir"); !r) {
    pillar::log::StandardLogger().Get().Warn("Tavrin bin directory is not configured", {Field::Err(r.error())});
    return r;
  }
  base::Result<std::string> abs = AbsPath(c.bin_dir);
  if (!abs) return base::Fail(abs.error());
  c.bin_dir = *abs;
  return base::Ok();
}

// Proves that the directory can hold a Unix socket by binding and listening on one under a random
// name, then removing it. A mere permission check would miss a path too long for a socket address.
base::Result<void> TrySocketCreation(const std::string& dir) {
  base::Result<std::string> hex = helper::text::RandomHex(4);
  if (!hex) return base::Fail(hex.error());
  std::string path = base::JoinPath({dir, "test-" + *hex + ".sock"});
  base::Result<void> result = base::Ok();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string failure;
  if (fd < 0) {
    failure = std::string("socket: ") + std::strerror(errno);
  } else if (path.size() >= sizeof(addr.sun_path)) {
    failure = "listen unix " + path + ": bind: invalid argument";
  } else {
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
      failure = "listen unix " + path + ": " + std::strerror(errno);
    }
  }
  if (!failure.empty()) result = base::Fail("socket could not be created in " + dir + ": " + failure);
  // A close error is reported only if nothing failed earlier, so the first cause is kept. Closing
  // does not remove the socket's file, hence the unlink that follows on success and failure alike.
  if (fd >= 0 && ::close(fd) != 0 && result) result = base::Fail(std::string("close: ") + std::strerror(errno));
  ::unlink(path.c_str());
  return result;
}

base::Result<void> ValidateInternalSocketDir(const Cfg& c) {
  // The setting is optional: when it is empty, no trial socket is made.
  if (c.internal_socket_dir.empty()) return base::Ok();
  struct stat st {};
  if (::stat(c.internal_socket_dir.c_str(), &st) != 0) {
    return base::Fail("InternalSocketDir: " + SystemError("stat", c.internal_socket_dir, errno).Text());
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail("InternalSocketDir " + c.internal_socket_dir + " is not a directory");
  return TrySocketCreation(c.internal_socket_dir);
}

// Unlike the other checks, this one gathers the failures of all three hooks and joins them with
// commas, so one run shows them together. It needs ConfigureRuby to have run, because it uses the
// completed ruby directory.
base::Result<void> ValidateHooks(const Cfg& c) {
  if (SkipHooks()) return base::Ok();
  std::vector<std::string> failures;
  for (const char* hook : {"pre-receive", "post-receive", "update"}) {
    std::string path = base::JoinPath({c.ruby.dir, "git-hooks", hook});
    if (::access(path.c_str(), X_OK) != 0) {
      // errno is saved before the string work, which could change it.
      int e = errno;
      failures.push_back(e == EACCES ? "not executable: " + path : std::string(std::strerror(e)));
    }
  }
  if (failures.empty()) return base::Ok();
  std::string text;
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) text += ", ";
    text += failures[i];
  }
  return base::Fail(text);
}

// The disabled flag is not consulted, so a disabled job must still hold valid values. A duration
// of exactly 24 hours passes; 24h0m1s does not.
base::Result<void> ValidateMaintenance(const Cfg& c) {
  const DailyJob& d = c.daily_maintenance;
  for (const std::string& name : d.storages) {
    if (!c.GetStorage(name)) {
      return base::Fail("daily maintenance specified storage " + base::Quote(name) + " does not exist in configuration");
    }
  }
  if (d.hour > 23) return base::Fail("daily maintenance specified hour '" + std::to_string(d.hour) + "' outside range (0-23)");
  if (d.minute > 59) {
    return base::Fail("daily maintenance specified minute '" + std::to_string(d.minute) + "' outside range (0-59)");
  }
  if (d.duration.Value() > std::chrono::hours(24)) {
    return base::Fail("daily maintenance specified duration " + d.duration.MarshalText() + " must be less than 24 hours");
  }
  // A window cannot end before it starts.
  if (d.duration.ns < 0) {
    return base::Fail("daily maintenance specified duration " + d.duration.MarshalText() + " must not be negative");
  }
  return base::Ok();
}

base::Result<void> ValidateCgroups(const Cfg& c) {
  const Cgroups& g = c.cgroups;
  // With a count of zero nothing else is examined, so zero shares or limits are accepted then.
  if (g.count == 0) return base::Ok();
  if (g.mountpoint.empty()) return base::Fail("cgroups mountpoint cannot be empty");
  if (g.hierarchy_root.empty()) return base::Fail("cgroups hierarchy root cannot be empty");
  if (g.cpu.enabled && g.cpu.shares == 0) return base::Fail("cgroups CPU shares has to be greater than zero");
  // A limit of -1 passes, as does any positive one; 0 and -2 fail.
  if (g.memory.enabled && (g.memory.limit == 0 || g.memory.limit < -1)) {
    return base::Fail("cgroups memory limit has to be greater than zero or equal to -1");
  }
  return base::Ok();
}

// Leaves a disabled cache untouched. For an enabled one, a zero max_age becomes five minutes and
// an empty directory is derived from the first storage.
base::Result<void> ConfigurePackObjectsCache(Cfg& c) {
  PackObjectsCache& p = c.pack_objects_cache;
  if (!p.enabled) return base::Ok();
  if (p.max_age.ns < 0) return base::Fail(kErrPackObjectsCacheNegativeMaxAge);
  if (p.max_age.ns == 0) p.max_age.ns = std::chrono::nanoseconds(std::chrono::minutes(5)).count();
  if (p.dir.empty()) {
    if (c.storages.empty()) return base::Fail(kErrPackObjectsCacheNoStorages);
    p.dir = base::JoinPath({c.storages.front().path, "+tavrin", "PackObjectsCache"});
  }
  // This also covers the derived directory: if the first storage's path is relative, so is the
  // result, and it is refused here.
  if (!base::IsAbsPath(p.dir)) return base::Fail(kErrPackObjectsCacheRelativePath);
  return base::Ok();
}

}  // namespace

// Takes the first source that applies: the configured path, the testing variable, then a search of
// PATH, which alone logs a warning. The chosen path is not checked when it comes from the first
// two.
base::Result<void> Cfg::SetGitPath() {
  if (!git.bin_path.empty()) return base::Ok();
  // Presence counts, not content: a variable set to an empty string ends the search and leaves
  // bin_path empty.
  if (const char* testing = std::getenv("TAVRIN_TESTING_GIT_BINARY"); testing != nullptr) {
    git.bin_path = testing;
    return base::Ok();
  }
  base::Result<std::string> found = LookPath("git");
  if (!found) return base::Fail(found.error());
  pillar::log::StandardLogger().Get().Warn("git path not configured. Using default path resolution",
                                          {Field::String("resolvedPath", *found)});
  git.bin_path = *found;
  return base::Ok();
}

base::Result<void> Cfg::Validate() {
  // The order is part of the behaviour, as it decides which error is seen first and which settings
  // are already completed when a later step runs.
  std::function<base::Result<void>()> steps[] = {
      [&] { return ValidateListeners(*this); },
      [&] { return ValidateStorages(*this); },
      [&] {
        ValidateToken(*this);
        return base::Ok();
      },
      [&] { return ValidateGit(*this); },
      [&] { return ValidateShell(*this); },
      [&] { return ConfigureRuby(*this); },
      [&] { return ValidateBinDir(*this); },
      [&] { return ValidateInternalSocketDir(*this); },
      [&] { return ValidateHooks(*this); },
      [&] { return ValidateMaintenance(*this); },
      [&] { return ValidateCgroups(*this); },
      [&] { return ConfigurePackObjectsCache(*this); },
  };
  for (auto& step : steps) {
    if (base::Result<void> r = step(); !r) return r;
  }
  // The hooks see the configuration with its defaults and absolute paths in place, and the first
  // one to fail ends the run.
  for (const ValidationHook& hook : ValidationHooks()) {
    if (base::Result<void> r = hook(*this); !r) return r;
  }
  return base::Ok();
}

}  // namespace repository_tools::tavrin::config
