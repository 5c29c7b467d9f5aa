/*
 * Runs an HTTP/1.x server over plain or TLS sockets, with one thread for each connection. `Serve`
 * accepts sockets and starts `ServeConn`, which repeats `ServeOne`: parse a head with Beast, run
 * the handler, complete the answer and say whether the connection may go on. Socket reads and
 * writes pass through `ConnStream`, which waits in `poll` under a deadline. `mu` guards the
 * connection table and the shutdown flag, through which `Shutdown` and `Close` reach running
 * connections. A connection removes itself from the table before it closes its descriptor, and the
 * destructor waits until the table is empty.
 */
#include "agent-server/internal/tool/httpz/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/core.h>

#include "agent-server/internal/tool/tlstool/tlstool.h"
#include "base/mutex.h"

namespace agent_server::tool::httpz {

// What `Serve` returns after `Shutdown` or `Close`; `RunServer` compares against it to tell a
// wanted stop from a failure.
const base::Error kErrServerClosed("http: Server closed");

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// Body bytes a handler may leave unread and still have the connection kept alive (they are read and
// dropped after it returns).
constexpr size_t kMaxPostHandlerReadBytes = 256 << 10;
// Body bytes held back before the head is sent, so that a short answer gets a Content-Length.
constexpr size_t kBufferBeforeChunking = 2048;
// How long a closing connection keeps reading what the client still sends, so that the kernel does not
// answer unread input with a reset that could destroy the answer before the client has read it.
constexpr std::chrono::milliseconds kLingerTime{500};

// The first letter is lowered because the text follows an operation name, as in "accept: bad file
// descriptor".
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error SysError(std::string_view op, int err) { return base::Error(fmt::format("{}: {}", op, ErrnoText(err))); }

// A zero or negative duration means no deadline at all, which `ConnStream::Wait` turns into an
// endless `poll`.
std::optional<SteadyClock::time_point> DeadlineAfter(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
}

// A connected socket, optionally with TLS, read and written with deadlines. Satisfies Beast's synchronous
// stream requirements. Reads and writes may run on two tasks at once (a handler that streams both ways);
// the TLS object is used under `ssl_mu_` because it is not safe for concurrent use, and the lock is never
// held while waiting for the socket.
class ConnStream {
 public:
  // Borrows both handles: `ServeConn` frees the TLS object and closes the descriptor after its
  // last use of the stream. A null `ssl` means plain TCP or a Unix socket.
  ConnStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  void SetReadDeadline(std::optional<SteadyClock::time_point> d) { read_deadline_ = d; }
  void SetWriteDeadline(std::optional<SteadyClock::time_point> d) { write_deadline_ = d; }
  // Counts bytes that OpenSSL has already decrypted and keeps in memory. `poll` knows nothing of
  // them, so waiting for the socket could miss a request that is already here.
  bool HasPendingTls() {
    if (ssl_ == nullptr) return false;
    base::MutexLock lock(&ssl_mu_);
    return SSL_pending(ssl_) > 0;
  }

  // Waits until the socket is readable; false when `deadline` passed first.
  bool WaitReadable(std::optional<SteadyClock::time_point> deadline) {
    ErrorCode ec;
    return Wait(POLLIN, deadline, ec);
  }

  // The socket does not block, so `SSL_accept` is repeated, with a wait in the direction it asks
  // for, until it succeeds or fails. Both directions count against the read deadline. An empty
  // code means success.
  ErrorCode Handshake() {
    while (true) {
      int rc;
      int err;
      {
        base::MutexLock lock(&ssl_mu_);
        // `SSL_get_error` also looks at the thread's error queue, so an entry left by an earlier
        // call would spoil its verdict. The queue is therefore emptied before each TLS operation
        // and again after it.
        ERR_clear_error();
        rc = SSL_accept(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        ERR_clear_error();
      }
      if (rc == 1) return {};
      ErrorCode ec;
      if (err == SSL_ERROR_WANT_READ) {
        if (!Wait(POLLIN, read_deadline_, ec)) return ec;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        if (!Wait(POLLOUT, read_deadline_, ec)) return ec;
      } else {
        return net::error::connection_aborted;
      }
    }
  }

  // Beast's SyncReadStream.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, ErrorCode& ec) {
    // Fills only the first buffer that has room; a short read is allowed and Beast asks again for
    // more. With no room at all it returns 0 without touching the socket.
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() > 0) return ReadSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    ErrorCode ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Beast's SyncWriteStream.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, ErrorCode& ec) {
    // Gathers at most 16 pieces for one system call. Pieces beyond that are not lost: the returned
    // count tells Beast how far it got, and it calls again with the rest.
    std::array<iovec, 16> iov;
    size_t count = 0;
    size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
      total += b.size();
    }
    ec = {};
    if (total == 0) return 0;
    return WriteSome(iov.data(), count, ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    ErrorCode ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  int fd() const { return fd_; }
  bool read_timed_out() const { return read_timed_out_.load(); }
  bool write_timed_out() const { return write_timed_out_.load(); }

  // Sends the TLS close alert when it can go out at once; never waits.
  void TlsShutdown() {
    if (ssl_ == nullptr) return;
    base::MutexLock lock(&ssl_mu_);
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

 private:
  // Waits for `events`; false with `ec` set when the deadline passed.
  bool Wait(short events, std::optional<SteadyClock::time_point> deadline, ErrorCode& ec) {
    // A signal or an expired `poll` goes round once more, so the time left is worked out afresh
    // and a time-out is reported in one place only.
    while (true) {
      int timeout = -1;
      if (deadline) {
        // Rounded up: with 0.3 ms left, rounding down would give 0 and report a time-out before
        // the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
        if (left.count() <= 0) {
          ec = net::error::timed_out;
          ((events & POLLIN) ? read_timed_out_ : write_timed_out_).store(true);
          return false;
        }
        // The cap keeps the value within an `int`; a longer wait simply takes another round.
        timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      pollfd p{fd_, events, 0};
      const int rc = ::poll(&p, 1, timeout);
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) {
        ec = ErrorCode(errno, boost::system::system_category());
        return false;
      }
    }
  }

  // Tries to read first and waits only when nothing is there. A deadline that has already passed
  // therefore still yields bytes that have arrived, which `DiscardAvailable` depends on.
  size_t ReadSome(void* data, size_t size, ErrorCode& ec) {
    ec = {};
    while (true) {
      short wait_for = POLLIN;
      if (ssl_ != nullptr) {
        int rc;
        int err;
        {
          base::MutexLock lock(&ssl_mu_);
          ERR_clear_error();
          rc = SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
          err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
          ERR_clear_error();
        }
        if (rc > 0) return static_cast<size_t>(rc);
        // The peer sent its TLS close alert, which is the orderly end of the stream.
        if (err == SSL_ERROR_ZERO_RETURN) {
          ec = net::error::eof;
          return 0;
        }
        // TLS may have to send protocol data before it can go on reading, so the wait follows what
        // OpenSSL asks for and not the direction of the call.
        if (err == SSL_ERROR_WANT_WRITE) {
          wait_for = POLLOUT;
        } else if (err != SSL_ERROR_WANT_READ) {
          ec = err == SSL_ERROR_SYSCALL && errno == 0 ? ErrorCode(net::error::eof)
                                                      : ErrorCode(net::error::connection_reset);
          return 0;
        }
      } else {
        const ssize_t rc = ::recv(fd_, data, size, 0);
        if (rc > 0) return static_cast<size_t>(rc);
        if (rc == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = ErrorCode(errno, boost::system::system_category());
          return 0;
        }
      }
      if (!Wait(wait_for, read_deadline_, ec)) return 0;
    }
  }

  size_t WriteSome(iovec* iov, size_t count, ErrorCode& ec) {
    while (true) {
      short wait_for = POLLOUT;
      if (ssl_ != nullptr) {
        // One TLS record per call: gather small pieces (a chunk's size line, its data and the line end).
        const void* data = iov[0].iov_base;
        size_t size = iov[0].iov_len;
        // A 10-byte chunk has the pieces "a\r\n", the data and "\r\n", which go out as one write
        // of 15 bytes. Gathering stops once 16 KiB are reached. `clear` keeps the capacity, so a
        // retry after a wait offers the same bytes at the same address, as `SSL_write` demands by
        // default.
        if (count > 1) {
          scratch_.clear();
          for (size_t i = 0; i < count && scratch_.size() < (16 << 10); ++i) {
            const char* p = static_cast<const char*>(iov[i].iov_base);
            scratch_.insert(scratch_.end(), p, p + iov[i].iov_len);
          }
          data = scratch_.data();
          size = scratch_.size();
        }
        int rc;
        int err;
        {
          base::MutexLock lock(&ssl_mu_);
          ERR_clear_error();
          rc = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
          err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
          ERR_clear_error();
        }
        if (rc > 0) return static_cast<size_t>(rc);
        if (err == SSL_ERROR_WANT_READ) {
          wait_for = POLLIN;
        } else if (err != SSL_ERROR_WANT_WRITE) {
          ec = net::error::broken_pipe;
          return 0;
        }
      } else {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        // `MSG_NOSIGNAL` makes a write to a closed peer fail with `EPIPE` instead of raising
        // `SIGPIPE`.
        const ssize_t rc = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (rc >= 0) return static_cast<size_t>(rc);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = ErrorCode(errno, boost::system::system_category());
          return 0;
        }
      }
      if (!Wait(wait_for, write_deadline_, ec)) return 0;
    }
  }

  const int fd_;
  SSL* const ssl_;
  base::Mutex ssl_mu_;
  std::vector<char> scratch_;
  // Deadlines are set by the connection's task between requests, while no other task uses the stream.
  std::optional<SteadyClock::time_point> read_deadline_;
  std::optional<SteadyClock::time_point> write_deadline_;
  std::atomic<bool> read_timed_out_{false};
  std::atomic<bool> write_timed_out_{false};
};

// A connection that ends in the middle of a message gives `partial_message`, so a body cut short
// and a plain end of stream read the same to the handler.
base::Error IoError(std::string_view op, const ErrorCode& ec) {
  if (ec == net::error::timed_out) return base::Error(fmt::format("{}: i/o timeout", op));
  if (ec == net::error::eof || ec == http::error::partial_message) return base::Error("unexpected EOF");
  return base::Error(fmt::format("{}: {}", op, ec.message()));
}

std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // `gmtime_r` fills a local `tm`; plain `gmtime` shares one buffer between threads, and
  // connections answer in parallel.
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A content type for a body whose handler named none, from its first bytes.
std::string SniffContentType(std::string_view data) {
  // Only the first 512 bytes count. Leading blanks are skipped for the markup test alone, so "\n
  // <html>" is still taken for HTML.
  data = data.substr(0, 512);
  std::string_view rest = data;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                           rest.front() == '\r' || rest.front() == '\f')) {
    rest.remove_prefix(1);
  }
  auto starts_with_ci = [&](std::string_view sig) {
    if (rest.size() < sig.size()) return false;
    for (size_t i = 0; i < sig.size(); ++i) {
      // Only the body's letters are raised to upper case, so the signatures themselves must be
      // written in capitals.
      if (std::toupper(static_cast<unsigned char>(rest[i])) != sig[i]) return false;
    }
    return true;
  };
  for (std::string_view sig : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT", "<TITLE", "<!--"}) {
    if (starts_with_ci(sig)) return "text/html; charset=utf-8";
  }
  if (starts_with_ci("<?XML")) return "text/xml; charset=utf-8";
  for (unsigned char c : data) {
    // One control byte that text does not use marks the data as binary. Tab, line feed, form feed,
    // carriage return and escape (0x1B) are let through.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// HTTP gives 1xx, 204 and 304 answers no body. `BodyAllowed` adds the case of HEAD, which depends
// on the method and not on the status.
bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// A blank or colon inside a name would make the client split the line in the wrong place. `Commit`
// leaves out a field that fails here and still sends the others.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return CanonicalHeaderKey(name).size() == name.size() &&
         std::none_of(name.begin(), name.end(), [](char c) { return c == ' ' || c == ':' || c < 0x21; });
}

// Header values travel on one line: line breaks become blanks.
std::string CleanHeaderValue(std::string_view v) {
  std::string out(v);
  // "a\r\nB: c" becomes "a  B: c", so a value cannot begin a header line of its own.
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  const size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return out.substr(b, out.find_last_not_of(" \t") - b + 1);
}

// Looks through all values of the field and each comma-separated token in them, ignoring case:
// "keep-alive, Close" contains "close".
bool HasToken(const Header& h, std::string_view name, std::string_view token) {
  const auto* values = h.Values(name);
  if (values == nullptr) return false;
  for (const std::string& v : *values) {
    for (auto token_range : http::token_list(v)) {
      if (beast::iequals(token_range, beast::string_view(token.data(), token.size()))) return true;
    }
  }
  return false;
}

class RequestImpl;

}  // namespace

// State shared by the accepting loops, the connection threads, `Shutdown` and `Close`. It lives as
// long as the `Server`, whose destructor waits for the threads that use it.
struct Server::Impl {
  // One connection's record, read and changed under `mu`. `idle` starts out true, so a client that
  // has connected but sent nothing yet is cut off by `Shutdown` like one between two requests.
  // `closing` says that the socket has already been shut down from outside, and `cancel_request`
  // is set only while a request is being served.
  struct Conn {
    int fd = -1;
    bool idle = true;
    bool closing = false;
    base::CancelFunc cancel_request;
    std::jthread thread;
  };

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // The counter is never read back, so `wake_fd` stays readable after the first write and wakes
  // every `Serve` loop, including one that reaches `poll` later. That fits because `shutting_down`
  // is never reset.
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  base::Result<void> PrepareTls() ABSL_LOCKS_EXCLUDED(mu);
  void ServeConn(uint64_t id, int fd, std::string remote_addr);
  bool ServeOne(ConnStream& stream, beast::flat_buffer& buffer, uint64_t id, const std::string& remote_addr,
                bool& unread_input);
  void Forget(uint64_t id);

  const Handler handler;
  const ServerOptions options;
  int wake_fd = -1;

  base::Mutex mu;
  // Signalled when a connection leaves the table, when a `Serve` call ends and when the context
  // given to `Shutdown` ends; waiters test their condition again.
  base::CondVar changed;
  bool shutting_down ABSL_GUARDED_BY(mu) = false;
  // `Serve` calls in progress. The destructor waits for zero, since such a call still uses this
  // object.
  int serving ABSL_GUARDED_BY(mu) = 0;
  // Connections are named by a running number because the kernel reuses descriptor numbers.
  uint64_t next_id ABSL_GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::unique_ptr<Conn>> conns ABSL_GUARDED_BY(mu);
  // Tasks of connections that have ended, joined by the accepting loop or the destructor.
  std::vector<std::jthread> finished ABSL_GUARDED_BY(mu);
  std::optional<tlstool::SslCtx> ssl_ctx ABSL_GUARDED_BY(mu);
};

namespace {

// Reads the body from the connection only when the handler asks for it. The stream, buffer and
// parser belong to `ServeConn` and `ServeOne`, so the object must not outlive the `ServeOne` call
// that made it.
class RequestImpl final : public Request {
 public:
  RequestImpl(ConnStream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  base::Result<size_t> ReadBody(std::span<char> buf) override {
    // A failure is final: the parser is not used again, and later calls repeat the first error.
    if (body_error_) return base::Fail(*body_error_);
    // 0 stands for the end of the body, or for a buffer without room.
    if (parser_.is_done() || buf.empty()) return 0;
    // The go-ahead is sent on the first read and not earlier, so a handler that refuses a request
    // without reading it never invites the client to send the body.
    if (expect_continue && !continue_sent_) {
      continue_sent_ = true;
      ErrorCode ec;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::write(stream_, net::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return base::Fail(*(body_error_ = IoError("write", ec)));
    }
    while (true) {
      // The parser writes into this buffer and lowers `size` to the room that is left: 4096
      // offered and 4000 left means that 96 bytes arrived.
      parser_.get().body().data = buf.data();
      parser_.get().body().size = buf.size();
      ErrorCode ec;
      http::read_some(stream_, buffer_, parser_, ec);
      // `need_buffer` only says that the caller's buffer is full, which is the normal way for a
      // read to end.
      if (ec == http::error::need_buffer) ec = {};
      const size_t n = buf.size() - parser_.get().body().size;
      body_read_ += n;
      if (ec) {
        body_error_ = IoError("read", ec);
        // Bytes that came along with the error are handed over first; the next call then reports
        // the stored error.
        if (n > 0) return n;
        return base::Fail(*body_error_);
      }
      // A step may consume nothing but chunk framing and yield no data. Returning 0 then would
      // look like the end of the body, so the loop goes on.
      if (n > 0 || parser_.is_done()) return n;
    }
  }

  bool BodyDone() const { return parser_.is_done(); }
  bool BodyFailed() const { return body_error_.has_value(); }
  bool ContinueSent() const { return continue_sent_; }
  uint64_t BodyRead() const { return body_read_; }

  // Reads and drops what is left of the body and has already arrived, up to `limit` bytes; whether the
  // body ended.
  bool DiscardAvailable(size_t limit) {
    // With the deadline at the present moment, data that has arrived is still read, and the first
    // read that would have to wait fails as a time-out. That failure stays in `body_error_`.
    stream_.SetReadDeadline(SteadyClock::now());
    return Discard(limit);
  }

  // Reads and drops what is left of the body, up to `limit` bytes; whether the body ended.
  bool Discard(size_t limit) {
    std::array<char, 16 << 10> scratch;
    size_t dropped = 0;
    // The limit is tested between reads of up to 16 KiB, so slightly more than `limit` may be
    // dropped.
    while (!BodyDone() && dropped <= limit) {
      auto n = ReadBody(scratch);
      if (!n) return false;
      dropped += *n;
    }
    return BodyDone();
  }

  // Set by `ServeOne` when the client holds its body back until it is told to continue.
  bool expect_continue = false;

 private:
  ConnStream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  std::optional<base::Error> body_error_;
  bool continue_sent_ = false;
  uint64_t body_read_ = 0;
};

// Builds one answer in stages: `WriteHeader` fixes the status and headers, `Commit` sends the
// head, then body pieces follow and `SendEnd` closes the body. `Commit` is put off for as long as
// the body is small, because the head must say how the body's length is marked. A write error is
// kept in `error_` and ends all further output.
class ResponseWriterImpl final : public ResponseWriter {
 public:
  ResponseWriterImpl(ConnStream& stream, RequestImpl& req, int fd, unsigned version, bool close_after)
      : stream_(stream), req_(req), fd_(fd), version_(version), close_after_(close_after) {}

  httpz::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    // The first call decides and later ones are ignored. A status that is not a three-digit number
    // from 100 up goes out as 500.
    status_ = status >= 100 && status <= 999 ? status : 500;
    // What the handler sets after this point is not sent.
    sent_header_ = header_;
  }

  bool HeaderWritten() const override { return status_ != 0; }

  base::Result<void> Write(std::string_view data) override {
    if (error_) return base::Fail(*error_);
    if (status_ == 0) WriteHeader(200);
    // This refusal is not stored in `error_`, so `Finish` can still send the head for a HEAD
    // request whose handler wrote a body.
    if (!BodyAllowed()) return base::Fail("http: request method or response status code does not allow body");
    if (data.empty()) return base::Ok();
    if (!committed_) {
      // Writes of 1500 and 500 bytes are both held, as 2000 fits in 2048. Another 100 would make
      // 2100, so the head is sent without a known total, then the 2000 held bytes, then the 100.
      if (held_.size() + data.size() <= kBufferBeforeChunking) {
        held_.append(data);
        return base::Ok();
      }
      if (auto r = Commit(/*final=*/false); !r) return r;
      if (auto r = SendHeld(); !r) return r;
    }
    return SendBody(data);
  }

  // The head goes out before the total is known, so even a short answer is sent without a computed
  // Content-Length once it has been flushed.
  base::Result<void> Flush() override {
    if (error_) return base::Fail(*error_);
    if (status_ == 0) WriteHeader(200);
    if (!committed_) {
      if (auto r = Commit(/*final=*/false); !r) return r;
    }
    return SendHeld();
  }

  // Cuts the socket in both directions, which also ends a read or write in progress, but does not
  // close it: the descriptor still belongs to `ServeConn`.
  void Abort() override {
    if (aborted_) return;
    aborted_ = true;
    error_ = base::Error("http: response aborted");
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Completes the answer after the handler returned; whether the connection may serve another request.
  bool Finish() {
    // The client has an incomplete answer or a dead socket, so nothing more is sent and the
    // connection ends.
    if (aborted_ || error_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!committed_) {
      // What the client already sent of an unread body is dropped, without waiting for more: a client that
      // is still streaming its body gets its answer now, not after the body. Only a body read to its end
      // lets the connection serve another request.
      if (!req_.BodyDone() && !req_.BodyFailed()) {
        // A client still waiting for the go-ahead may send its body or leave it out. What follows
        // on the connection could then be either a body or a new request, so it is not used again.
        if (req_.expect_continue && !req_.ContinueSent()) {
          close_after_ = true;
        } else if (!req_.DiscardAvailable(kMaxPostHandlerReadBytes)) {
          close_after_ = true;
        }
      }
      if (!Commit(/*final=*/true)) return false;
      if (!SendHeld()) return false;
    }
    if (!SendEnd()) return false;
    // With 10 bytes declared and 7 written, the client would take the next answer's first 3 bytes
    // for the missing ones; closing prevents that.
    if (declared_length_ >= 0 && written_ != declared_length_) return false;
    return !close_after_;
  }

 private:
  bool BodyAllowed() const { return req_.method != "HEAD" && BodyAllowedForStatus(status_); }

  // Settles the framing and sends the head, once per answer. `final` says that the handler has
  // returned, so that `held_` is the whole body and its size can be declared.
  base::Result<void> Commit(bool final) {
    committed_ = true;
    res_.version(version_);
    res_.result(static_cast<unsigned>(status_));
    // The writer chooses the framing itself, and a value set by the handler could contradict what
    // is sent.
    sent_header_.Del("Transfer-Encoding");
    if (const auto* cl = sent_header_.Values("Content-Length"); cl != nullptr) {
      int64_t n = -1;
      const std::string& v = cl->empty() ? std::string() : cl->front();
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // Only a single value that is a whole number and not negative is kept. "12x" stops at the
      // "x", "-1" is below zero, and two values may disagree; each of these is dropped and the
      // length is settled below.
      if (ec != std::errc() || p != v.data() + v.size() || n < 0 || cl->size() != 1) {
        sent_header_.Del("Content-Length");
      } else {
        declared_length_ = n;
      }
    }
    if (!sent_header_.Has("Date")) sent_header_.Set("Date", HttpDate());
    const bool body_allowed = BodyAllowed();
    if (body_allowed && !sent_header_.Has("Content-Type") && !held_.empty()) {
      sent_header_.Set("Content-Type", SniffContentType(held_));
    }
    if (HasToken(sent_header_, "Connection", "close")) close_after_ = true;
    if (!body_allowed) {
      if (req_.method == "HEAD" || status_ == 304) {
        // The head describes the body a GET would have had; nothing follows it.
      } else {
        sent_header_.Del("Content-Length");
      }
      // No body bytes will follow, so this turns off the length checks in `SendBody` and `Finish`.
      declared_length_ = -1;
    } else if (declared_length_ < 0) {
      // Without a declared length the end of the body must be marked in some other way: by the
      // held size when all is known, by chunks for HTTP/1.1, or by closing the connection for
      // HTTP/1.0, which has no chunks.
      if (final) {
        declared_length_ = static_cast<int64_t>(held_.size());
        sent_header_.Set("Content-Length", std::to_string(held_.size()));
      } else if (version_ >= 11) {
        chunked_ = true;
      } else {
        close_after_ = true;
      }
    }
    for (const auto& [name, values] : sent_header_.Raw()) {
      if (!ValidHeaderName(name)) continue;
      // `keep_alive` below writes this field from `close_after_`, which has already taken in a
      // "close" set by the handler.
      if (beast::iequals(beast::string_view(name.data(), name.size()), "Connection")) continue;
      for (const std::string& v : values) res_.insert(name, CleanHeaderValue(v));
    }
    res_.keep_alive(!close_after_);
    if (chunked_) res_.chunked(true);
    // The serializer keeps a reference to `res_` and remembers how far it has got, so it is made
    // once, after the last field is set, and serves every later body write.
    serializer_.emplace(res_);
    ErrorCode ec;
    http::write_header(stream_, *serializer_, ec);
    if (ec) return Failed(ec);
    return base::Ok();
  }

  base::Result<void> SendHeld() {
    if (held_.empty()) return base::Ok();
    // Taken out before sending, so that the bytes cannot go out twice whatever the result.
    std::string held = std::move(held_);
    held_.clear();
    return SendBody(held);
  }

  base::Result<void> SendBody(std::string_view data) {
    // The whole piece is refused, not cut: with 10 declared and 8 written, 5 more would make 13,
    // so none of them are sent. `Finish` then finds 8 instead of 10 and ends the connection.
    if (declared_length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_length_) {
      return base::Fail("http: wrote more than the declared Content-Length");
    }
    res_.body().data = const_cast<char*>(data.data());
    res_.body().size = data.size();
    // `more` tells the serializer that the body goes on. It answers with `need_buffer` once this
    // piece is out, which is not an error here.
    res_.body().more = true;
    ErrorCode ec;
    http::write(stream_, *serializer_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return Failed(ec);
    written_ += static_cast<int64_t>(data.size());
    return base::Ok();
  }

  // An empty piece with `more` off ends the body. For a chunked answer this sends the closing
  // zero-size chunk, without which the client would keep waiting.
  base::Result<void> SendEnd() {
    res_.body().data = nullptr;
    res_.body().size = 0;
    res_.body().more = false;
    ErrorCode ec;
    http::write(stream_, *serializer_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return Failed(ec);
    return base::Ok();
  }

  base::Result<void> Failed(const ErrorCode& ec) {
    error_ = IoError("write", ec);
    return base::Fail(*error_);
  }

  ConnStream& stream_;
  RequestImpl& req_;
  const int fd_;
  const unsigned version_;
  httpz::Header header_;
  httpz::Header sent_header_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_after_;
  bool aborted_ = false;
  std::optional<base::Error> error_;
  std::string held_;
  // -1 means that no length is declared and nothing is checked; `written_` counts the body bytes
  // handed to the socket against it.
  int64_t declared_length_ = -1;
  int64_t written_ = 0;
  // Declared before the serializer that refers to it, so it is destroyed after it.
  http::response<http::buffer_body> res_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
};

// Watches a connection for the peer closing its side while a handler runs, and ends the request's context
// when it does. One task per watch; the destructor stops and joins it.
class PeerCloseWatch {
 public:
  PeerCloseWatch(int fd, base::CancelFunc cancel)
      : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        task_([this, fd, cancel = std::move(cancel)] {
          // Input is not asked for, so a further request sent early by the client does not wake
          // the watch; only the peer's close, an error or the destructor does.
          pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake_fd_, POLLIN, 0}};
          while (true) {
            const int rc = ::poll(fds, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || (fds[1].revents & POLLIN) != 0) return;
            if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
              cancel();
              return;
            }
          }
        }) {}
  ~PeerCloseWatch() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    // The task polls `wake_fd_`, so it must have ended before the descriptor is closed.
    task_.join();
    ::close(wake_fd_);
  }
  PeerCloseWatch(const PeerCloseWatch&) = delete;
  PeerCloseWatch& operator=(const PeerCloseWatch&) = delete;

 private:
  // Must stay above `task_`: members are set up in this order, and the task uses the descriptor as
  // soon as it starts.
  const int wake_fd_;
  std::jthread task_;
};

// A failed write is ignored because the callers give up the connection right after it.
void WriteRaw(ConnStream& stream, std::string_view text) {
  ErrorCode ec;
  net::write(stream, net::buffer(text.data(), text.size()), ec);
}

// Reads and drops input until the client closes, for at most `kLingerTime`.
void Linger(ConnStream& stream) {
  // The end is fixed once and not renewed by each read, so a client that keeps trickling data
  // cannot hold the thread longer. The byte limit stops a fast sender sooner.
  const auto until = SteadyClock::now() + kLingerTime;
  stream.SetReadDeadline(until);
  std::array<char, 4096> scratch;
  size_t total = 0;
  while (total < kMaxPostHandlerReadBytes) {
    ErrorCode ec;
    const size_t n = stream.read_some(net::buffer(scratch), ec);
    if (ec) return;
    total += n;
  }
}

// The brackets around an IPv6 address keep its colons apart from the one before the port. Other
// families, such as Unix sockets, give an empty string.
std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return {};
}

}  // namespace

// Each `Serve` call comes through here, and the first success makes the context that all
// connections share. After a failure `ssl_ctx` stays empty, so a later `Serve` tries again.
base::Result<void> Server::Impl::PrepareTls() {
  if (!options.tls) return base::Ok();
  base::MutexLock lock(&mu);
  if (ssl_ctx) return base::Ok();
  auto ctx = options.tls->NewServerContext();
  if (!ctx) return base::Fail(ctx.error());
  ssl_ctx = std::move(*ctx);
  return base::Ok();
}

// Called by the connection's own thread, which cannot join itself. Its handle therefore moves to
// `finished` before the record is destroyed, and another thread joins it. That join also covers
// the steps the thread still takes after this call.
void Server::Impl::Forget(uint64_t id) {
  base::MutexLock lock(&mu);
  auto node = conns.extract(id);
  if (!node.empty()) finished.push_back(std::move(node.mapped()->thread));
  changed.SignalAll();
}

// The life of one connection on its own thread: TLS handshake, requests in turn, then an orderly
// close where that is still possible.
void Server::Impl::ServeConn(uint64_t id, int fd, std::string remote_addr) {
  // Writes to a socket the peer has closed must fail, not kill the process; TLS writes go through
  // write(2), which has no flag for that.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  SSL* ssl = nullptr;
  {
    base::MutexLock lock(&mu);
    if (ssl_ctx) ssl = SSL_new(ssl_ctx->get());
  }
  if (ssl != nullptr) SSL_set_fd(ssl, fd);
  ConnStream stream(fd, ssl);
  bool unread_input = false;
  bool graceful = true;
  if (ssl != nullptr) {
    // The handshake has no time-out option of its own and uses the read time-out for both
    // directions.
    stream.SetReadDeadline(DeadlineAfter(options.read_timeout));
    stream.SetWriteDeadline(DeadlineAfter(options.read_timeout));
    graceful = !stream.Handshake();
  }
  if (graceful) {
    // Kept across requests, because a read may run past the end of one request and already hold
    // the start of the next.
    beast::flat_buffer buffer;
    while (true) {
      // With bytes of the next request in either buffer, the socket may never become readable
      // again, so the wait is skipped.
      if (buffer.size() == 0 && !stream.HasPendingTls()) {
        {
          base::MutexLock lock(&mu);
          auto& conn = *conns.at(id);
          // Tested under the same lock that sets `idle`. `Shutdown` raises its flag and looks for
          // idle connections under that lock too, so either this thread sees the flag or
          // `Shutdown` sees it idle; neither can miss the other.
          if (conn.closing || shutting_down) break;
          conn.idle = true;
        }
        // Without an idle time-out the read time-out applies; with neither, the wait has no end.
        const auto idle = options.idle_timeout > std::chrono::nanoseconds::zero() ? options.idle_timeout
                                                                                   : options.read_timeout;
        if (!stream.WaitReadable(DeadlineAfter(idle))) break;
      }
      {
        base::MutexLock lock(&mu);
        auto& conn = *conns.at(id);
        // Shutting down the socket also makes it readable, so the end of the wait does not prove
        // that a request has come.
        if (conn.closing) break;
        conn.idle = false;
      }
      if (!ServeOne(stream, buffer, id, remote_addr, unread_input)) break;
      base::MutexLock lock(&mu);
      if (shutting_down) break;
    }
  }
  {
    base::MutexLock lock(&mu);
    // After `Close`, or after `Shutdown` has cut an idle connection, the socket is already down in
    // both directions and a polite farewell is pointless.
    graceful = graceful && !conns.at(id)->closing;
  }
  if (graceful) {
    // The alert comes before the write side is shut, since it could not be sent afterwards.
    stream.TlsShutdown();
    ::shutdown(fd, SHUT_WR);
    if (unread_input) Linger(stream);
  }
  // Forgotten before the socket is closed: `Close` must never reach a descriptor number that is reused.
  Forget(id);
  if (ssl != nullptr) SSL_free(ssl);
  ::close(fd);
}

// Serves one request and returns whether the connection may carry another. `unread_input` is set
// when the client may still be sending, which makes `ServeConn` linger before it closes.
bool Server::Impl::ServeOne(ConnStream& stream, beast::flat_buffer& buffer, uint64_t id,
                            const std::string& remote_addr, bool& unread_input) {
  stream.SetReadDeadline(DeadlineAfter(options.read_timeout));
  // This limit covers the short error answers sent before the handler runs; the handler's own
  // output gets a fresh one from `write_timeout` further down.
  stream.SetWriteDeadline(DeadlineAfter(options.read_timeout > std::chrono::nanoseconds::zero()
                                            ? options.read_timeout
                                            : options.write_timeout));
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
  // No limit; not `boost::none`, which this Boost version compares as smaller than any length.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  ErrorCode ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec) {
    if (ec == http::error::header_limit) {
      WriteRaw(stream,
               "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Connection: close\r\n\r\n431 Request Header Fields Too Large");
      unread_input = true;
    } else if (ec != net::error::eof && ec != http::error::end_of_stream && ec != net::error::timed_out &&
               ec != http::error::partial_message && ec.category() != boost::system::system_category()) {
      WriteRaw(stream,
               "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
               "400 Bad Request");
      unread_input = true;
    }
    return false;
  }
  auto& head = parser.get();
  const unsigned version = head.version();
  // Beast gives the version as ten times the major number plus the minor one, so HTTP/1.1 is 11.
  if (version != 10 && version != 11) {
    WriteRaw(stream,
             "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Connection: close\r\n\r\n505 HTTP Version Not Supported");
    unread_input = true;
    return false;
  }

  RequestImpl req(stream, buffer, parser);
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : head) {
    req.header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  // The host has a field of its own, so handlers do not find it among the headers.
  req.host = req.header.Get("Host");
  req.header.Del("Host");
  if (auto len = parser.content_length()) req.content_length = static_cast<int64_t>(*len);
  // A request with neither a length nor chunks has no body. A chunked one keeps the field's
  // initial value, as its size is not known yet.
  if (!parser.chunked() && !parser.content_length()) req.content_length = 0;
  req.remote_addr = remote_addr;

  const std::string expect = req.header.Get("Expect");
  if (!expect.empty()) {
    if (beast::iequals(beast::string_view(expect), "100-continue") && version >= 11) {
      // With no body to come there is nothing to wait for, and no go-ahead will be sent.
      req.expect_continue = !parser.is_done();
    } else {
      WriteRaw(stream, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      unread_input = true;
      return false;
    }
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  req.context = ctx;
  bool shutting;
  {
    base::MutexLock lock(&mu);
    auto& conn = *conns.at(id);
    conn.cancel_request = cancel;
    // `Close` may have run before the cancel function was stored and so could not call this one;
    // its mark in `closing` makes up for that.
    if (conn.closing) cancel();
    shutting = shutting_down;
  }
  stream.SetWriteDeadline(DeadlineAfter(options.write_timeout));

  // The connection ends after this answer if the client's version and `Connection` header call for
  // it, or if the server is shutting down.
  ResponseWriterImpl w(stream, req, stream.fd(), version, !head.keep_alive() || shutting);
  {
    // Once the request has been read whole, the client closing its side means it went away: the
    // request's context ends, so that a handler waiting on something else (a long answer) stops.
    std::optional<PeerCloseWatch> watch;
    if (parser.is_done()) watch.emplace(stream.fd(), cancel);
    handler(w, req);
  }
  // The request is over for anything the handler started that still follows its context.
  cancel();
  const bool keep = w.Finish();
  {
    base::MutexLock lock(&mu);
    // From here on `Close` has no request of this connection left to cancel.
    conns.at(id)->cancel_request = base::CancelFunc();
  }
  if (!req.BodyDone()) unread_input = true;
  stream.SetReadDeadline(std::nullopt);
  stream.SetWriteDeadline(std::nullopt);
  // Unread body bytes would be parsed as the next request's head, so the connection goes on only
  // after a body read to its end.
  return keep && req.BodyDone() && !req.BodyFailed();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

// Returns only when no thread uses `impl_` any more: `Close` cuts the sockets and ends the
// contexts, the wait lets connections and `Serve` calls leave, and the threads are joined as
// `finished` goes out of scope, after the lock is released. A handler that ignores its context
// holds this up.
Server::~Server() {
  Close();
  std::vector<std::jthread> finished;
  {
    base::MutexLock lock(&impl_->mu);
    impl_->changed.Wait(lock, [&] { return impl_->conns.empty() && impl_->serving == 0; });
    finished.swap(impl_->finished);
  }
}

// Accepts connections until the server is shut down or accepting fails for good. Every return is
// an error, with `kErrServerClosed` for the wanted stop. Several calls may run at once, each with
// its own listener.
base::Result<void> Server::Serve(Listener& listener) {
  {
    base::MutexLock lock(&impl_->mu);
    if (impl_->shutting_down) return base::Fail(kErrServerClosed);
    ++impl_->serving;
  }
  // Must be the last use of `impl_` on every way out, because the destructor may go on as soon as
  // the count is zero.
  auto done = [this] {
    base::MutexLock lock(&impl_->mu);
    --impl_->serving;
    impl_->changed.SignalAll();
  };
  if (auto r = impl_->PrepareTls(); !r) {
    done();
    return r;
  }
  if (listener.Fd() < 0) {
    done();
    return base::Fail(SysError("accept", EBADF));
  }
  std::chrono::milliseconds retry_delay{0};
  while (true) {
    pollfd fds[2] = {{listener.Fd(), POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
    const int timeout = retry_delay.count() > 0 ? static_cast<int>(retry_delay.count()) : -1;
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      const int err = errno;
      done();
      return base::Fail(SysError("poll", err));
    }
    if ((fds[0].revents & POLLNVAL) != 0) {
      done();
      return base::Fail(SysError("accept", EBADF));
    }
    // Declared outside the locked block, so threads that have ended are joined at the end of the
    // round, when `mu` is free again.
    std::vector<std::jthread> finished;
    {
      base::MutexLock lock(&impl_->mu);
      finished.swap(impl_->finished);
      if (impl_->shutting_down) break;
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    // `ConnStream` needs sockets that do not block: its deadlines work only if a call returns
    // `EAGAIN` and leaves the waiting to `poll`.
    const int fd = ::accept4(listener.Fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      // Nothing is wrong with the listener: the connection was gone before it was accepted,
      // another call took it, or a signal came in between.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: try again a little later rather than give up serving.
        retry_delay = std::min(std::max(retry_delay * 2, std::chrono::milliseconds(5)),
                               std::chrono::milliseconds(1000));
        continue;
      }
      done();
      return base::Fail(SysError("accept", err));
    }
    retry_delay = std::chrono::milliseconds(0);
    const bool is_tcp = peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
    if (is_tcp) {
      // Small pieces, such as the chunks of a streamed answer, go out at once instead of waiting
      // for earlier ones to be acknowledged.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    base::MutexLock lock(&impl_->mu);
    // The server may have been shut down since the test above. Its pass over the table would then
    // miss this connection, so it is never entered.
    if (impl_->shutting_down) {
      ::close(fd);
      break;
    }
    const uint64_t id = impl_->next_id++;
    auto conn = std::make_unique<Impl::Conn>();
    conn->fd = fd;
    // The task waits for `mu`, held here, before it looks its record up.
    conn->thread = std::jthread(
        [impl = impl_.get(), id, fd, remote = FormatAddr(peer)] { impl->ServeConn(id, fd, remote); });
    impl_->conns.emplace(id, std::move(conn));
  }
  done();
  return base::Fail(kErrServerClosed);
}

// Stops accepting, cuts idle connections and waits for busy ones to finish their current request.
// If `ctx` ends first its error is returned and those connections run on; `Close` can then end
// them.
base::Result<void> Server::Shutdown(const base::Context& ctx) {
  // A condition variable knows nothing of contexts, so the end of `ctx` has to signal it.
  auto wake = ctx.OnDone([this] {
    base::MutexLock lock(&impl_->mu);
    impl_->changed.SignalAll();
  });
  base::MutexLock lock(&impl_->mu);
  impl_->shutting_down = true;
  impl_->Wake();
  for (auto& [id, conn] : impl_->conns) {
    if (conn->idle && !conn->closing) {
      conn->closing = true;
      ::shutdown(conn->fd, SHUT_RDWR);
    }
  }
  impl_->changed.Wait(lock, [&] { return impl_->conns.empty() || ctx.Done(); });
  // The wait ends with connections left only when `ctx` is done, so its error is set here.
  if (!impl_->conns.empty()) return base::Fail(*ctx.Err());
  return base::Ok();
}

// Does not wait. Shutting the sockets down wakes threads blocked in `poll`, and each then removes
// its own record, which is why the table is left alone here.
void Server::Close() {
  base::MutexLock lock(&impl_->mu);
  impl_->shutting_down = true;
  impl_->Wake();
  for (auto& [id, conn] : impl_->conns) {
    conn->closing = true;
    ::shutdown(conn->fd, SHUT_RDWR);
    conn->cancel_request();
  }
}

base::Result<void> RunServer(const base::Context& ctx, Server& server, Listener& listener,
                             std::chrono::nanoseconds shutdown_timeout) {
  // A derived context lets the watcher be released in both cases: when the caller's context ends
  // and when `Serve` fails by itself.
  auto [serve_ctx, cancel] = base::WithCancel(ctx);
  std::jthread watcher([&server, serve_ctx = serve_ctx, shutdown_timeout] {
    serve_ctx.Wait();
    // A fresh time-out: the caller's context has already ended by now.
    auto [shutdown_ctx, shutdown_cancel] = base::WithTimeout(base::Context::Background(), shutdown_timeout);
    if (!server.Shutdown(shutdown_ctx)) server.Close();
    shutdown_cancel();
  });
  auto served = server.Serve(listener);
  cancel();
  // `Serve` returns as soon as shutdown begins, while answers may still be under way. The join
  // waits until they are done or have been cut off.
  watcher.join();
  if (!served && base::Is(served.error(), kErrServerClosed)) return base::Ok();
  return served;
}

std::string_view Request::RawPath() const {
  std::string_view t = target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    t.remove_prefix(t.find("//") + 2);
    const size_t slash = t.find_first_of("/?");
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return t.substr(0, t.find('?'));
}

std::string_view Request::RawQuery() const {
  std::string_view t = target;
  // The first question mark divides, so in "/a?x=1?y" the query is "x=1?y".
  const size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  // A length set for the intended answer would not fit this text. The headers must be changed
  // before `WriteHeader`, which fixes them; after an earlier `WriteHeader` or `Write` they have no
  // effect.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

}  // namespace agent_server::tool::httpz
