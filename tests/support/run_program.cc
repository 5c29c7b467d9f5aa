/*
 * Runs a child program to its end and gathers its exit status and output. Both public functions
 * share one helper, which makes three pipes, spawns the program, moves input and outputs in a
 * single poll loop on the calling thread, and then reaps the process. They differ in where
 * standard output goes: into the result or to a callback. In the loop a descriptor of -1 marks a
 * finished stream.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace testsupport {

namespace {

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

ProgramResult Run(const std::vector<std::string>& argv, const std::string& input, const std::vector<std::string>& env,
                  const std::string& dir, const std::function<void(std::string_view)>* on_out) {
  ProgramResult result;
  // A program that exits before reading all of its input must fail the write, not kill the test.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made at 0, 1 and 2
  // lose the flag. Otherwise the child would hold the write end of its own input and never see its
  // end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const std::string& e : env) {
    // The '=' stays in the prefix, so that "PATH=/x" replaces "PATH=/bin" but leaves "PATHEXT=a"
    // alone. Each entry must contain one, as it bounds the match.
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(name); });
    env_strings.push_back(e);
  }
  std::vector<char*> envp;
  // The pointers are taken only once the vector is complete: growing it could move the strings.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must go here: an open copy of `out[1]` or `err[1]` would keep the reads below
  // from ever reaching end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.err = std::string("spawn ") + argv[0] + ": " + strerror(rc);
    return result;
  }

  // Feed the input while draining both outputs, so that neither side can fill a pipe and stall.
  SetNonBlocking(in[1]);
  size_t written = 0;
  int in_fd = in[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out[0], err_fd = err[0];
  // A streamed output is read in large pieces from a large pipe, so that the program seldom waits for the
  // reader and the reader hands on few, large pieces.
  std::vector<char> buf(on_out != nullptr ? 1 << 20 : 1 << 16);
  if (on_out != nullptr) fcntl(out_fd, F_SETPIPE_SZ, 1 << 20);
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    // `poll` skips negative descriptors, so a finished stream can keep its place in the array.
    pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A write may take only part of the input: if 65536 of 100000 bytes fit, the next round
      // offers the other 34464. Closing tells the program that its input is over; an error such as
      // EPIPE just drops the rest.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    for (int i = 1; i < 3; ++i) {
      int& fd = i == 1 ? out_fd : err_fd;
      // A hang-up can come without POLLIN, and only the read that then returns 0 closes the
      // descriptor.
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n > 0 && i == 1 && on_out != nullptr) {
        (*on_out)(std::string_view(buf.data(), static_cast<size_t>(n)));
      } else if (n > 0) {
        (i == 1 ? result.out : result.err).append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fd);
        fd = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& env, const std::string& dir) {
  return Run(argv, input, env, dir, nullptr);
}

ProgramResult StreamProgram(const std::vector<std::string>& argv, const std::function<void(std::string_view)>& on_out,
                            const std::vector<std::string>& env, const std::string& dir) {
  return Run(argv, {}, env, dir, &on_out);
}

}  // namespace testsupport
