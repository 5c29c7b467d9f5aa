/*
 * Opens connections to a Redis server and exchanges commands for replies on them. Dialling tries
 * the resolved addresses in turn, then does the TLS handshake and AUTH as far as the spec asks for
 * them. A round trip writes its commands as one buffer and then reads one reply per command
 * through the hiredis reader. The socket is non-blocking: the I/O loops try the operation first,
 * and wait on the socket and an eventfd when it cannot go on. The context's end makes that eventfd
 * readable, and since successive calls share it, it must be emptied between them.
 */
#include "pillar/redis/conn_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "base/file.h"

namespace pillar::redis::internal {
namespace {

using Clock = std::chrono::steady_clock;

// The first OpenSSL error queued on this thread, or `fallback` when none. The queue is emptied: it is per
// thread, and a leftover entry would be taken for the next call's failure.
std::string SslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Copies a hiredis reply tree by recursion, so the result stays valid after the caller frees `r`.
// Strings are copied by length, which keeps zero bytes. An error reply becomes an ordinary value
// here; whether it counts as a failure is decided further up.
Reply FromHiredis(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(FromHiredis(r->element[i]));
      break;
    // Covers the nil reply, and also any kind without a case above, whose content is then dropped.
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

// "host" and "port" of "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:6379"
  // gives host "::1" and port "6379". An empty host passes, as in ":6379"; an empty port does not,
  // though both outputs have been overwritten by then.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

// Tells an address literal from a name by parsing it in both families. The buffer has the size of
// the larger, IPv6 form.
bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Keeps a write on a socket whose peer went away from raising SIGPIPE in this thread: OpenSSL writes with
// plain `write`, which has no flag to suppress the signal. A signal raised meanwhile is taken off the
// thread's pending set before the old mask comes back.
class SigPipeBlock {
 public:
  SigPipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Noted before the signal is blocked: a SIGPIPE already pending here was not caused by the
    // guarded write, so the destructor must not swallow it.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigPipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // With a zero time-out this only collects the signal and cannot block. Left pending, it
        // would be delivered as soon as the old mask returns and, by default, end the process.
        timespec zero{};
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigPipeBlock(const SigPipeBlock&) = delete;
  SigPipeBlock& operator=(const SigPipeBlock&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Makes a non-blocking socket and starts connecting it; `in_progress` when the connect goes on.
base::Result<base::ScopedFd> StartConnect(const sockaddr* addr, socklen_t len, bool& in_progress) {
  base::ScopedFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoText(errno));
  // Without this, Nagle's algorithm may hold back a small request while earlier data is
  // unacknowledged. Unix sockets have no TCP options.
  if (addr->sa_family != AF_UNIX) {
    int one = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  in_progress = false;
  if (::connect(fd.Get(), addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return base::Fail(base::ErrnoText(errno));
    in_progress = true;
  }
  return fd;
}

// Waits until `fd` is ready for `events`, `deadline` passes ("i/o timeout"), or `wake` becomes readable
// because the context ended (then the context's error).
base::Result<void> WaitFd(const base::Context& ctx, int fd, int wake, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so 0.2 ms left becomes a 1 ms wait; rounded down it would be 0 and count as a
    // time-out too early. The cap below keeps the value within poll's int: 2^30 ms is about 12
    // days. When poll itself runs out, no branch below returns and the clock is read again.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Fail(kTimeout);
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Fail("poll: " + base::ErrnoText(errno));
    }
    // Looked at before the socket, so an ended context wins even when the socket is ready too.
    if (fds[1].revents != 0) return base::Fail(ctx.Err().value_or(base::kCanceled));
    // Errors and hang-ups also set `revents`, so success means only that the socket has something
    // to report; the caller's next operation on it finds out what.
    if (fds[0].revents != 0) return base::Ok();
  }
}

}  // namespace

// Each command is a count of its arguments, followed by each argument behind its byte length:
// {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Since the lengths delimit the data,
// arguments may hold line breaks and zero bytes without escaping. No commands give an empty
// string.
std::string Encode(const std::vector<Command>& commands) {
  std::string out;
  for (const Command& c : commands) {
    out += fmt::format("*{}\r\n", c.size());
    for (const std::string& arg : c) {
      out += fmt::format("${}\r\n", arg.size());
      out += arg;
      out += "\r\n";
    }
  }
  return out;
}

// Takes over both descriptors. `host_` and `ssl_` start empty; `Dial` and `Handshake` fill them
// in.
Conn::Conn(base::ScopedFd fd, base::ScopedFd wake, std::string address, const DialSpec& spec)
    : fd_(std::move(fd)),
      wake_(std::move(wake)),
      address_(std::move(address)),
      read_timeout_(spec.read_timeout),
      write_timeout_(spec.write_timeout),
      reader_(redisReaderCreate()) {}

// Members are destroyed in reverse order of declaration, so the SSL object goes while its socket
// is still open, and the descriptors close last.
Conn::~Conn() = default;

// Marks the connection unusable and hands the error back, so that a failure path can do both in
// one expression. Nothing resets the flag.
base::Error Conn::Fail(base::Error err) {
  broken_ = true;
  return err;
}

base::Result<std::unique_ptr<Conn>> Conn::Dial(const base::Context& ctx, const DialSpec& spec) {
  const std::string what = fmt::format("dial {} {}", spec.network, spec.address);
  if (ctx.Done()) return base::Fail(base::Wrap(*ctx.Err(), what));
  // One deadline serves all the connect attempts and the TLS handshake together. An address that
  // uses up the whole time leaves none to wait for the next one.
  const auto deadline = Clock::now() + spec.dial_timeout;

  // Non-blocking, so that draining it while its counter is zero returns at once.
  base::ScopedFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return base::Fail(base::Wrap(base::Error(base::ErrnoText(errno)), what));

  // Candidate addresses; a TCP name may resolve to several.
  std::vector<std::pair<sockaddr_storage, socklen_t>> addrs;
  std::string host;
  if (spec.network == "unix") {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // A path that fills `sun_path` completely is refused too, because the last byte must stay zero
    // to end the string.
    if (spec.address.size() >= sizeof un.sun_path) {
      return base::Fail(base::Wrap(base::Error("socket path too long"), what));
    }
    std::memcpy(un.sun_path, spec.address.data(), spec.address.size());
    sockaddr_storage ss{};
    std::memcpy(&ss, &un, sizeof un);
    addrs.emplace_back(ss, static_cast<socklen_t>(sizeof un));
  } else if (spec.network == "tcp" || spec.network.empty()) {
    std::string port;
    if (!SplitHostPort(spec.address, host, port)) {
      return base::Fail(base::Wrap(base::Error("missing port in address"), what));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // An empty host is passed as null, which resolves to the loopback address.
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return base::Fail(base::Wrap(base::Error(::gai_strerror(rc)), what));
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      addrs.emplace_back(ss, ai->ai_addrlen);
    }
    ::freeaddrinfo(res);
  } else {
    return base::Fail(base::Wrap(base::Error(fmt::format("unknown network {}", spec.network)), what));
  }

  // Declared before the registration, so that the registration is dropped first on every way out: the
  // connection owns the descriptor the callback writes to.
  std::unique_ptr<Conn> conn;
  // Wakes the waits below when `ctx` ends; registered once for the whole dial.
  auto reg = ctx.OnDone([fd = wake.Get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  std::optional<base::Error> last;
  base::ScopedFd connected;
  for (auto& [ss, len] : addrs) {
    bool in_progress = false;
    auto fd = StartConnect(reinterpret_cast<const sockaddr*>(&ss), len, in_progress);
    if (!fd) {
      last = fd.error();
      continue;
    }
    if (in_progress) {
      if (auto w = WaitFd(ctx, fd->Get(), wake.Get(), POLLOUT, deadline); !w) {
        // The context's end stops the whole dial, whereas a time-out or a refusal only moves on to
        // the next address. If none connects, the error of the last one tried is reported.
        if (ctx.Done()) return base::Fail(base::Wrap(*ctx.Err(), what));
        last = w.error();
        continue;
      }
      int err = 0;
      socklen_t elen = sizeof err;
      // A finished connect is not yet a successful one: the outcome of a connect that went on in
      // the background is kept in SO_ERROR.
      getsockopt(fd->Get(), SOL_SOCKET, SO_ERROR, &err, &elen);
      if (err != 0) {
        last = base::Error(base::ErrnoText(err));
        continue;
      }
    }
    connected = std::move(*fd);
    break;
  }
  if (!connected) return base::Fail(base::Wrap(last.value_or(base::Error("no address")), what));
  // Moving `wake` keeps the descriptor's number, so the callback registered above still writes to
  // the right one.
  conn.reset(new Conn(std::move(connected), std::move(wake), spec.address, spec));
  // Must be set before the handshake, which takes from it the name to check the certificate
  // against. It is empty for a unix socket unless `tls_server_name` is given.
  conn->host_ = spec.tls_server_name.empty() ? host : spec.tls_server_name;

  if (spec.tls) {
    if (auto r = conn->Handshake(ctx, spec.tls.get(), deadline); !r) return base::Fail(r.error());
  }
  // Drop the dial's registration before the round trip below makes its own.
  reg = base::DoneRegistration();
  if (!spec.password.empty() || !spec.username.empty()) {
    Command auth = {"AUTH"};
    if (!spec.username.empty()) auth.push_back(spec.username);
    auth.push_back(spec.password);
    auto replies = conn->RoundTrip(ctx, {auth});
    if (!replies) return base::Fail(base::Wrap(replies.error(), "auth"));
    // A refused login arrives as a normal reply, so the round trip succeeds and the reply has to
    // be checked as well.
    if (replies->front().IsError()) return base::Fail(base::Wrap(ErrorFromReply(replies->front()), "auth"));
  }
  conn->DrainWake();
  // Catches a context that ended after the last wait, which no wait could notice.
  if (ctx.Done()) return base::Fail(base::Wrap(*ctx.Err(), what));
  return conn;
}

// One read sets the eventfd's counter back to zero, however many writes it collected. A count left
// behind would make the next `WaitFd` fail with `kCanceled` although its own context is still
// live.
void Conn::DrainWake() {
  uint64_t drained;
  [[maybe_unused]] ssize_t n = ::read(wake_.Get(), &drained, sizeof drained);
}

base::Result<void> Conn::Handshake(const base::Context& ctx, SSL_CTX* tls, Clock::time_point deadline) {
  const std::string what = fmt::format("tls handshake with {}", address_);
  // `SSL_get_error` also consults this thread's error queue, so an old entry could distort the
  // result of the calls below.
  ERR_clear_error();
  ssl_.reset(SSL_new(tls));
  if (!ssl_) return base::Fail(Fail(base::Error(what + ": " + SslError("cannot make a connection"))));
  // This does not pass ownership: `fd_` still closes the socket.
  SSL_set_fd(ssl_.get(), fd_.Get());
  if (!host_.empty()) {
    // The certificate must name the host we meant to reach; an address is matched as an IP entry.
    if (IsIpAddress(host_)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host_.c_str());
    } else {
      // The first call sends the name to the server, which may choose its certificate by it; the
      // second sets the name to verify. Whether a mismatch ends the handshake depends on the
      // verify mode of `tls`.
      SSL_set_tlsext_host_name(ssl_.get(), host_.c_str());
      SSL_set1_host(ssl_.get(), host_.c_str());
    }
  }
  for (;;) {
    int rc = SSL_connect(ssl_.get());
    if (rc == 1) return base::Ok();
    int err = SSL_get_error(ssl_.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto w = WaitFd(ctx, fd_.Get(), wake_.Get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (!w) return base::Fail(Fail(base::Wrap(w.error(), what)));
      continue;
    }
    // The queue is emptied first in either case. A failed certificate check then replaces the
    // general text, since it says what was wrong with the certificate.
    std::string reason = SslError("connection closed");
    long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) reason = X509_verify_cert_error_string(verify);
    return base::Fail(Fail(base::Error(fmt::format("{}: {}", what, reason))));
  }
}

// Writes all of `data` or fails, under one deadline for the whole buffer. Empty data succeeds
// without touching the socket.
base::Result<void> Conn::WriteAll(const base::Context& ctx, std::string_view data) {
  const auto deadline = Clock::now() + write_timeout_;
  while (!data.empty()) {
    if (ssl_) {
      size_t written = 0;
      int rc;
      {
        SigPipeBlock block;
        // When OpenSSL asks for a wait, `data` is left as it is, because the retry must pass the
        // same bytes again. The signal guard ends before that wait.
        rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
      }
      if (rc == 1) {
        data.remove_prefix(written);
        continue;
      }
      int err = SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        auto w = WaitFd(ctx, fd_.Get(), wake_.Get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (!w) return base::Fail(Fail(base::Wrap(w.error(), "write " + address_)));
        continue;
      }
      std::string reason = err == SSL_ERROR_SYSCALL && errno != 0 ? base::ErrnoText(errno) : SslError("broken pipe");
      return base::Fail(Fail(base::Error(fmt::format("write {}: {}", address_, reason))));
    }
    ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = WaitFd(ctx, fd_.Get(), wake_.Get(), POLLOUT, deadline); !w) {
        return base::Fail(Fail(base::Wrap(w.error(), "write " + address_)));
      }
      continue;
    }
    return base::Fail(Fail(base::Error(fmt::format("write {}: {}", address_, base::ErrnoText(errno)))));
  }
  return base::Ok();
}

// Returns the next reply, with a deadline of its own, so in a pipeline the read time-out applies
// to each reply and not to the whole batch.
base::Result<Reply> Conn::ReadReply(const base::Context& ctx) {
  const auto deadline = Clock::now() + read_timeout_;
  char buf[16 * 1024];
  for (;;) {
    void* raw = nullptr;
    // The reader is asked before the socket because one read may have brought several replies. If
    // three "+OK\r\n" arrive in one 15-byte read, the next two calls return without reading. A
    // null `raw` means the reply is still incomplete.
    if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
      return base::Fail(Fail(base::Error(fmt::format("read {}: protocol error: {}", address_, reader_->errstr))));
    }
    if (raw != nullptr) {
      base::CPtr<redisReply, freeReplyObject> reply(static_cast<redisReply*>(raw));
      return FromHiredis(reply.get());
    }
    size_t got = 0;
    if (ssl_) {
      // Tried before any poll: OpenSSL may already hold decrypted bytes, for which the socket
      // would never become readable. It may also need to write in order to read, hence the choice
      // of event below.
      int rc = SSL_read_ex(ssl_.get(), buf, sizeof buf, &got);
      if (rc != 1) {
        int err = SSL_get_error(ssl_.get(), rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          auto w = WaitFd(ctx, fd_.Get(), wake_.Get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
          if (!w) return base::Fail(Fail(base::Wrap(w.error(), "read " + address_)));
          continue;
        }
        std::string reason = err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)
                                 ? "EOF"
                                 : (err == SSL_ERROR_SYSCALL ? base::ErrnoText(errno) : SslError("EOF"));
        ERR_clear_error();
        return base::Fail(Fail(base::Error(fmt::format("read {}: {}", address_, reason))));
      }
    } else {
      ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
      if (n == 0) return base::Fail(Fail(base::Error(fmt::format("read {}: EOF", address_))));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (auto w = WaitFd(ctx, fd_.Get(), wake_.Get(), POLLIN, deadline); !w) {
            return base::Fail(Fail(base::Wrap(w.error(), "read " + address_)));
          }
          continue;
        }
        return base::Fail(Fail(base::Error(fmt::format("read {}: {}", address_, base::ErrnoText(errno)))));
      }
      got = static_cast<size_t>(n);
    }
    if (redisReaderFeed(reader_.get(), buf, got) != REDIS_OK) {
      return base::Fail(Fail(base::Error(fmt::format("read {}: protocol error: {}", address_, reader_->errstr))));
    }
  }
}

base::Result<std::vector<Reply>> Conn::RoundTrip(const base::Context& ctx, const std::vector<Command>& commands) {
  if (broken_) return base::Fail(base::Error("redis: connection is broken"));
  // Nothing has been sent yet, so this failure does not mark the connection broken.
  if (ctx.Done()) return base::Fail(*ctx.Err());
  std::optional<base::Result<std::vector<Reply>>> result;
  {
    auto reg = ctx.OnDone([fd = wake_.Get()] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
    result = RoundTripLocked(ctx, commands);
  }
  // The registration is gone, so no wake-up can come after this drain.
  DrainWake();
  return std::move(*result);
}

// Takes no lock itself; it relies on the caller's registration to wake its waits. An error reply
// is stored like any other, so the replies after it are still read. Stopping early would leave
// them for the next request.
base::Result<std::vector<Reply>> Conn::RoundTripLocked(const base::Context& ctx,
                                                       const std::vector<Command>& commands) {
  if (auto w = WriteAll(ctx, Encode(commands)); !w) return base::Fail(w.error());
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    auto reply = ReadReply(ctx);
    if (!reply) return base::Fail(reply.error());
    replies.push_back(std::move(*reply));
  }
  return replies;
}

}  // namespace pillar::redis::internal
