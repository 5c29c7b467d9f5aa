#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace pillar::redis {

// A read or write that did not complete within its time-out: "i/o timeout".
extern const base::Error kTimeout;

// One command: its name and arguments, each binary-safe.
using Command = std::vector<std::string>;

// One decoded reply.
struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError };
  Type type = Type::kNil;
  // The bytes of a string, status or error reply.
  std::string str;
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsError() const { return type == Type::kError; }
};

// What an error reply of the server turns into: the reply's text as the error's text, and this payload so
// that callers can tell a refused command from a broken connection.
struct ServerError : base::ErrorPayload {
  explicit ServerError(std::string text) : text(std::move(text)) {}
  // The first word of the reply: "WRONGTYPE", "READONLY", "NOAUTH", ...
  std::string_view Prefix() const;
  std::string text;
};

// The server's error reply carried by `err`, or null when the error came from elsewhere.
const ServerError* AsServerError(const base::Error& err);

// An error reply as an error value.
base::Error ErrorFromReply(const Reply& reply);

// One page of a SCAN-family iteration.
struct ScanPage {
  // 0 when the iteration is over.
  uint64_t cursor = 0;
  std::vector<std::string> elements;
};

struct ClientOptions {
  // "tcp" or "unix". For "unix", `address` is the socket's path.
  std::string network = "tcp";
  // One server: "host:port" or a socket path.
  std::string address;

  // A group whose master the sentinels name: set `master_name` and the sentinels' "host:port" addresses;
  // `address` and `network` are then not used.
  std::string master_name;
  std::vector<std::string> sentinel_addresses;
  std::string sentinel_password;

  // AUTH after connecting: with `username` when it is set, else with the password alone; nothing when
  // both are empty.
  std::string username;
  std::string password;

  // At most this many connections at once; 0 stands for 10.
  size_t pool_size = 10;
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(3);
  // A pooled connection unused for longer is closed instead of reused; 0: never.
  std::chrono::nanoseconds idle_timeout = std::chrono::minutes(5);

  // TLS on every connection (to the server, the master and the sentinels) when set. The certificate is
  // verified against `tls_server_name`, or the host actually dialled when that is empty.
  std::shared_ptr<SSL_CTX> tls;
  std::string tls_server_name;
};

// A Redis client: a pool of connections to one server, or to the master of a sentinel-managed group.
//
// Thread-safe; share one client. Every call blocks until its reply came or failed, or `ctx` ended (then it
// fails with the context's error at once and the connection it used is dropped), and is bounded by the
// dial, read and write time-outs. A connection that failed is dropped; the next call dials anew, so the
// client recovers by itself once the server is back. With sentinels the master is looked up before the
// first dial and again after a connection error or a READONLY reply (the master was demoted), so the
// client follows a failover.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One command. An error reply fails with the server's text (see `AsServerError`); a nil reply is
  // returned as a reply of type `kNil`.
  base::Result<Reply> Do(const base::Context& ctx, const Command& command);
  // Commands sent together and their replies in order, error replies included as replies.
  base::Result<std::vector<Reply>> Pipeline(const base::Context& ctx, const std::vector<Command>& commands);
  // The commands inside MULTI/EXEC, sent as one pipeline: the replies of the commands, or the first error
  // (a command the server refused to queue, an aborted EXEC, or a command that failed inside it).
  base::Result<std::vector<Reply>> Transaction(const base::Context& ctx, const std::vector<Command>& commands);

  // One page of SCAN, or of HSCAN of `key` (alternating field names and values), without pattern or count
  // hint unless given.
  base::Result<ScanPage> Scan(const base::Context& ctx, uint64_t cursor, std::string_view match = {},
                              int64_t count = 0);
  base::Result<ScanPage> HScan(const base::Context& ctx, std::string_view key, uint64_t cursor);

  // PING; success when the server answered.
  base::Result<void> Ping(const base::Context& ctx);

  // Connections open now, idle or in use.
  size_t OpenConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pillar::redis
