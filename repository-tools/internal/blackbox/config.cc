/*
 * Turns TOML text into a checked `Config` in two steps: the reader copies the keys into the
 * struct, then the values are checked and the first failure is returned. The default sleep is
 * filled in between those checks.
 */
#include "repository-tools/internal/blackbox/config.h"

#include "base/url.h"
#include "repository-tools/internal/tavrin/config/toml_reader.h"

namespace repository_tools::blackbox {

base::Result<Config> ParseConfig(std::string_view raw) {
  base::Result<toml::table> root = tavrin::config::ParseToml(raw);
  if (!root) return base::Fail(base::Wrap(root.error(), "toml"));
  Config config;
  tavrin::config::TomlReader r;
  r.String(&*root, "prometheus_listen_addr", config.PrometheusListenAddr);
  r.Int(&*root, "sleep", config.Sleep);
  if (const toml::table* l = r.Table(&*root, "logging")) {
    r.String(l, "dir", config.Logging.dir);
    r.String(l, "format", config.Logging.format);
    r.String(l, "level", config.Logging.level);
  }
  // Runs once for each [[probe]] table. The reference `p` must not outlive the call, since the
  // next `emplace_back` may move the vector's elements.
  r.Tables(&*root, "probe", [&](const toml::table& t) {
    Probe& p = config.Probes.emplace_back();
    r.String(&t, "name", p.Name);
    r.String(&t, "url", p.URL);
    r.String(&t, "user", p.User);
    r.String(&t, "password", p.Password);
  });
  // Tested once for all the reads above, and before the value checks, so a sleep of "ten" is
  // reported as a wrong type.
  if (r.Error()) return base::Fail(base::Wrap(*r.Error(), "toml"));

  if (config.PrometheusListenAddr.empty()) return base::Fail("missing prometheus_listen_addr");
  if (config.Sleep < 0) return base::Fail("sleep time is less than 0");
  // An absent key leaves the initial 0, so it gets the default just as a written 0 does.
  if (config.Sleep == 0) config.Sleep = kDefaultSleep.count();
  config.SleepDuration = std::chrono::seconds(config.Sleep);
  if (config.Probes.empty()) return base::Fail("must define at least one probe");
  for (const Probe& p : config.Probes) {
    if (p.Name.empty()) return base::Fail("all probes must have a 'name' attribute");
    base::Result<base::Url> u = base::Url::Parse(p.URL);
    if (!u) return base::Fail(u.error());
    // The password stays out of the log the error ends up in.
    if (u->scheme != "http" && u->scheme != "https") {
      return base::Fail("unsupported probe URL scheme: " + u->Redacted());
    }
  }
  return config;
}

}  // namespace repository_tools::blackbox
