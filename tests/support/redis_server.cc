/*
 * Runs redis-server and redis-sentinel processes for tests and talks to them through hiredis. Both
 * Start functions hand a launch step to LaunchOnFreePorts, which picks the ports first; the step
 * spawns the process and polls it in WaitReady until PING is answered. Each command goes through
 * RedisCommand on its own connection, so no connection state is shared. A positive `pid_` marks a
 * started process, and Kill resets it to -1 after reaping.
 */
#include "tests/support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "base/cptr.h"
#include "tests/support/free_port.h"

extern char** environ;

namespace testsupport {
namespace {

using namespace std::chrono_literals;

using RedisContext = base::CPtr<redisContext, redisFree>;
using ReplyPtr = base::CPtr<redisReply, freeReplyObject>;

// Recurses into arrays, so nested replies keep their shape. Send refuses an error only at the top
// level; one inside an array arrives here and ends up in `str` as plain text.
RedisValue Convert(const redisReply* r) {
  RedisValue v;
  switch (r->type) {
    case REDIS_REPLY_NIL:
      v.nil = true;
      break;
    case REDIS_REPLY_INTEGER:
      v.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      for (size_t i = 0; i < r->elements; ++i) v.elements.push_back(Convert(r->element[i]));
      break;
    default:
      v.str.assign(r->str, r->len);
  }
  return v;
}

base::Result<RedisValue> Send(redisContext* c, const std::vector<std::string>& args) {
  // The pointers borrow from `args`. Lengths are passed along, so arguments may contain spaces or
  // zero bytes.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  ReplyPtr reply(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
  // hiredis returns no reply when the connection fails or times out, and the reason is then in the
  // context.
  if (!reply) return base::Fail(fmt::format("redis command: {}", c->errstr));
  if (reply->type == REDIS_REPLY_ERROR) return base::Fail(std::string(reply->str, reply->len));
  return Convert(reply.get());
}

// Looks `args[0]` up on PATH, so `args` must not be empty. Standard streams go to /dev/null; what
// the process has to say is read from its log file.
base::Result<pid_t> Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return base::Fail(fmt::format("spawn {}: {}", args[0], rc));
  return pid;
}

void Kill(pid_t& pid) {
  // This guard is vital: kill with -1 would signal every process the user may signal. It also
  // makes a second call do nothing.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  // Waits until the process is really gone, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

std::string Tail(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Keeps the last 2000 bytes, where the reason for a failed start is likely to be. A log that
  // cannot be opened gives an empty text.
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// Polls PING until the process answers, exits, or 20 s pass.
base::Result<void> WaitReady(pid_t pid, int port, const std::string& password, const std::filesystem::path& log) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG returns 0 while the process runs and its pid once it has exited, so an early death
    // is reported at once rather than after the full wait.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return base::Fail(fmt::format("exited before answering: {}", Tail(log)));
    }
    // Any failure means "not yet": a refused connection, but also an error reply. A wrong password
    // therefore uses up the whole 20 s.
    if (RedisCommand(port, {"PING"}, password)) return base::Ok();
    std::this_thread::sleep_for(10ms);
  }
  return base::Fail(fmt::format("no answer to PING within 20 s: {}", Tail(log)));
}

// Picks free ports (a second one for TLS when `tls`) and runs `launch`, again on other ports when it fails:
// another process may have taken a port in between.
base::Result<void> LaunchOnFreePorts(bool tls, int& port, int& tls_port, const std::function<base::Result<void>()>& launch) {
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto p = FreeLoopbackPort();
    if (!p) return base::Fail(p.error());
    // The ports are references to the caller's fields and must be set before `launch`, which reads
    // them from there.
    port = *p;
    if (tls) {
      auto t = FreeLoopbackPort();
      if (!t) return base::Fail(t.error());
      tls_port = *t;
    }
    auto launched = launch();
    if (launched) return base::Ok();
    // Each pass either returns or sets `last`, so it holds an error when the loop runs out. Only a
    // failed launch is tried again; failing to find a port returns at once.
    last = launched.error();
  }
  return base::Fail(*last);
}

}  // namespace

base::Result<RedisValue> RedisCommand(int port, const std::vector<std::string>& args, const std::string& password) {
  // Five seconds to connect, and then the same limit for each read or write.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  RedisContext c(redisConnectWithTimeout("127.0.0.1", port, tv));
  if (!c) return base::Fail("redis connect: out of memory");
  if (c->err != 0) return base::Fail(fmt::format("redis connect: {}", c->errstr));
  redisSetTimeout(c.get(), tv);
  if (!password.empty()) {
    // A refused AUTH becomes the result, and the command itself is not sent.
    if (auto r = Send(c.get(), {"AUTH", password}); !r) return r;
  }
  return Send(c.get(), args);
}

base::Result<std::unique_ptr<RedisServer>> RedisServer::Start(RedisServerOptions options) {
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<RedisServer> s(new RedisServer());
  s->options_ = std::move(options);
  // Finds the password that the readiness PING and Command will need. For {"--requirepass",
  // "secret"} the loop runs once, with i = 0, and takes "secret"; a last argument with no value
  // after it is never read as a flag.
  for (size_t i = 0; i + 1 < s->options_.args.size(); ++i) {
    if (s->options_.args[i] == "--requirepass") s->password_ = s->options_.args[i + 1];
  }
  auto started = LaunchOnFreePorts(!s->options_.tls_cert_file.empty(), s->port_, s->tls_port_,
                                   [&] { return s->Launch(); });
  if (!started) return base::Fail(base::Wrap(started.error(), "start redis-server"));
  return s;
}

// Starts the process on the ports already in `port_` and `tls_port_`. Start calls it again with
// new ports after a failure, and Restart with the old ones.
base::Result<void> RedisServer::Launch() {
  // "--daemonize no" keeps the server in the spawned process, so that `pid_` is the server's own
  // pid.
  std::vector<std::string> args = {"redis-server",  "--port",       std::to_string(port_),
                                   "--bind",        "127.0.0.1",    "--save",
                                   "",              "--appendonly", "no",
                                   "--dir",         dir_.Path(),  "--daemonize",
                                   "no",            "--logfile",    (Dir() / "redis.log").string(),
                                   "--unixsocket",  SocketPath(),   "--unixsocketperm",
                                   "700"};
  // Stays 0 when no certificate was given. The plain port is served in both cases, and the
  // readiness PING uses it.
  if (tls_port_ != 0) {
    args.insert(args.end(), {"--tls-port", std::to_string(tls_port_), "--tls-cert-file", options_.tls_cert_file,
                             "--tls-key-file", options_.tls_key_file, "--tls-ca-cert-file", options_.tls_ca_file,
                             "--tls-auth-clients", "optional"});
  }
  if (options_.replica_of_port != 0) {
    args.insert(args.end(), {"--replicaof", "127.0.0.1", std::to_string(options_.replica_of_port)});
    if (!options_.master_password.empty()) args.insert(args.end(), {"--masterauth", options_.master_password});
  }
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  auto pid = Spawn(args);
  if (!pid) return base::Fail(pid.error());
  pid_ = *pid;
  if (auto r = WaitReady(pid_, port_, password_, Dir() / "redis.log"); !r) {
    // Without this a failed attempt would leave a process behind, and the next attempt would
    // overwrite its pid.
    Kill(pid_);
    return r;
  }
  return base::Ok();
}

// Runs before the members are destroyed, so the server is gone before its temporary directory.
RedisServer::~RedisServer() { Stop(); }

std::string RedisServer::Address() const { return fmt::format("127.0.0.1:{}", port_); }
std::string RedisServer::TlsAddress() const { return fmt::format("127.0.0.1:{}", tls_port_); }
std::string RedisServer::SocketPath() const { return (Dir() / "redis.sock").string(); }

void RedisServer::Stop() { Kill(pid_); }

base::Result<void> RedisServer::Restart() {
  Stop();
  // Does not pick new ports, so addresses handed out earlier stay valid; it fails if another
  // process has taken a port meanwhile.
  return Launch();
}

base::Result<RedisValue> RedisServer::Command(const std::vector<std::string>& args) const {
  return RedisCommand(port_, args, password_);
}

base::Result<std::unique_ptr<RedisSentinel>> RedisSentinel::Start(std::string master_name, int master_port,
                                                                   RedisSentinelOptions options) {
  std::unique_ptr<RedisSentinel> s(new RedisSentinel());
  s->master_name_ = std::move(master_name);
  s->options_ = std::move(options);
  const std::filesystem::path log = s->Dir() / "sentinel.log";
  // Runs once per attempt and writes the configuration anew, since the ports differ each time and
  // a previous sentinel may have changed the file.
  auto launch = [&]() -> base::Result<void> {
    // The sentinel rewrites its configuration file, so it lives in the temporary directory.
    const std::filesystem::path conf = s->Dir() / "sentinel.conf";
    {
      // The block closes the stream, so the whole file is written before the sentinel reads it.
      std::ofstream out(conf);
      out << fmt::format("port {}\nbind 127.0.0.1\ndaemonize no\ndir {}\nlogfile {}\n", s->port_, s->dir_.Path(),
                         log.string());
      // Must come before the other "sentinel" lines, which refer to the master by this name. The
      // final 1 is the quorum.
      out << fmt::format("sentinel monitor {} 127.0.0.1 {} 1\n", s->master_name_, master_port);
      out << fmt::format("sentinel down-after-milliseconds {} {}\n", s->master_name_, s->options_.down_after_ms);
      out << fmt::format("sentinel failover-timeout {} 10000\n", s->master_name_);
      if (!s->options_.auth_pass.empty()) {
        out << fmt::format("sentinel auth-pass {} {}\n", s->master_name_, s->options_.auth_pass);
      }
      if (!s->options_.password.empty()) out << fmt::format("requirepass {}\n", s->options_.password);
      if (s->tls_port_ != 0) {
        out << fmt::format("tls-port {}\ntls-cert-file {}\ntls-key-file {}\ntls-ca-cert-file {}\n", s->tls_port_,
                           s->options_.tls_cert_file, s->options_.tls_key_file, s->options_.tls_ca_file);
        out << "tls-replication yes\ntls-auth-clients optional\n";
      }
    }
    auto pid = Spawn({"redis-sentinel", conf.string()});
    if (!pid) return base::Fail(pid.error());
    s->pid_ = *pid;
    // Uses the sentinel's own password; `auth_pass` is only for the servers it monitors.
    auto ready = WaitReady(s->pid_, s->port_, s->options_.password, log);
    if (!ready) Kill(s->pid_);
    return ready;
  };
  auto started = LaunchOnFreePorts(!s->options_.tls_cert_file.empty(), s->port_, s->tls_port_, launch);
  if (!started) return base::Fail(base::Wrap(started.error(), "start redis-sentinel"));
  return s;
}

RedisSentinel::~RedisSentinel() { Kill(pid_); }

std::string RedisSentinel::Address() const { return fmt::format("127.0.0.1:{}", port_); }
std::string RedisSentinel::TlsAddress() const { return fmt::format("127.0.0.1:{}", tls_port_); }

base::Result<RedisValue> RedisSentinel::Command(const std::vector<std::string>& args) const {
  return RedisCommand(port_, args, options_.password);
}

base::Result<int> RedisSentinel::MasterPort() const {
  auto r = Command({"SENTINEL", "get-master-addr-by-name", master_name_});
  if (!r) return base::Fail(r.error());
  if (r->elements.size() != 2) return base::Fail("sentinel names no master");
  return std::atoi(r->elements[1].str.c_str());
}

}  // namespace testsupport
