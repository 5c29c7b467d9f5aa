#include "bench/server_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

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
    in.ignore(1 << 20, '\n');
  }
  return st;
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
    execl("/proc/self/exe", name, arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(port_pipe[1]);
  close(stop_pipe[0]);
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
  if (stop_fd_ >= 0) close(std::exchange(stop_fd_, -1));
  if (pid_ > 0) waitpid(std::exchange(pid_, -1), nullptr, 0);
  if (port_fd_ >= 0) close(std::exchange(port_fd_, -1));
}

bool IsServerChild(int argc, char** argv, int* port_fd, int* stop_fd) {
  return argc == 2 && std::sscanf(argv[1], "--server-child=%d,%d", port_fd, stop_fd) == 2;
}

void ServeUntilStopped(int port_fd, int stop_fd, int port) {
  if (write(port_fd, &port, sizeof port) != sizeof port) _exit(1);
  char c;
  (void)!read(stop_fd, &c, 1);
  _exit(0);
}

}  // namespace benchsupport
