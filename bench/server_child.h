#pragma once

// A benchmark's server in a process of its own: the program starts itself again with
// "--server-child=<port fd>,<stop fd>", so that what is read from /proc is the server alone.

#include <sys/types.h>

#include <optional>
#include <string>

namespace benchsupport {

// What /proc/<pid>/status says of a process.
struct ProcStatus {
  double rss_kb = 0;  // "VmRSS"
  double peak_rss_kb = 0;  // "VmHWM"
  int threads = 0;    // "Threads"
};
ProcStatus ReadProcStatus(pid_t pid);

// Context switches, page faults and CPU time of a whole process.
struct Usage {
  long voluntary = 0;
  long involuntary = 0;
  long faults = 0;  // minor page faults: fresh memory touched
  double cpu_seconds = 0;

  // This process, from getrusage.
  static Usage Now();
  Usage Since(const Usage& start) const;
  long Switches() const { return voluntary + involuntary; }
  // As text, to travel in metadata.
  std::string Encode() const;
  static Usage Decode(const std::string& text);
};
// Another process, from its /proc entries (the context switches of its live threads).
Usage ProcUsage(pid_t pid);

// The parent's side of the child: stopping it (or destroying this) lets the child leave and reaps it.
class ServerChild {
 public:
  // Forks and runs `/proc/self/exe` as `name --server-child=...` (a fresh process image: some libraries do not
  // survive a fork once they run), then waits for the port it reports; none when it reports none.
  static std::optional<ServerChild> Start(const char* name);

  ServerChild(ServerChild&& other) noexcept;
  ServerChild& operator=(ServerChild&&) = delete;
  ~ServerChild();

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  void Stop();

 private:
  ServerChild(pid_t pid, int port_fd, int stop_fd, int port)
      : pid_(pid), port_fd_(port_fd), stop_fd_(stop_fd), port_(port) {}

  pid_t pid_;
  int port_fd_;
  int stop_fd_;
  int port_;
};

// The child's side. In `main`: whether this process is the child, with the descriptors it was given.
bool IsServerChild(int argc, char** argv, int* port_fd, int* stop_fd);
// Reports `port` to the parent, waits to be stopped and leaves without tearing anything down.
[[noreturn]] void ServeUntilStopped(int port_fd, int stop_fd, int port);

}  // namespace benchsupport
