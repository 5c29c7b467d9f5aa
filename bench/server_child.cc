/*
 * Runs a server in a re-executed copy of the program and reads process counters from getrusage and
 * /proc. Two pipes join the processes: the child writes its port as a raw int on one, and the
 * parent closes the other to end it. Later children inherit the write ends of earlier stop pipes,
 * so stop children in reverse order of starting; otherwise waitpid blocks on a child whose pipe is
 * still open elsewhere.
 */
#include "bench/server_child.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace benchsupport {

ProcStatus ReadProcStatus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  ProcStatus st;
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> st.rss_kb;
    } else if (key == "VmHWM:") {
      in >> st.peak_rss_kb;
    } else if (key == "Threads:") {
      in >> st.threads;
    }
    // Dropping the rest of the line keeps units and other values from being read as keys.
    in.ignore(1 << 20, '\n');
  }
  return st;
}

Usage Usage::Now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return Usage{.voluntary = ru.ru_nvcsw,
               .involuntary = ru.ru_nivcsw,
               .faults = ru.ru_minflt,
               .cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6};
}

Usage Usage::Since(const Usage& start) const {
  return Usage{.voluntary = voluntary - start.voluntary,
               .involuntary = involuntary - start.involuntary,
               .faults = faults - start.faults,
               .cpu_seconds = cpu_seconds - start.cpu_seconds};
}

// std::to_string keeps six decimals, so CPU time travels to the microsecond: 0.25 becomes
// "0.250000".
std::string Usage::Encode() const {
  return std::to_string(voluntary) + " " + std::to_string(involuntary) + " " + std::to_string(faults) + " " +
         std::to_string(cpu_seconds);
}

Usage Usage::Decode(const std::string& text) {
  Usage u;
  std::istringstream in(text);
  in >> u.voluntary >> u.involuntary >> u.faults >> u.cpu_seconds;
  return u;
}

Usage ProcUsage(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  {
    std::ifstream in(dir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name may itself hold spaces and parentheses, so only the last ')' ends it: in "42 (a) b)
    // S 1" the fields start at "S".
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 2));
      std::vector<std::string> f;
      for (std::string x; fields >> x;) f.push_back(x);
      // After the name: state(0) ... minflt(7) ... utime(11) stime(12).
      if (f.size() > 12) {
        u.faults = std::atol(f[7].c_str());
        // The kernel counts in clock ticks: at 100 per second, 150 user and 50 system ticks give
        // 2.0 seconds.
        u.cpu_seconds = static_cast<double>(std::atol(f[11].c_str()) + std::atol(f[12].c_str())) /
                        static_cast<double>(sysconf(_SC_CLK_TCK));
      }
    }
  }
  // With an error code, a task directory that cannot be opened gives an empty loop instead of an
  // exception.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string key;
    while (in >> key) {
      long v = 0;
      if (key == "voluntary_ctxt_switches:" && in >> v) u.voluntary += v;
      if (key == "nonvoluntary_ctxt_switches:" && in >> v) u.involuntary += v;
      in.ignore(1 << 20, '\n');
    }
  }
  return u;
}

std::optional<ServerChild> ServerChild::Start(const char* name) {
  int port_pipe[2], stop_pipe[2];
  if (pipe(port_pipe) != 0) return std::nullopt;
  if (pipe(stop_pipe) != 0) {
    close(port_pipe[0]);
    close(port_pipe[1]);
    return std::nullopt;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(port_pipe[0]);
    close(stop_pipe[1]);
    const std::string arg = "--server-child=" + std::to_string(port_pipe[1]) + "," + std::to_string(stop_pipe[0]);
    // The name becomes argv[0], from which the child's main picks its role.
    execl("/proc/self/exe", name, arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent held this write end, a child that died early would never show as end of file
  // and the read below would hang.
  close(port_pipe[1]);
  close(stop_pipe[0]);
  // Built before the checks so that a failed start also closes the pipes and reaps the child,
  // through the destructor.
  ServerChild child(pid, port_pipe[0], stop_pipe[1], 0);
  if (pid < 0 || read(port_pipe[0], &child.port_, sizeof child.port_) != sizeof child.port_) return std::nullopt;
  return child;
}

ServerChild::ServerChild(ServerChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      port_fd_(std::exchange(other.port_fd_, -1)),
      stop_fd_(std::exchange(other.stop_fd_, -1)),
      port_(other.port_) {}

ServerChild::~ServerChild() { Stop(); }

void ServerChild::Stop() {
  // Closing comes before waitpid, since the child leaves only on end of file; the -1 left behind
  // makes a second Stop do nothing.
  if (stop_fd_ >= 0) close(std::exchange(stop_fd_, -1));
  if (pid_ > 0) waitpid(std::exchange(pid_, -1), nullptr, 0);
  if (port_fd_ >= 0) close(std::exchange(port_fd_, -1));
}

bool IsServerChild(int argc, char** argv, int* port_fd, int* stop_fd) {
  return argc == 2 && std::sscanf(argv[1], "--server-child=%d,%d", port_fd, stop_fd) == 2;
}

void ServeUntilStopped(int port_fd, int stop_fd, int port) {
  if (write(port_fd, &port, sizeof port) != sizeof port) _exit(1);
  // No byte is ever sent: the read returns once the last write end closes, which also happens when
  // the parent dies.
  char c;
  (void)!read(stop_fd, &c, 1);
  _exit(0);
}

}  // namespace benchsupport
