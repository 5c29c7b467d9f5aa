#pragma once

#include <hiredis/hiredis.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/cptr.h"
#include "base/error.h"
#include "base/scoped_fd.h"
#include "pillar/redis/client.h"

namespace pillar::redis::internal {

using SslPtr = base::CPtr<SSL, SSL_free>;
using ReaderPtr = base::CPtr<redisReader, redisReaderFree>;

// How to reach and greet one server.
struct DialSpec {
  std::string network = "tcp";
  std::string address;
  std::string username;
  std::string password;
  std::shared_ptr<SSL_CTX> tls;
  std::string tls_server_name;
  std::chrono::nanoseconds dial_timeout{0};
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
};

// The request bytes of `commands` in the protocol's multi-bulk form.
std::string Encode(const std::vector<Command>& commands);

// One connection to a server: a non-blocking socket (under TLS when asked), the protocol reader, and an
// event descriptor that wakes its waits when the caller's context ends.
//
// Owned by one task at a time (the pool hands it out). After any failure `Broken()` is true and the
// connection must be dropped: the replies on the wire no longer match the requests.
class Conn {
 public:
  // Connects, shakes hands and authenticates within the dial time-out (or until `ctx` ends).
  static base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const DialSpec& spec);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends `commands` as one write and reads one reply per command.
  base::Result<std::vector<Reply>> RoundTrip(const base::Context& ctx, const std::vector<Command>& commands);

  bool Broken() const { return broken_; }
  const std::string& Address() const { return address_; }

  // Set by the pool.
  std::chrono::steady_clock::time_point last_used;
  uint64_t generation = 0;

 private:
  Conn(base::ScopedFd fd, base::ScopedFd wake, std::string address, const DialSpec& spec);

  base::Result<void> Handshake(const base::Context& ctx, SSL_CTX* tls,
                               std::chrono::steady_clock::time_point deadline);
  // Empties the wake descriptor once no registration can write to it any more.
  void DrainWake();
  base::Result<void> WriteAll(const base::Context& ctx, std::string_view data);
  base::Result<Reply> ReadReply(const base::Context& ctx);
  base::Result<std::vector<Reply>> RoundTripLocked(const base::Context& ctx, const std::vector<Command>& commands);
  base::Error Fail(base::Error err);

  base::ScopedFd fd_;
  base::ScopedFd wake_;
  std::string address_;
  std::string host_;
  std::chrono::nanoseconds read_timeout_;
  std::chrono::nanoseconds write_timeout_;
  SslPtr ssl_;
  ReaderPtr reader_;
  bool broken_ = false;
};

}  // namespace pillar::redis::internal
