/*
 * Runs a child program while two reader threads drain its output pipes, so that a test can wait
 * for text or for the exit. The constructor forks and starts the threads; each appends to its own
 * buffer under `mu_`, counts `open_streams_` down when its pipe ends and signals `changed_`. The
 * waiting methods sleep on `changed_` or on the process descriptor. Wait keeps the status once the
 * child is reaped, and the destructor goes by that when it decides whether to kill.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testsupport {

namespace {

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::vector<std::string> env, std::string dir) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts; a leaked write
  // end would hold the pipe open. The dup2 copies in the child do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) Die("pipe");
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool overridden = false;
    for (const std::string& o : env) {
      // The compared prefix includes the "=", so an override "PATH=/x" replaces "PATH=/bin" but
      // leaves "PATHEXT=a" alone.
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(o).substr(0, o.find('=') + 1)) overridden = true;
    }
    if (!overridden) envs.emplace_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  // Built before the fork: in a child of a threaded process, allocating could deadlock. The
  // pointers lead into `argv` and `envs`, which must not change from here on.
  std::vector<char*> cargv, cenv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (std::string& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) Die("fork");
  if (pid_ == 0) {
    // The child starts with no blocked signals, whatever the test's threads had.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A failed chdir or execve shows up as exit status 127 from Wait.
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // The parent must drop its write ends, or the readers would never see the end of the output.
  close(out[1]);
  close(err[1]);
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) Die("pidfd_open");
  out_reader_ = std::jthread([this, fd = out[0]] { ReadAll(fd, &out_); });
  err_reader_ = std::jthread([this, fd = err[0]] { ReadAll(fd, &err_); });
}

Process::~Process() {
  // Once a status is stored the child is reaped and its pid may be reused, so no signal is sent.
  if (!status_) {
    kill(pid_, SIGKILL);
    (void)Wait(std::chrono::minutes(1));
  }
  // Assigning an empty jthread joins the reader, which returns only when its pipe has ended.
  out_reader_ = std::jthread();
  err_reader_ = std::jthread();
  close(pidfd_);
}

void Process::ReadAll(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    base::MutexLock lock(&mu_);
    // A read error counts as the end of the stream, like a read of 0 bytes.
    if (n <= 0) {
      --open_streams_;
      changed_.SignalAll();
      break;
    }
    into->append(buf, static_cast<size_t>(n));
    changed_.SignalAll();
  }
  close(fd);
}

void Process::Signal(int sig) const { kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Both pipes close once the program and everything it started are gone.
      base::MutexLock lock(&mu_);
      // Waiting for both streams makes the output complete on return, but when the deadline passes
      // first the status is returned all the same.
      changed_.WaitUntil(lock, deadline, [&] { return open_streams_ == 0; });
      return status_;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // The process descriptor becomes readable when the child ends.
    pollfd p{.fd = pidfd_, .events = POLLIN, .revents = 0};
    // Sleeps at most one second at a time, then the loop asks waitpid again.
    poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
  }
}

bool Process::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  base::MutexLock lock(&mu_);
  // The wait also ends when both streams are over, so the text is searched once more, still under
  // the lock, to tell the two cases apart. Text that arrived before the call counts.
  return changed_.WaitUntil(lock, std::chrono::steady_clock::now() + timeout, [&] {
    return err_.find(text) != std::string::npos || open_streams_ == 0;
  }) && err_.find(text) != std::string::npos;
}

bool Process::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  base::MutexLock lock(&mu_);
  return changed_.WaitUntil(lock, std::chrono::steady_clock::now() + timeout, [&] {
    return out_.find(text) != std::string::npos || open_streams_ == 0;
  }) && out_.find(text) != std::string::npos;
}

std::string Process::Stdout() const {
  base::MutexLock lock(&mu_);
  return out_;
}

std::string Process::Stderr() const {
  base::MutexLock lock(&mu_);
  return err_;
}

}  // namespace testsupport
