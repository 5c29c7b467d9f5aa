#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "repository-tools/internal/tavrin/config/config.h"

// The clone prober: its configuration file, the probe loop and its gauges.
namespace repository_tools::blackbox {

// One repository the prober measures.
struct Probe {
  std::string Name;
  // The repository's base URL, http or https.
  std::string URL;
  // Basic authentication when not empty.
  std::string User;
  std::string Password;
};

struct Config {
  // TCP address of the metrics listener.
  std::string PrometheusListenAddr;
  // Seconds to sleep after each round of probes, as written (0 or absent: 900).
  int64_t Sleep = 0;
  // `Sleep` as a duration, with the default applied.
  std::chrono::nanoseconds SleepDuration{0};
  tavrin::config::LogConfig Logging;
  std::vector<Probe> Probes;
};

// The sleep when the file gives none.
inline constexpr std::chrono::seconds kDefaultSleep{900};

// Parses the TOML text and checks it: the listen address ("missing prometheus_listen_addr"), the sleep
// ("sleep time is less than 0"), at least one probe ("must define at least one probe"), then each probe in
// file order for a name ("all probes must have a 'name' attribute"), a URL that parses and a scheme of http
// or https ("unsupported probe URL scheme: <URL with the password masked>").
base::Result<Config> ParseConfig(std::string_view raw);

}  // namespace repository_tools::blackbox
