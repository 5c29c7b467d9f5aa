#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// A reply as the fixtures' own small client decoded it.
struct RedisValue {
  bool nil = false;
  // Strings, statuses and errors.
  std::string str;
  long long integer = 0;
  std::vector<RedisValue> elements;
};

// Sends one command to 127.0.0.1:`port` on a fresh connection (AUTH with `password` first when it is not
// empty). An error reply fails with its text.
base::Result<RedisValue> RedisCommand(int port, const std::vector<std::string>& args,
                                      const std::string& password = "");

struct RedisServerOptions {
  // More redis-server arguments, such as {"--requirepass", "secret"}.
  std::vector<std::string> args;
  // Also serve TLS on a port of its own with these PEM files; clients need no certificate.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_ca_file;
  // Start as a replica of the server on this loopback port.
  int replica_of_port = 0;
  // The password of that master.
  std::string master_password;
};

// A real redis-server for one test: loopback on a free port (and a unix socket), no persistence, its
// files in a temporary directory that goes with it. `Start` returns once the server answers
// PING. Stopped by its own pid; the destructor kills it if it still runs. Thread-compatible.
class RedisServer {
 public:
  static base::Result<std::unique_ptr<RedisServer>> Start(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;
  // 0 without TLS.
  int TlsPort() const { return tls_port_; }
  std::string TlsAddress() const;
  std::string SocketPath() const;
  std::filesystem::path Dir() const { return dir_.Path(); }
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }

  // Kills the process, as a crash would, and waits for it to exit.
  void Stop();
  // Starts it again on the same ports (after `Stop`).
  base::Result<void> Restart();

  // One command on a fresh connection; see `RedisCommand`.
  base::Result<RedisValue> Command(const std::vector<std::string>& args) const;

 private:
  RedisServer() = default;
  base::Result<void> Launch();

  RedisServerOptions options_;
  TempDir dir_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
  std::string password_;
};

struct RedisSentinelOptions {
  // How long the master may be silent before the sentinel considers it down.
  int down_after_ms = 1000;
  // The password the sentinel itself asks of its clients; none when empty.
  std::string password;
  // The password of the monitored servers.
  std::string auth_pass;
  // Also serve TLS on a port of its own, and reach the servers over TLS (`master_port` is then the master's
  // TLS port).
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_ca_file;
};

// A real redis-sentinel monitoring the master `master_name` at 127.0.0.1:`master_port` with a quorum of
// one, on a free loopback port, its configuration in a temporary directory. `Start` returns once it
// answers PING. Stopped by its own pid. Thread-compatible.
class RedisSentinel {
 public:
  static base::Result<std::unique_ptr<RedisSentinel>> Start(std::string master_name, int master_port,
                                                             RedisSentinelOptions options = {});
  ~RedisSentinel();
  RedisSentinel(const RedisSentinel&) = delete;
  RedisSentinel& operator=(const RedisSentinel&) = delete;

  int Port() const { return port_; }
  std::string Address() const;
  // 0 without TLS.
  int TlsPort() const { return tls_port_; }
  std::string TlsAddress() const;
  pid_t Pid() const { return pid_; }
  std::filesystem::path Dir() const { return dir_.Path(); }

  base::Result<RedisValue> Command(const std::vector<std::string>& args) const;
  // The port of the master the sentinel names now.
  base::Result<int> MasterPort() const;

 private:
  RedisSentinel() = default;

  std::string master_name_;
  RedisSentinelOptions options_;
  TempDir dir_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport
