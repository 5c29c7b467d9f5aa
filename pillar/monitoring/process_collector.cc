/*
 * Reads kernel files under /proc and a few libc calls and turns them into Prometheus metric
 * families. `Collect` reads /proc/self/stat once, splits it into views of that string and picks
 * numbers out by the kernel's field numbering. The readers report failure as an empty optional and
 * `Add` drops empty values, so a source that cannot be read costs only the metrics built on it.
 * Nothing is kept from one collection to the next.
 */
#include "pillar/monitoring/process_collector.h"

#include <dirent.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

namespace pillar::monitoring {
namespace {

std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The fields of /proc/self/stat after the command name, which may hold blanks and parentheses: the first
// is the state (field 3 of the kernel's numbering).
std::vector<std::string_view> StatFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  // Searching from the end makes a command name such as "a) b" harmless, since the numeric fields
  // after it hold no parenthesis. The views returned point into the caller's text, which must
  // outlive them.
  const size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return fields;
  stat.remove_prefix(paren + 1);
  while (!stat.empty()) {
    const size_t start = stat.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    stat.remove_prefix(start);
    // For a last field with no blank after it the search gives npos, which `min` turns into the
    // remaining length.
    const size_t end = std::min(stat.size(), stat.find_first_of(" \n"));
    fields.push_back(stat.substr(0, end));
    stat.remove_prefix(end);
  }
  return fields;
}

std::optional<double> Number(const std::vector<std::string_view>& fields, size_t kernel_field) {
  // The list starts at kernel field 3, so field 14 is at index 11. A number below 3 wraps around
  // to a huge index and yields no value.
  const size_t i = kernel_field - 3;
  if (i >= fields.size()) return std::nullopt;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), v);
  // The whole field must be an unsigned number; a negative one or one with trailing characters
  // yields no value.
  if (ec != std::errc() || end != fields[i].data() + fields[i].size()) return std::nullopt;
  return static_cast<double>(v);
}

std::optional<double> BootTime() {
  std::optional<std::string> stat = ReadFile("/proc/stat");
  if (!stat) return std::nullopt;
  std::istringstream in(*stat);
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of "btime "; the rest is the boot time in seconds since the epoch.
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return std::nullopt;
}

std::optional<double> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // The directory's own descriptor was open while it was read.
  return n - 1;
}

std::optional<double> Limit(int resource) {
  rlimit lim{};
  if (::getrlimit(resource, &lim) != 0) return std::nullopt;
  // An unlimited resource is not left out: RLIM_INFINITY is reported as the very large number it
  // is.
  return static_cast<double>(lim.rlim_cur);
}

void Add(std::vector<prometheus::MetricFamily>& out, const char* name, const char* help,
         prometheus::MetricType type, std::optional<double> value) {
  if (!value) return;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = *value;
  } else {
    m.gauge.value = *value;
  }
  out.push_back(prometheus::MetricFamily{name, help, type, {m}});
}

}  // namespace

// Keep these names in step with the ones `Collect` passes to `Add`. They are listed even when a
// value cannot be read.
std::vector<std::string> ProcessCollector::Describe() const {
  return {"process_cpu_seconds_total",    "process_open_fds",           "process_max_fds",
          "process_virtual_memory_bytes", "process_virtual_memory_max_bytes", "process_resident_memory_bytes",
          "process_start_time_seconds", "process_threads"};
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::optional<std::string> stat = ReadFile("/proc/self/stat");
  // The views point into `stat`, so it must stay alive and unchanged until the last `Number` call
  // below.
  const std::vector<std::string_view> fields = stat ? StatFields(*stat) : std::vector<std::string_view>{};
  std::optional<double> utime = Number(fields, 14);
  std::optional<double> stime = Number(fields, 15);
  std::optional<double> cpu;
  // Both fields count clock ticks: 250 + 50 at 100 ticks a second is 3 seconds. `sysconf` returns
  // -1 on failure, hence the check on `ticks`.
  if (utime && stime && ticks > 0) cpu = (*utime + *stime) / ticks;
  Add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      prometheus::MetricType::Counter, cpu);
  Add(out, "process_open_fds", "Number of open file descriptors.", prometheus::MetricType::Gauge, OpenFds());
  Add(out, "process_max_fds", "Maximum number of open file descriptors.", prometheus::MetricType::Gauge,
      Limit(RLIMIT_NOFILE));
  Add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", prometheus::MetricType::Gauge,
      Number(fields, 23));
  Add(out, "process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
      prometheus::MetricType::Gauge, Limit(RLIMIT_AS));
  std::optional<double> rss = Number(fields, 24);
  // Field 24 counts pages, unlike field 23, which is in bytes already: 1000 pages of 4096 bytes
  // are 4096000 bytes.
  if (rss) *rss *= page;
  Add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", prometheus::MetricType::Gauge, rss);
  std::optional<double> start = Number(fields, 22);
  std::optional<double> boot = BootTime();
  std::optional<double> start_time;
  // Field 22 counts ticks since boot. With a boot time of 1700000000 and 12345 ticks at 100 a
  // second, the process started at 1700000123.45.
  if (start && boot && ticks > 0) start_time = *boot + *start / ticks;
  Add(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      prometheus::MetricType::Gauge, start_time);
  Add(out, "process_threads", "Number of OS threads in the process.", prometheus::MetricType::Gauge,
      Number(fields, 20));
  return out;
}

}  // namespace pillar::monitoring
