#include "pillar/httpserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <span>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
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

#include "base/file.h"
#include "base/memory_headroom.h"
#include "base/mutex.h"
#include "base/probe.h"
#include "base/thread_name.h"
#include "pillar/httpserver/io_internal.h"
#include "pillar/httpserver/request_parser.h"

namespace pillar::httpserver {

const base::Error kErrServerClosed("http: Server closed");

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using Strand = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<net::generic::stream_protocol, Strand>;
using TlsStream = net::ssl::stream<Socket>;
using Timer = net::basic_waitable_timer<SteadyClock, net::wait_traits<SteadyClock>, Strand>;
using Acceptor = net::basic_socket_acceptor<net::generic::stream_protocol, Strand>;
using Parser = RequestParser<http::buffer_body>;
using Serializer = http::response_serializer<http::buffer_body>;

// Body bytes a handler may leave unread and still have the connection kept alive (they are read and
// dropped after it returns).
constexpr size_t kMaxPostHandlerReadBytes = 256 << 10;
// Body bytes held back before the head is sent, so that a short answer gets a Content-Length.
constexpr size_t kBufferBeforeChunking = 2048;
// Body bytes a handler may have written ahead of the connection, beside the piece being sent: the handler
// prepares its next bytes while the last ones go out, and pieces that arrive meanwhile leave together.
constexpr size_t kMaxQueuedBody = 256 << 10;
// How long a closing connection keeps reading what the client still sends, so that the kernel does not
// answer unread input with a reset that could destroy the answer before the client has read it.
constexpr std::chrono::milliseconds kLingerTime{500};
// How long dropping the rest of a body a handler left unread waits for bytes already on their way.
constexpr std::chrono::milliseconds kDiscardGrace{100};
// How often a handler's peer is looked at again while bytes it sent wait unread (a pipelined request).
constexpr std::chrono::milliseconds kPeerRecheck{100};
// A pool thread with nothing to do for this long ends.
constexpr std::chrono::seconds kPoolIdleTime{30};

base::Error SysError(std::string_view op, int err) {
  return base::Error(fmt::format("{}: {}", op, base::ErrnoText(err)));
}

std::optional<SteadyClock::time_point> DeadlineAfter(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
}

base::Error IoError(std::string_view op, const ErrorCode& ec) {
  if (ec == net::error::timed_out) return base::Error(fmt::format("{}: i/o timeout", op));
  if (ec == net::error::eof || ec == http::error::partial_message) return base::Error("unexpected EOF");
  return base::Error(fmt::format("{}: {}", op, ec.message()));
}

// Threads for handlers: made on demand up to a bound, kept while busy, ended after a while idle. Beyond
// the bound, tasks wait in a bounded queue; beyond that they are refused. Thread-safe.
class HandlerPool {
 public:
  HandlerPool(size_t max_threads, size_t max_queued)
      : max_threads_(std::max<size_t>(max_threads, 1)), max_queued_(max_queued) {}
  ~HandlerPool() { Stop(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `task` on a pool thread; false when it was refused (the queue is full, or no thread runs and
  // none could be made). Never blocks for long.
  bool Submit(std::move_only_function<void()>& task) {
    std::list<std::jthread> ended;  // joined after the lock is released
    base::MutexLock lock(&mu_);
    ended.swap(finished_);
    if (stopping_) return false;
    // Tasks beyond the idle threads wait; a new thread is made for one while the bound allows.
    if (tasks_.size() >= idle_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back();
        auto self = std::prev(threads_.end());
        *self = std::jthread([this, self] { Loop(self); });
        ++idle_;  // counted from its start, so that the task below is its own
      } catch (const std::exception&) {
        // No thread now (out of threads or memory): the task may wait for a running one.
        if (!threads_.empty() && !threads_.back().joinable()) threads_.pop_back();
      }
    }
    if (threads_.empty() || tasks_.size() >= idle_ + max_queued_) return false;
    try {
      tasks_.push_back(std::move(task));
    } catch (const std::bad_alloc&) {
      return false;
    }
    work_.Signal();
    return true;
  }

  // Lets the queued tasks run, then ends and joins every thread. Later submissions are refused.
  void Stop() {
    std::list<std::jthread> ended;
    {
      base::MutexLock lock(&mu_);
      stopping_ = true;
      work_.SignalAll();
      gone_.Wait(lock, [this] { return threads_.empty(); });
      ended.swap(finished_);
    }
  }

 private:
  void Loop(std::list<std::jthread>::iterator self) {
    base::SetThreadName("http-handler");
    bool counted = true;  // a new thread is counted idle by `Submit`
    while (true) {
      std::move_only_function<void()> task;
      {
        base::MutexLock lock(&mu_);
        if (!std::exchange(counted, false)) ++idle_;
        work_.WaitUntil(lock, SteadyClock::now() + kPoolIdleTime, [this] { return !tasks_.empty() || stopping_; });
        --idle_;
        if (tasks_.empty()) {
          // A thread cannot join itself: the next submission (or `Stop`) does.
          finished_.splice(finished_.end(), threads_, self);
          gone_.SignalAll();
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  const size_t max_threads_;
  const size_t max_queued_;
  base::Mutex mu_;
  base::CondVar work_;
  base::CondVar gone_;
  std::deque<std::move_only_function<void()>> tasks_ ABSL_GUARDED_BY(mu_);
  size_t idle_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::list<std::jthread> finished_ ABSL_GUARDED_BY(mu_);
  std::list<std::jthread> threads_ ABSL_GUARDED_BY(mu_);
};

// The most pieces one send from a writer's own thread gathers (`ConnIo::SendNow`): a head of a few dozen
// fields, a chunk's framing and the body.
constexpr size_t kMaxSendNowPieces = 64;

// What a request and its answer do on their connection. Each call blocks the handler's thread until the
// connection's I/O has done it; a read and a write may wait at the same time.
class ConnIo {
 public:
  virtual ~ConnIo() = default;
  // Reads the next body bytes into the parser's buffer. With `arrived_only`, fails with `would_block`
  // instead of waiting when nothing has arrived, and waits only briefly for the rest of a piece.
  virtual ErrorCode ReadBody(Parser& parser, bool arrived_only) = 0;
  virtual ErrorCode WriteHead(Serializer& sr) = 0;
  virtual ErrorCode WriteBody(Serializer& sr) = 0;
  // Like `WriteBody`, without waiting: `done` runs on the connection's strand once the piece was written.
  virtual void StartWriteBody(Serializer& sr, std::function<void(ErrorCode)> done) = 0;
  virtual ErrorCode WriteText(std::string_view text) = 0;
  // Like `WriteHead`, `ReadBody` (without `arrived_only`) and `WriteText`, without waiting: `done` runs on the
  // connection's strand. `text` must stay valid until then.
  virtual void StartWriteHead(Serializer& sr, std::function<void(ErrorCode)> done) = 0;
  virtual void StartReadBody(Parser& parser, std::function<void(ErrorCode)> done) = 0;
  virtual void StartWriteText(std::string_view text, std::function<void(ErrorCode)> done) = 0;
  // Sends what the socket takes of `pieces` at once, on the calling thread and without the strand: the bytes
  // sent, 0 when none were (always over TLS, and past the write deadline; a failure shows in the next write
  // on the strand). Only while no other write of the connection is under way.
  virtual size_t SendNow(std::span<const std::string_view> pieces) = 0;
  // Cuts the connection now.
  virtual void Abort() = 0;
  // Lets the handler return before its exchange is over; the returned function completes it.
  virtual std::move_only_function<void()> DetachExchange() = 0;
};

std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A content type for a body whose handler named none, from its first bytes.
std::string SniffContentType(std::string_view data) {
  data = data.substr(0, 512);
  std::string_view rest = data;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                           rest.front() == '\r' || rest.front() == '\f')) {
    rest.remove_prefix(1);
  }
  auto starts_with_ci = [&](std::string_view sig) {
    if (rest.size() < sig.size()) return false;
    for (size_t i = 0; i < sig.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(rest[i])) != sig[i]) return false;
    }
    return true;
  };
  for (std::string_view sig : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT", "<TITLE", "<!--"}) {
    if (starts_with_ci(sig)) return "text/html; charset=utf-8";
  }
  if (starts_with_ci("<?XML")) return "text/xml; charset=utf-8";
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// Header values travel on one line: line breaks become blanks.
std::string CleanHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  const size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return out.substr(b, out.find_last_not_of(" \t") - b + 1);
}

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

class RequestImpl final : public Request {
 public:
  RequestImpl(ConnIo& io, Parser& parser) : io_(io), parser_(parser) {}

  base::Result<size_t> ReadBody(std::span<char> buf) override {
    if (body_error_) return base::Fail(*body_error_);
    if (parser_.is_done() || buf.empty()) return 0;
    if (expect_continue && !continue_sent_) {
      continue_sent_ = true;
      const ErrorCode ec = io_.WriteText("HTTP/1.1 100 Continue\r\n\r\n");
      if (ec) return base::Fail(*(body_error_ = IoError("write", ec)));
    }
    while (true) {
      parser_.get().body().data = buf.data();
      parser_.get().body().size = buf.size();
      ErrorCode ec = io_.ReadBody(parser_, arrived_only_);
      if (ec == http::error::need_buffer) ec = {};
      const size_t n = buf.size() - parser_.get().body().size;
      body_read_ += n;
      if (ec) {
        body_error_ = IoError("read", ec);
        if (n > 0) return n;
        return base::Fail(*body_error_);
      }
      if (n > 0 || parser_.is_done()) return n;
    }
  }

  void ReadBodyNoWait(std::span<char> buf, std::move_only_function<void(base::Result<size_t>)> done) override {
    if (body_error_) return done(base::Fail(*body_error_));
    if (parser_.is_done() || buf.empty()) return done(size_t{0});
    auto shared = std::make_shared<std::move_only_function<void(base::Result<size_t>)>>(std::move(done));
    if (expect_continue && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      io_.StartWriteText(kContinue, [this, buf, shared](ErrorCode ec) {
        if (ec) {
          body_error_ = IoError("write", ec);
          return (*shared)(base::Fail(*body_error_));
        }
        ReadSomeNoWait(buf, shared);
      });
      return;
    }
    ReadSomeNoWait(buf, shared);
  }

  bool BodyDone() const { return parser_.is_done(); }
  bool BodyFailed() const { return body_error_.has_value(); }
  bool ContinueSent() const { return continue_sent_; }
  uint64_t BodyRead() const { return body_read_; }

  // Reads and drops what is left of the body and has already arrived, up to `limit` bytes; whether the
  // body ended.
  bool DiscardAvailable(size_t limit) {
    arrived_only_ = true;
    return Discard(limit);
  }

  // Reads and drops what is left of the body, up to `limit` bytes; whether the body ended.
  bool Discard(size_t limit) {
    std::array<char, 16 << 10> scratch;
    size_t dropped = 0;
    while (!BodyDone() && dropped <= limit) {
      auto n = ReadBody(scratch);
      if (!n) return false;
      dropped += *n;
    }
    return BodyDone();
  }

  bool expect_continue = false;

 private:
  // Reads until some bytes arrived or the body ended (a read may bring only framing).
  void ReadSomeNoWait(std::span<char> buf,
                      std::shared_ptr<std::move_only_function<void(base::Result<size_t>)>> done) {
    parser_.get().body().data = buf.data();
    parser_.get().body().size = buf.size();
    io_.StartReadBody(parser_, [this, buf, done](ErrorCode ec) {
      if (ec == http::error::need_buffer) ec = {};
      const size_t n = buf.size() - parser_.get().body().size;
      body_read_ += n;
      if (ec) {
        body_error_ = IoError("read", ec);
        if (n > 0) return (*done)(n);
        return (*done)(base::Fail(*body_error_));
      }
      if (n > 0 || parser_.is_done()) return (*done)(n);
      ReadSomeNoWait(buf, done);
    });
  }

  ConnIo& io_;
  Parser& parser_;
  bool arrived_only_ = false;
  std::optional<base::Error> body_error_;
  bool continue_sent_ = false;
  uint64_t body_read_ = 0;
};

class ResponseWriterImpl final : public ResponseWriter {
 public:
  ResponseWriterImpl(ConnIo& io, RequestImpl& req, unsigned version, bool close_after)
      : io_(io), req_(req), version_(version), close_after_(close_after) {}
  // A piece still being written refers to this writer.
  ~ResponseWriterImpl() override { (void)WaitSent(); }

  httpserver::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status >= 100 && status <= 999 ? status : 500;
    // What the handler sets after this point is not sent.
    sent_header_ = header_;
  }

  bool HeaderWritten() const override { return status_ != 0; }

  base::Result<void> Write(std::string_view data) override {
    if (error_) return base::Fail(*error_);
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed()) return base::Fail("http: request method or response status code does not allow body");
    if (data.empty()) return base::Ok();
    if (!committed_) {
      if (held_.size() + data.size() <= kBufferBeforeChunking) {
        held_.append(data);
        return base::Ok();
      }
      if (auto r = Commit(/*final=*/false); !r) return r;
      if (auto r = SendHeld(); !r) return r;
    }
    return SendBody(data);
  }

  base::Result<Queued> WriteNoWait(std::string_view data,
                                   std::move_only_function<void(base::Result<void>)> queued) override {
    try {
      return QueueNoWait(data, std::move(queued));
    } catch (const std::bad_alloc&) {
      return base::Fail(OutOfMemory().error());
    }
  }

  base::Result<Queued> QueueNoWait(std::string_view data, std::move_only_function<void(base::Result<void>)>&& queued) {
    if (error_) return base::Fail(*error_);
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed()) return base::Fail("http: request method or response status code does not allow body");
    if (data.empty()) return Queued::kNow;
    if (!committed_) {
      if (held_.size() + data.size() <= kBufferBeforeChunking) {
        held_.append(data);
        return Queued::kNow;
      }
      // The bytes follow the held ones once the head is out.
      held_.append(data);
      if (auto r = PrepareCommit(/*final=*/false); !r) return base::Fail(r.error());
      if (std::optional<base::Result<void>> now = CommitNow()) {
        if (!*now) return base::Fail(now->error());
        return Queued::kNow;
      }
      StartHead(std::move(queued));
      return Queued::kLater;
    }
    if (declared_length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_length_) {
      return base::Fail("http: wrote more than the declared Content-Length");
    }
    {
      base::MutexLock lock(&out_.mu);
      if (out_.ec) return std::unexpected(Failed(out_.ec).error());
      if (out_.waiting) return base::Fail("http: a write is already waiting for room");
      written_ += static_cast<int64_t>(data.size());
      if (!out_.pending.empty() && out_.pending.size() + data.size() > kMaxQueuedBody) {
        // Only while a piece is being sent is anything queued: its end makes room.
        out_.waiting.emplace(std::string(data), std::move(queued));
        return Queued::kLater;
      }
      out_.pending.append(data);
      if (out_.writing) return Queued::kNow;
      out_.writing = true;
      out_.sending.swap(out_.pending);
    }
    if (!SendingNow()) StartSending();
    return Queued::kNow;
  }

  void FlushNoWait(std::move_only_function<void(base::Result<void>)> done) override {
    if (error_) return done(base::Fail(*error_));
    if (status_ == 0) WriteHeader(200);
    if (committed_) return done(base::Ok());
    CommitNoWait(std::move(done));
  }

  std::move_only_function<void()> Detach() override { return io_.DetachExchange(); }

  // Completes the answer of a detached exchange without waiting (as `Finish` does); `done` gets whether the
  // connection may serve another request, on the connection's strand or on the caller's thread.
  void FinishNoWait(std::move_only_function<void(bool)> done) {
    WhenDrained([this, done = std::move(done)]() mutable {
      if (aborted_ || error_) return done(false);
      if (status_ == 0) WriteHeader(200);
      if (!committed_) {
        // Nothing waits for a body the handler left unread: the connection closes after the answer.
        if (!req_.BodyDone() && !req_.BodyFailed()) close_after_ = true;
        if (auto r = PrepareCommit(/*final=*/true); !r) return done(false);
        // A whole short answer: its head, the held bytes and its end leave in one write, so the client is
        // not woken for a head whose body follows in the next packet.
        written_ += static_cast<int64_t>(held_.size());
        WriteLastNoWait(held_, std::move(done));
        return;
      }
      SendEndNoWait(std::move(done));
    });
  }

  base::Result<void> Flush() override {
    if (error_) return base::Fail(*error_);
    if (status_ == 0) WriteHeader(200);
    if (!committed_) {
      if (auto r = Commit(/*final=*/false); !r) return r;
    }
    if (auto r = SendHeld(); !r) return r;
    if (ErrorCode ec = WaitSent(); ec) return Failed(ec);
    return base::Ok();
  }

  void Abort() override {
    if (aborted_) return;
    aborted_ = true;
    error_ = base::Error("http: response aborted");
    io_.Abort();
  }

  // Completes the answer after the handler returned; whether the connection may serve another request.
  bool Finish() {
    if (aborted_ || error_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!committed_) {
      // What the client already sent of an unread body is dropped, without waiting for more: a client that
      // is still streaming its body gets its answer now, not after the body. Only a body read to its end
      // lets the connection serve another request.
      if (!req_.BodyDone() && !req_.BodyFailed()) {
        if (req_.expect_continue && !req_.ContinueSent()) {
          close_after_ = true;
        } else if (!req_.DiscardAvailable(kMaxPostHandlerReadBytes)) {
          close_after_ = true;
        }
      }
      if (!PrepareCommit(/*final=*/true)) return false;
      if (declared_length_ < 0 || static_cast<int64_t>(held_.size()) <= declared_length_) return FinishWhole();
      // More than the declared length: the head goes, and the body fails as any write past that length does.
      if (ErrorCode ec = io_.WriteHead(*serializer_); ec) {
        (void)Failed(ec);
        return false;
      }
      if (!SendHeld()) return false;
    }
    if (!SendEnd()) return false;
    return KeepAfterEnd();
  }

 private:
  bool BodyAllowed() const { return req_.method != "HEAD" && BodyAllowedForStatus(status_); }

  base::Result<void> Commit(bool final) {
    if (auto r = PrepareCommit(final); !r) return r;
    if (!HeadNow()) {
      const ErrorCode ec = io_.WriteHead(*serializer_);
      if (ec) return Failed(ec);
    }
    head_out_.store(true, std::memory_order_release);
    return base::Ok();
  }

  // A whole short answer after `PrepareCommit`: its head, the held bytes and its end in one write, from this
  // thread when the socket takes them at once. Whether the connection may serve another request.
  bool FinishWhole() {
    written_ += static_cast<int64_t>(held_.size());
    SetLastPiece(held_);
    if (!SerializedNow()) {
      ErrorCode ec = io_.WriteBody(*serializer_);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        (void)Failed(ec);
        return false;
      }
    }
    return KeepAfterEnd();
  }

  // Sends the head and queues the held bytes without waiting; `done` runs once they are queued.
  void CommitNoWait(std::move_only_function<void(base::Result<void>)> done) {
    std::optional<base::Result<void>> now;
    try {
      if (auto r = PrepareCommit(/*final=*/false); !r) {
        now = std::move(r);
      } else if (!(now = CommitNow())) {
        return StartHead(std::move(done));
      }
    } catch (const std::bad_alloc&) {
      now = OutOfMemory();
    }
    done(std::move(*now));
  }

  // After `PrepareCommit`: the head and the held bytes from the calling thread, when the socket takes the
  // head at once (the outcome of queueing the held bytes); nothing when the head must go through the strand,
  // which goes on from what was sent. A writer called from another layer's thread then wakes no I/O thread
  // for the head of a streamed answer.
  std::optional<base::Result<void>> CommitNow() {
    if (!HeadNow()) return std::nullopt;
    return HeadOut();
  }

  // After `PrepareCommit`: sends the head from the calling thread as far as the socket takes it at once; true
  // when all of it went (otherwise the strand goes on from what was sent).
  bool HeadNow() {
    serializer_->split(true);
    while (!serializer_->is_header_done()) {
      const std::optional<size_t> sent = SendSerializedPiece();
      if (!sent || *sent == 0) return false;
    }
    return true;
  }

  // After `PrepareCommit`: writes the head through the strand; `done` runs there once the held bytes are
  // queued behind it.
  void StartHead(std::move_only_function<void(base::Result<void>)>&& done) {
    // Made before `done` is taken: memory running out here leaves it to the caller.
    auto shared = std::make_shared<std::move_only_function<void(base::Result<void>)>>(std::move(done));
    try {
      io_.StartWriteHead(*serializer_, [this, shared](ErrorCode ec) {
        if (ec) return (*shared)(Failed(ec));
        base::Result<void> out = base::Ok();
        try {
          out = HeadOut();
        } catch (const std::bad_alloc&) {
          out = OutOfMemory();
        }
        (*shared)(std::move(out));
      });
    } catch (const std::bad_alloc&) {
      (*shared)(OutOfMemory());
    }
  }

  // Memory ran out while writing from a thread that must not see an exception (another layer's, or the
  // strand's): the answer cannot go on whole, so it is cut, and the writer fails from here on.
  base::Result<void> OutOfMemory() {
    base::MemoryHeadroom::Process().MarkShort();
    error_ = base::Error("http: out of memory while writing the answer");
    try {
      io_.Abort();
    } catch (const std::bad_alloc&) {
      // The connection ends with the exchange, which fails from here on.
    }
    return base::Fail(*error_);
  }

  // The head is out: body bytes may leave the calling thread directly, and the held ones are queued.
  base::Result<void> HeadOut() {
    head_out_.store(true, std::memory_order_release);
    std::string held = std::move(held_);
    held_.clear();
    if (!held.empty() && !QueueBody(held)) return base::Fail(*error_);
    return base::Ok();
  }

  // Queues body bytes behind the piece being written, whatever the queue holds (a detached writer has at
  // most one piece beyond the bound); false once writing failed.
  bool QueueBody(std::string_view data) {
    if (declared_length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_length_) {
      error_ = base::Error("http: wrote more than the declared Content-Length");
      return false;
    }
    {
      base::MutexLock lock(&out_.mu);
      if (out_.ec) {
        error_ = IoError("write", out_.ec);
        return false;
      }
      out_.pending.append(data);
      written_ += static_cast<int64_t>(data.size());
      if (out_.writing) return true;
      out_.writing = true;
      out_.sending.swap(out_.pending);
    }
    if (!SendingNow()) StartSending();
    return true;
  }

  // Runs `then` once nothing is being written (at once when nothing is).
  void WhenDrained(std::move_only_function<void()> then) {
    {
      base::MutexLock lock(&out_.mu);
      if (out_.writing) {
        out_.drained = std::move(then);
        return;
      }
    }
    then();
  }

  void SendEndNoWait(std::move_only_function<void(bool)> done) {
    {
      base::MutexLock lock(&out_.mu);
      if (out_.ec) {
        (void)Failed(out_.ec);
        lock.Native().unlock();
        return done(false);
      }
    }
    WriteLastNoWait({}, std::move(done));
  }

  // Writes `last` (which must stay valid until then) as the answer's last bytes, with whatever of the head
  // and the framing is still unwritten; `done` gets whether the connection may serve another request.
  void WriteLastNoWait(std::string_view last, std::move_only_function<void(bool)> done) {
    SetLastPiece(last);
    base::probe::Here("http.answer_write");
    if (SerializedNow()) return done(KeepAfterEnd());
    auto shared = std::make_shared<std::move_only_function<void(bool)>>(std::move(done));
    io_.StartWriteBody(*serializer_, [this, shared](ErrorCode ec) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        (void)Failed(ec);
        return (*shared)(false);
      }
      (*shared)(KeepAfterEnd());
    });
  }

  // Points the serializer's body at `last`, the answer's last bytes, which must stay valid until they are sent.
  void SetLastPiece(std::string_view last) {
    res_.body().data = last.empty() ? nullptr : const_cast<char*>(last.data());
    res_.body().size = last.size();
    res_.body().more = false;
  }

  // Once the answer's end is out: whether the connection may serve another request.
  bool KeepAfterEnd() const { return (declared_length_ < 0 || written_ == declared_length_) && !close_after_; }

  // Everything of committing but sending the head.
  base::Result<void> PrepareCommit(bool final) {
    committed_ = true;
    res_.version(version_);
    res_.result(static_cast<unsigned>(status_));
    sent_header_.Del("Transfer-Encoding");
    if (const auto* cl = sent_header_.Values("Content-Length"); cl != nullptr) {
      int64_t n = -1;
      const std::string& v = cl->empty() ? std::string() : cl->front();
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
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
      declared_length_ = -1;
    } else if (declared_length_ < 0) {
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
      if (!pillar::httpclient::IsToken(name)) continue;
      if (beast::iequals(beast::string_view(name.data(), name.size()), "Connection")) continue;
      for (const std::string& v : values) res_.insert(name, CleanHeaderValue(v));
    }
    res_.keep_alive(!close_after_);
    if (chunked_) res_.chunked(true);
    serializer_.emplace(res_);
    return base::Ok();
  }

  base::Result<void> SendHeld() {
    if (held_.empty()) return base::Ok();
    std::string held = std::move(held_);
    held_.clear();
    return SendBody(held);
  }

  // Queues `data` behind the piece being written and returns; waits only while the queue is full. A failed
  // write shows in the next call.
  base::Result<void> SendBody(std::string_view data) {
    if (declared_length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_length_) {
      return base::Fail("http: wrote more than the declared Content-Length");
    }
    {
      base::MutexLock lock(&out_.mu);
      out_.changed.Wait(lock, [&] {
        return out_.ec ||
               (!out_.waiting && (out_.pending.empty() || out_.pending.size() + data.size() <= kMaxQueuedBody));
      });
      if (out_.ec) return Failed(out_.ec);
      out_.pending.append(data);
      written_ += static_cast<int64_t>(data.size());
      if (out_.writing) return base::Ok();
      out_.writing = true;
      out_.sending.swap(out_.pending);
    }
    if (!SendingNow()) StartSending();
    return base::Ok();
  }

  // Writes `out_.sending` from the calling thread when the socket takes it at once, framed as the serializer
  // would frame it: a writer called from another layer's thread (an RPC stream's) then wakes no I/O thread
  // for it. True when the piece is out or on its way; false when nothing was sent (then the strand sends it).
  bool SendingNow() {
    if (!head_out_.load(std::memory_order_acquire) || !MaySendHere()) return false;
    char size_line[24];
    std::string_view prefix, suffix;
    if (chunked_) {
      auto [end, ec] = std::to_chars(size_line, size_line + sizeof(size_line) - 2, out_.sending.size(), 16);
      *end++ = '\r';
      *end++ = '\n';
      prefix = std::string_view(size_line, static_cast<size_t>(end - size_line));
      suffix = "\r\n";
    }
    const std::array<std::string_view, 3> pieces{prefix, std::string_view(out_.sending), suffix};
    const size_t total = prefix.size() + out_.sending.size() + suffix.size();
    const size_t sent = io_.SendNow(pieces);
    if (sent == 0) return false;
    if (sent < total) {
      // The socket took part of it: the rest follows on the strand as raw bytes, the framing already begun.
      try {
        out_.rest.clear();
        for (std::string_view p : pieces) out_.rest.append(p);
        out_.rest.erase(0, sent);
      } catch (const std::bad_alloc&) {
        // Half a piece is out and the rest has no room: the answer cannot go on whole, so it ends here.
        try {
          io_.Abort();
        } catch (const std::bad_alloc&) {
          // The failed write below ends the answer, and the connection with it.
        }
        Sent(make_error_code(boost::system::errc::not_enough_memory));
        return true;
      }
      io_.StartWriteText(out_.rest, [this](ErrorCode ec) { Sent(ec); });
      return true;
    }
    Sent({});
    return true;
  }

  // Whether bytes may leave the writer's thread without the strand: not while a "100 Continue" may still be
  // on its way there (it goes out when the body it asks for is first read).
  bool MaySendHere() const { return !req_.expect_continue || req_.BodyDone(); }

  // Sends what the serializer has left from the calling thread, as far as the socket takes it at once: the end
  // of an answer written from another layer's thread (an RPC stream's) then wakes no I/O thread for it. True
  // when the whole answer is out; otherwise the strand writes the rest. Only while nothing else is written:
  // no piece of the body is (the answer ends once those are out), and its head is not, being either out or
  // part of what is sent here.
  bool SerializedNow() {
    while (!serializer_->is_done()) {
      const std::optional<size_t> sent = SendSerializedPiece();
      if (!sent) return false;
      if (*sent == 0) return serializer_->is_done();
    }
    return true;
  }

  // Sends the serializer's next buffers from the calling thread: what the socket took of them (0 when they
  // were none), or nothing when it took less than all of them, or they could not be sent from here.
  std::optional<size_t> SendSerializedPiece() {
    if (!MaySendHere()) return std::nullopt;
    std::array<std::string_view, kMaxSendNowPieces> pieces;
    size_t count = 0;
    bool fits = true;
    ErrorCode ec;
    serializer_->next(ec, [&](ErrorCode&, const auto& buffers) {
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        const net::const_buffer b = *it;
        if (b.size() == 0) continue;
        if (count == pieces.size()) {
          fits = false;
          return;
        }
        pieces[count++] = std::string_view(static_cast<const char*>(b.data()), b.size());
      }
    });
    if (ec || !fits) return std::nullopt;
    if (count == 0) return size_t{0};
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += pieces[i].size();
    const size_t sent = io_.SendNow(std::span<const std::string_view>(pieces.data(), count));
    if (sent > 0) serializer_->consume(sent);
    if (sent < total) return std::nullopt;
    return sent;
  }

  // Writes `out_.sending`; while it is written, only the strand touches the response and its serializer.
  void StartSending() {
    res_.body().data = out_.sending.data();
    res_.body().size = out_.sending.size();
    res_.body().more = true;
    io_.StartWriteBody(*serializer_, [this](ErrorCode ec) { Sent(ec); });
  }

  // On the strand: the piece is out; the next one starts with everything queued meanwhile, and a piece
  // waiting for room joins the queue.
  void Sent(ErrorCode ec) {
    if (ec == http::error::need_buffer) ec = {};
    std::optional<Waiting> waited;
    std::move_only_function<void()> drained;
    bool more = false;
    {
      base::MutexLock lock(&out_.mu);
      out_.sending.clear();
      if (ec) {
        out_.ec = ec;
        out_.pending.clear();
      } else if (out_.waiting) {
        out_.pending.append(out_.waiting->data);
      }
      waited.swap(out_.waiting);
      more = !out_.pending.empty();
      if (more) {
        out_.sending.swap(out_.pending);
      } else {
        // The handler may free this writer as soon as it sees this: nothing below touches it but what a
        // detached exchange waits with, which it frees only afterwards.
        out_.writing = false;
        drained = std::move(out_.drained);
        out_.drained = nullptr;
      }
      out_.changed.SignalAll();
    }
    if (more) StartSending();
    if (waited) {
      if (ec) {
        waited->queued(base::Fail(IoError("write", ec)));
      } else {
        waited->queued(base::Ok());
      }
    }
    if (drained) drained();
  }

  // Waits until every queued byte was written; the error that stopped writing, if one did.
  ErrorCode WaitSent() {
    base::MutexLock lock(&out_.mu);
    out_.changed.Wait(lock, [&] { return !out_.writing; });
    return out_.ec;
  }

  base::Result<void> SendEnd() {
    if (ErrorCode ec = WaitSent(); ec) return Failed(ec);
    SetLastPiece({});
    if (SerializedNow()) return base::Ok();
    ErrorCode ec = io_.WriteBody(*serializer_);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return Failed(ec);
    return base::Ok();
  }

  base::Result<void> Failed(const ErrorCode& ec) {
    error_ = IoError("write", ec);
    return base::Fail(*error_);
  }

  ConnIo& io_;
  RequestImpl& req_;
  const unsigned version_;
  httpserver::Header header_;
  httpserver::Header sent_header_;
  int status_ = 0;
  bool committed_ = false;
  // The head went out through `CommitNoWait`: body bytes may leave the calling thread directly.
  std::atomic<bool> head_out_ = false;
  bool chunked_ = false;
  bool close_after_;
  bool aborted_ = false;
  std::optional<base::Error> error_;
  std::string held_;
  int64_t declared_length_ = -1;
  int64_t written_ = 0;
  http::response<http::buffer_body> res_;
  std::optional<Serializer> serializer_;
  // A piece that found the queue full, waiting for the piece being sent to end.
  struct Waiting {
    Waiting(std::string d, std::move_only_function<void(base::Result<void>)> q)
        : data(std::move(d)), queued(std::move(q)) {}
    std::string data;
    std::move_only_function<void(base::Result<void>)> queued;
  };
  // Body pieces on their way: `sending` is the strand's while `writing`; `pending` waits behind it, and
  // `waiting` behind that.
  struct Outgoing {
    base::Mutex mu;
    base::CondVar changed;
    std::string sending;
    // What the socket did not take of a piece sent at once (`SendingNow`): the writer's while `writing`.
    std::string rest;
    std::string pending ABSL_GUARDED_BY(mu);
    std::optional<Waiting> waiting ABSL_GUARDED_BY(mu);
    // What a detached exchange does once nothing is being written.
    std::move_only_function<void()> drained ABSL_GUARDED_BY(mu);
    bool writing ABSL_GUARDED_BY(mu) = false;
    ErrorCode ec ABSL_GUARDED_BY(mu);
  };
  Outgoing out_;
};
std::string FormatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return {};
}

// A whole answer the server sends on its own before closing the connection.
std::string CannedAnswer(int status, std::string_view reason, std::string_view body = {}) {
  if (body.empty()) body = reason;
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n"
      "\r\n{}",
      status, reason, body.size() + 4, fmt::format("{} {}", status, body));
}

bool IsParseError(const ErrorCode& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Why a request head is refused before any handler sees it: the canned answer, or none.
std::optional<std::string> CheckHead(const http::request<http::buffer_body>& head) {
  size_t hosts = 0;
  size_t encodings = 0;
  std::string_view encoding;
  for (const auto& field : head) {
    if (field.name() == http::field::host) ++hosts;
    if (field.name() == http::field::transfer_encoding) {
      ++encodings;
      encoding = std::string_view(field.value().data(), field.value().size());
    }
  }
  // One authority per request: a missing or repeated one could be read differently by a proxy in front.
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) {
    return CannedAnswer(400, "Bad Request", "Bad Request: missing or repeated Host header");
  }
  if (encodings > 0) {
    // Anything but a plain "chunked" could be framed differently by another reader of the same bytes
    // (request smuggling): it is not served, and the bytes after the head are not read as a request.
    while (!encoding.empty() && (encoding.front() == ' ' || encoding.front() == '\t')) encoding.remove_prefix(1);
    while (!encoding.empty() && (encoding.back() == ' ' || encoding.back() == '\t')) encoding.remove_suffix(1);
    if (encodings > 1 || !beast::iequals(beast::string_view(encoding.data(), encoding.size()), "chunked")) {
      return CannedAnswer(501, "Not Implemented", "Not Implemented: unsupported transfer encoding");
    }
    if (head.count(http::field::content_length) > 0) {
      return CannedAnswer(400, "Bad Request", "Bad Request: both Transfer-Encoding and Content-Length");
    }
  }
  return std::nullopt;
}

struct Core;

// What the server does to its connections from outside their strand.
class ConnControl {
 public:
  virtual ~ConnControl() = default;
  // Drops the connection now and ends its request's context.
  virtual void CloseNow() = 0;
  // Closes the connection when it waits for a request; one serving a request closes after its answer.
  virtual void CloseIfIdle() = 0;
};

// The server's state, shared by the server, its acceptors and its connections: the last of them frees it.
struct Core {
  Core(Handler h, ServerOptions o)
      : handler(std::move(h)), options(std::move(o)), pool(options.max_handlers, options.max_queued_requests) {}

  bool ShuttingDown() {
    base::MutexLock lock(&mu);
    return shutting_down;
  }
  void Forget(uint64_t id) {
    base::MutexLock lock(&mu);
    conns.erase(id);
    changed.SignalAll();
  }
  // The connections there are now, for closing them outside the lock (their destructors take it).
  std::vector<std::shared_ptr<ConnControl>> Conns() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::vector<std::shared_ptr<ConnControl>> out;
    for (auto& [id, weak] : conns) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  const Handler handler;
  const ServerOptions options;
  // Set once, before the first connection is accepted; read-only afterwards.
  std::optional<net::ssl::context> ssl;
  HandlerPool pool;

  base::Mutex mu;
  base::CondVar changed;
  bool shutting_down ABSL_GUARDED_BY(mu) = false;
  int serving ABSL_GUARDED_BY(mu) = 0;
  uint64_t next_id ABSL_GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::weak_ptr<ConnControl>> conns ABSL_GUARDED_BY(mu);
};

// One connection. Everything but the blocking calls of `ConnIo` runs on its strand; those hand their
// operation to the strand and wait for it.
template <class Stream>
class Conn final : public ConnIo, public ConnControl, public std::enable_shared_from_this<Conn<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  Conn(std::shared_ptr<Core> core, uint64_t id, Stream stream, std::string remote_addr)
      : core_(std::move(core)),
        id_(id),
        stream_(std::move(stream)),
        strand_(Sock().get_executor()),
        remote_addr_(std::move(remote_addr)),
        read_(strand_),
        write_(strand_),
        watch_timer_(strand_) {}
  ~Conn() override { core_->Forget(id_); }

  void Start() {
    net::dispatch(strand_, [self = this->shared_from_this()] { self->Begin(); });
  }

  void CloseNow() override {
    net::dispatch(strand_, [self = this->shared_from_this()] {
      self->closing_ = true;
      self->cancel_();
      self->Drop();
    });
  }

  void CloseIfIdle() override {
    net::dispatch(strand_, [self = this->shared_from_this()] {
      if (self->state_ != State::kIdle) return;
      self->closing_ = true;
      self->Drop();
    });
  }

  ErrorCode ReadBody(Parser& parser, bool arrived_only) override {
    return Await([this, &parser, arrived_only](auto done) {
      auto deadline = read_deadline_;
      if (arrived_only) {
        ErrorCode ec;
        if (buffer_.size() == 0 && Sock().available(ec) == 0) return done(net::error::would_block);
        const auto grace = SteadyClock::now() + kDiscardGrace;
        deadline = deadline ? std::min(*deadline, grace) : grace;
      }
      if (!Arm(read_, deadline)) return done(net::error::timed_out);
      http::async_read_some(stream_, buffer_, parser,
                            [this, self = this->shared_from_this(), done](ErrorCode ec, size_t) {
                              if (Disarm(read_)) ec = net::error::timed_out;
                              done(ec);
                            });
    });
  }

  ErrorCode WriteHead(Serializer& sr) override {
    return Await([this, &sr](auto done) {
      if (!Arm(write_, write_deadline_)) return done(net::error::timed_out);
      http::async_write_header(stream_, sr, [this, self = this->shared_from_this(), done](ErrorCode ec, size_t) {
        if (Disarm(write_)) ec = net::error::timed_out;
        done(ec);
      });
    });
  }

  ErrorCode WriteBody(Serializer& sr) override {
    return Await([this, &sr](auto done) {
      if (!Arm(write_, write_deadline_)) return done(net::error::timed_out);
      http::async_write(stream_, sr, [this, self = this->shared_from_this(), done](ErrorCode ec, size_t) {
        if (Disarm(write_)) ec = net::error::timed_out;
        done(ec);
      });
    });
  }

  void StartWriteBody(Serializer& sr, std::function<void(ErrorCode)> done) override {
    try {
      net::dispatch(strand_, [this, self = this->shared_from_this(), &sr, done]() {
        try {
          if (!Arm(write_, write_deadline_)) return done(net::error::timed_out);
          http::async_write(stream_, sr, [this, self, done](ErrorCode ec, size_t) {
            if (Disarm(write_)) ec = net::error::timed_out;
            done(ec);
          });
        } catch (const std::exception&) {
          done(make_error_code(boost::system::errc::not_enough_memory));
        }
      });
    } catch (const std::exception&) {
      done(make_error_code(boost::system::errc::not_enough_memory));
    }
  }

  void StartWriteHead(Serializer& sr, std::function<void(ErrorCode)> done) override {
    Start([this, &sr, done] {
      if (!Arm(write_, write_deadline_)) return done(net::error::timed_out);
      http::async_write_header(stream_, sr, [this, self = this->shared_from_this(), done](ErrorCode ec, size_t) {
        if (Disarm(write_)) ec = net::error::timed_out;
        done(ec);
      });
    }, done);
  }

  void StartReadBody(Parser& parser, std::function<void(ErrorCode)> done) override {
    Start([this, &parser, done] {
      if (!Arm(read_, read_deadline_)) return done(net::error::timed_out);
      http::async_read_some(stream_, buffer_, parser, [this, self = this->shared_from_this(), done](ErrorCode ec, size_t) {
        if (Disarm(read_)) ec = net::error::timed_out;
        done(ec);
      });
    }, done);
  }

  void StartWriteText(std::string_view text, std::function<void(ErrorCode)> done) override {
    Start([this, text, done] {
      if (!Arm(write_, write_deadline_)) return done(net::error::timed_out);
      net::async_write(stream_, net::buffer(text.data(), text.size()),
                       [this, self = this->shared_from_this(), done](ErrorCode ec, size_t) {
                         if (Disarm(write_)) ec = net::error::timed_out;
                         done(ec);
                       });
    }, done);
  }

  size_t SendNow(std::span<const std::string_view> pieces) override {
    if constexpr (kTls) {
      return 0;
    } else {
      if (write_deadline_ && *write_deadline_ <= SteadyClock::now()) return 0;
      std::array<iovec, kMaxSendNowPieces> iov{};
      size_t count = 0;
      for (std::string_view p : pieces) {
        if (p.empty()) continue;
        if (count == iov.size()) return 0;
        iov[count++] = iovec{.iov_base = const_cast<char*>(p.data()), .iov_len = p.size()};
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = count;
      const ssize_t n = ::sendmsg(Sock().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }

  std::move_only_function<void()> DetachExchange() override {
    {
      base::MutexLock lock(&exchange_.mu);
      exchange_.detached = true;
    }
    return [self = this->shared_from_this()] { self->ExchangeEnded(/*by_handler=*/false); };
  }

  ErrorCode WriteText(std::string_view text) override {
    return Await([this, text](auto done) {
      if (!Arm(write_, write_deadline_)) return done(net::error::timed_out);
      net::async_write(stream_, net::buffer(text.data(), text.size()),
                       [this, self = this->shared_from_this(), done](ErrorCode ec, size_t) {
                         if (Disarm(write_)) ec = net::error::timed_out;
                         done(ec);
                       });
    });
  }

  void Abort() override {
    net::dispatch(strand_, [self = this->shared_from_this()] { self->CutSocket(); });
  }

 private:
  enum class State { kIdle, kHead, kHandler, kClosing };

  // The deadline of the operation pending in one direction. When it passes, the socket's operations are
  // cancelled: the one waiting fails with a time-out.
  struct Deadline {
    explicit Deadline(const Strand& strand) : timer(strand) {}
    Timer timer;
    bool pending = false;
    bool fired = false;
  };

  auto& Sock() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // Runs `start` on the strand; `done` gets the failure to get there.
  template <class Fn>
  void Start(Fn start, const std::function<void(ErrorCode)>& done) {
    try {
      net::dispatch(strand_, [self = this->shared_from_this(), start = std::move(start), done]() mutable {
        try {
          start();
        } catch (const std::exception&) {
          done(make_error_code(boost::system::errc::not_enough_memory));
        }
      });
    } catch (const std::exception&) {
      done(make_error_code(boost::system::errc::not_enough_memory));
    }
  }

  // Runs `start(done)` on the strand and waits on this thread until `done(ec)` has been called.
  template <class Start>
  ErrorCode Await(Start start) {
    struct Waiter {
      base::Mutex mu;
      base::CondVar cv;
      bool done = false;
      ErrorCode ec;
    };
    Waiter w;
    auto done = [&w](ErrorCode ec) {
      base::MutexLock lock(&w.mu);
      w.ec = ec;
      w.done = true;
      w.cv.SignalAll();
    };
    try {
      net::dispatch(strand_, [self = this->shared_from_this(), start = std::move(start), done]() mutable {
        try {
          start(done);
        } catch (const std::exception&) {
          done(make_error_code(boost::system::errc::not_enough_memory));
        }
      });
    } catch (const std::exception&) {
      return make_error_code(boost::system::errc::not_enough_memory);
    }
    base::MutexLock lock(&w.mu);
    w.cv.Wait(lock, [&w] { return w.done; });
    return w.ec;
  }

  // False when the deadline has already passed.
  bool Arm(Deadline& d, std::optional<SteadyClock::time_point> when) {
    d.fired = false;
    if (!when) {
      d.pending = false;
      return true;
    }
    if (*when <= SteadyClock::now()) return false;
    d.pending = true;
    d.timer.expires_at(*when);
    d.timer.async_wait([this, self = this->shared_from_this(), &d](ErrorCode ec) {
      // A completion that raced with `Disarm`, or belongs to an earlier operation, finds no pending
      // operation whose deadline passed.
      if (ec || !d.pending || d.timer.expiry() > SteadyClock::now()) return;
      d.fired = true;
      ErrorCode ignored;
      Sock().cancel(ignored);
    });
    return true;
  }

  // Whether the deadline passed while the operation waited.
  bool Disarm(Deadline& d) {
    if (d.pending) {
      d.pending = false;
      d.timer.cancel();
    }
    return std::exchange(d.fired, false);
  }

  void Begin() {
    if constexpr (kTls) {
      Arm(read_, DeadlineAfter(core_->options.read_timeout));
      stream_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](ErrorCode ec) {
        self->Disarm(self->read_);
        if (ec) return self->Drop();
        self->Next();
      });
    } else {
      Next();
    }
  }

  std::chrono::nanoseconds IdleTimeout() const {
    const auto& o = core_->options;
    return o.idle_timeout > std::chrono::nanoseconds::zero() ? o.idle_timeout : o.read_timeout;
  }

  // Waits for the next request.
  void Next() {
    if (closing_ || core_->ShuttingDown()) return Drop();
    state_ = State::kIdle;
    if constexpr (!kTls) {
      if (buffer_.size() == 0) {
        // An idle connection holds no buffers: only the socket and this object.
        buffer_.shrink_to_fit();
        Arm(read_, DeadlineAfter(IdleTimeout()));
        Sock().async_wait(net::socket_base::wait_read, [self = this->shared_from_this()](ErrorCode ec) {
          base::probe::Here("http.readable");
          const bool fired = self->Disarm(self->read_);
          if (ec || fired || self->closing_) return self->Drop();
          self->state_ = State::kHead;
          self->ReadHead(DeadlineAfter(self->core_->options.read_timeout));
        });
        return;
      }
      state_ = State::kHead;
      ReadHead(DeadlineAfter(core_->options.read_timeout));
    } else {
      // The TLS layer may hold decrypted bytes the socket does not show: the wait for the next request is
      // part of reading its head.
      std::chrono::nanoseconds wait = IdleTimeout();
      if (wait > std::chrono::nanoseconds::zero() && core_->options.read_timeout > std::chrono::nanoseconds::zero()) {
        wait += core_->options.read_timeout;
      }
      ReadHead(DeadlineAfter(wait));
    }
  }

  void ReadHead(std::optional<SteadyClock::time_point> deadline) {
    const auto& o = core_->options;
    read_deadline_ = DeadlineAfter(o.read_timeout);
    write_deadline_ =
        DeadlineAfter(o.read_timeout > std::chrono::nanoseconds::zero() ? o.read_timeout : o.write_timeout);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
    // No limit; not `boost::none`, which this Boost version compares as smaller than any length.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    Arm(read_, deadline);
    http::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](ErrorCode ec, size_t) {
      if (self->Disarm(self->read_)) ec = net::error::timed_out;
      self->OnHead(ec);
    });
  }

  void OnHead(ErrorCode ec) {
    base::probe::Here("http.head_read");
    if (closing_) return Drop();
    if (ec) {
      if (ec == http::error::header_limit) {
        return Refuse(CannedAnswer(431, "Request Header Fields Too Large"), true);
      }
      if (IsParseError(ec)) return Refuse(CannedAnswer(400, "Bad Request"), true);
      return Drop();
    }
    auto& head = parser_->get();
    const unsigned version = head.version();
    if (version != 10 && version != 11) {
      return Refuse(CannedAnswer(505, "HTTP Version Not Supported"), true);
    }
    if (auto refusal = CheckHead(head)) return Refuse(*refusal, true);

    auto req = std::make_unique<RequestImpl>(*this, *parser_);
    req->method = std::string(head.method_string());
    req->target = std::string(head.target());
    req->proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : head) {
      req->header.Add(std::string(field.name_string()), std::string(field.value()));
    }
    req->host = req->header.Get("Host");
    req->header.Del("Host");
    if (auto len = parser_->content_length()) req->content_length = static_cast<int64_t>(*len);
    if (!parser_->chunked() && !parser_->content_length()) req->content_length = 0;
    req->remote_addr = remote_addr_;

    const std::string expect = req->header.Get("Expect");
    if (!expect.empty()) {
      if (beast::iequals(beast::string_view(expect), "100-continue") && version >= 11) {
        req->expect_continue = !parser_->is_done();
      } else {
        return Refuse("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true);
      }
    }

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    req->context = ctx;
    cancel_ = cancel;
    write_deadline_ = DeadlineAfter(core_->options.write_timeout);
    const bool close_after = !head.keep_alive() || core_->ShuttingDown();
    state_ = State::kHandler;
    std::move_only_function<void()> task = [self = this->shared_from_this(), req = std::move(req), version,
                                            close_after]() mutable {
      self->RunHandler(std::move(req), version, close_after);
    };
    if (!core_->pool.Submit(task)) {
      cancel_();
      cancel_ = base::CancelFunc();
      return Refuse(CannedAnswer(503, "Service Unavailable"), !parser_->is_done());
    }
    // Once the request has been read whole, the client closing its side means it went away: the
    // request's context ends, so that a handler waiting on something else (a long answer) stops.
    if (parser_->is_done()) WatchPeer();
  }

  // On a pool thread.
  void RunHandler(std::unique_ptr<RequestImpl> req, unsigned version, bool close_after) {
    base::probe::Here("http.handler");
    auto w = std::make_unique<ResponseWriterImpl>(*this, *req, version, close_after);
    bool keep = false;
    try {
      core_->handler(*w, *req);
    } catch (const std::exception&) {
      // A handler that could not allocate: its answer is cut.
      w->Abort();
    }
    {
      base::MutexLock lock(&exchange_.mu);
      if (exchange_.detached) {
        // Whoever holds the exchange now completes it, maybe already has.
        exchange_.req = std::move(req);
        exchange_.w = std::move(w);
        lock.Native().unlock();
        ExchangeEnded(/*by_handler=*/true);
        return;
      }
    }
    base::probe::Here("http.answer_write");
    try {
      keep = w->Finish();
    } catch (const std::exception&) {
      w->Abort();
    }
    EndExchange(std::move(req), std::move(w), keep);
  }

  // One of the two ends of a detached exchange: the handler returned, or its holder completed it. The
  // second completes the answer.
  void ExchangeEnded(bool by_handler) {
    {
      base::MutexLock lock(&exchange_.mu);
      (by_handler ? exchange_.handler_returned : exchange_.completed) = true;
      if (!exchange_.handler_returned || !exchange_.completed) return;
    }
    exchange_.w->FinishNoWait([self = this->shared_from_this()](bool keep) {
      // The writer may still be on the stack that called this: it is freed from the strand.
      net::post(self->strand_, [self, keep] {
        std::unique_ptr<RequestImpl> req;
        std::unique_ptr<ResponseWriterImpl> w;
        {
          base::MutexLock lock(&self->exchange_.mu);
          req = std::move(self->exchange_.req);
          w = std::move(self->exchange_.w);
          self->exchange_.detached = self->exchange_.handler_returned = self->exchange_.completed = false;
        }
        self->EndExchange(std::move(req), std::move(w), keep);
      });
    });
  }

  void EndExchange(std::unique_ptr<RequestImpl> req, std::unique_ptr<ResponseWriterImpl> w, bool keep) {
    const bool unread = !req->BodyDone();
    keep = keep && req->BodyDone() && !req->BodyFailed();
    w.reset();
    req->context = base::Context::Background();
    req.reset();
    net::post(strand_, [self = this->shared_from_this(), keep, unread] { self->AfterHandler(keep, unread); });
  }

  void AfterHandler(bool keep, bool unread) {
    StopWatch();
    cancel_();
    cancel_ = base::CancelFunc();
    parser_.reset();
    read_deadline_.reset();
    write_deadline_.reset();
    if (closing_) return Drop();
    if (!keep || core_->ShuttingDown()) return CloseGracefully(unread);
    Next();
  }

  // Sends `answer` and closes; `unread` when request bytes may still come.
  void Refuse(std::string answer, bool unread) {
    state_ = State::kClosing;
    canned_ = std::move(answer);
    Arm(write_, SteadyClock::now() + kLingerTime);
    net::async_write(stream_, net::buffer(canned_), [self = this->shared_from_this(), unread](ErrorCode ec, size_t) {
      self->Disarm(self->write_);
      if (ec) return self->Drop();
      self->CloseGracefully(unread);
    });
  }

  void CloseGracefully(bool unread) {
    state_ = State::kClosing;
    if constexpr (kTls) {
      // The close alert, waiting briefly for the client's.
      Arm(write_, SteadyClock::now() + kLingerTime);
      stream_.async_shutdown([self = this->shared_from_this(), unread](ErrorCode) {
        self->Disarm(self->write_);
        self->HalfClose(unread);
      });
    } else {
      HalfClose(unread);
    }
  }

  void HalfClose(bool unread) {
    ErrorCode ignored;
    Sock().shutdown(net::socket_base::shutdown_send, ignored);
    if (!unread || closing_) return Drop();
    linger_buf_.resize(4096);
    linger_read_ = 0;
    Arm(read_, SteadyClock::now() + kLingerTime);
    Linger();
  }

  // Reads and drops input until the client closes, for at most `kLingerTime`.
  void Linger() {
    Sock().async_read_some(net::buffer(linger_buf_), [self = this->shared_from_this()](ErrorCode ec, size_t n) {
      self->linger_read_ += n;
      if (ec || self->closing_ || self->linger_read_ > kMaxPostHandlerReadBytes) {
        self->Disarm(self->read_);
        return self->Drop();
      }
      self->Linger();
    });
  }

  void CutSocket() {
    ErrorCode ignored;
    Sock().shutdown(net::socket_base::shutdown_both, ignored);
    Sock().cancel(ignored);
  }

  void Drop() {
    state_ = State::kClosing;
    closing_ = true;
    StopWatch();
    CutSocket();
    read_.timer.cancel();
    write_.timer.cancel();
  }

  void WatchPeer() {
    watching_ = true;
    const uint64_t gen = ++watch_gen_;
    Sock().async_wait(net::socket_base::wait_read, [self = this->shared_from_this(), gen](ErrorCode ec) {
      if (ec || !self->watching_ || gen != self->watch_gen_) return;
      self->CheckPeer(gen);
    });
  }

  void CheckPeer(uint64_t gen) {
    const int fd = Sock().native_handle();
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      watching_ = false;
      return WatchPeer();
    }
    bool gone = n <= 0;
    if (!gone) {
      // Bytes wait unread (a pipelined request, a TLS record): only a closed read side counts.
      pollfd p{fd, POLLRDHUP, 0};
      gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    if (gone) {
      watching_ = false;
      cancel_();
      return;
    }
    watch_timer_.expires_after(kPeerRecheck);
    watch_timer_.async_wait([self = this->shared_from_this(), gen](ErrorCode ec) {
      if (ec || !self->watching_ || gen != self->watch_gen_) return;
      self->CheckPeer(gen);
    });
  }

  void StopWatch() {
    if (!watching_) return;
    watching_ = false;
    ++watch_gen_;
    watch_timer_.cancel();
    // Ends the pending wait; nothing else is pending once the handler has returned.
    ErrorCode ignored;
    Sock().cancel(ignored);
  }

  const std::shared_ptr<Core> core_;
  const uint64_t id_;
  Stream stream_;
  Strand strand_;
  const std::string remote_addr_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  State state_ = State::kIdle;
  bool closing_ = false;
  base::CancelFunc cancel_;
  std::optional<SteadyClock::time_point> read_deadline_;
  std::optional<SteadyClock::time_point> write_deadline_;
  Deadline read_;
  Deadline write_;
  Timer watch_timer_;
  bool watching_ = false;
  uint64_t watch_gen_ = 0;
  std::string canned_;
  std::vector<char> linger_buf_;
  size_t linger_read_ = 0;
  // The exchange a handler took off its thread, until both its handler returned and its holder completed it.
  struct Exchange {
    base::Mutex mu;
    bool detached ABSL_GUARDED_BY(mu) = false;
    bool handler_returned ABSL_GUARDED_BY(mu) = false;
    bool completed ABSL_GUARDED_BY(mu) = false;
    std::unique_ptr<RequestImpl> req;
    std::unique_ptr<ResponseWriterImpl> w;
  };
  Exchange exchange_;
};

// Accepts connections on one listener until stopped.
class ListenLoop : public std::enable_shared_from_this<ListenLoop> {
 public:
  ListenLoop(std::shared_ptr<Core> core, net::io_context& io, int listen_fd)
      : core_(std::move(core)), io_(io), listen_fd_(listen_fd), strand_(net::make_strand(io)), acceptor_(strand_),
        retry_(strand_) {}

  base::Result<void> Open() {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return base::Fail(SysError("accept", errno));
    // The acceptor owns a descriptor of its own; the listener keeps its own and closes it.
    const int fd = ::fcntl(listen_fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return base::Fail(SysError("accept", errno));
    ErrorCode ec;
    acceptor_.assign(net::generic::stream_protocol(ss.ss_family, SOCK_STREAM), fd, ec);
    if (ec) {
      ::close(fd);
      return base::Fail(base::Error(fmt::format("accept: {}", ec.message())));
    }
    return base::Ok();
  }

  int listen_fd() const { return listen_fd_; }

  void Start() {
    net::dispatch(strand_, [self = shared_from_this()] { self->Accept(); });
  }

  void Stop() {
    net::dispatch(strand_, [self = shared_from_this()] {
      self->stopped_ = true;
      ErrorCode ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
      self->Finish(base::Fail(kErrServerClosed));
    });
  }

  base::Result<void> Wait() {
    base::MutexLock lock(&mu_);
    done_.Wait(lock, [this] { return result_.has_value(); });
    return *result_;
  }

 private:
  void Finish(base::Result<void> r) {
    base::MutexLock lock(&mu_);
    if (!result_) result_ = std::move(r);
    done_.SignalAll();
  }

  void Accept() {
    if (stopped_) return;
    try {
      // The connection lives on a context of its own choosing, not necessarily the listener's.
      peer_.emplace(net::make_strand(NextIoContext(io_)));
      acceptor_.async_accept(*peer_, peer_addr_, [self = shared_from_this()](ErrorCode ec) { self->OnAccept(ec); });
    } catch (const std::exception&) {
      RetryLater();
    }
  }

  void RetryLater() {
    // Out of descriptors or memory for now: try again a little later rather than give up serving.
    retry_delay_ = std::min(std::max(retry_delay_ * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
    retry_.expires_after(retry_delay_);
    retry_.async_wait([self = shared_from_this()](ErrorCode ec) {
      if (!ec) self->Accept();
    });
  }

  void OnAccept(ErrorCode ec) {
    if (stopped_) return;
    if (ec) {
      if (ec == net::error::connection_aborted || ec == net::error::would_block || ec == net::error::interrupted ||
          ec == net::error::try_again) {
        return Accept();
      }
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
          ec.value() == ENFILE) {
        return RetryLater();
      }
      // A listener shut down by `Shutdown` fails its accepts.
      if (core_->ShuttingDown()) return Finish(base::Fail(kErrServerClosed));
      return Finish(base::Fail(base::Error(fmt::format("accept: {}", ec.message()))));
    }
    retry_delay_ = std::chrono::milliseconds(0);
    Admit(std::move(*peer_));
    peer_.reset();
    Accept();
  }

  // Starts serving `sock`, or refuses it.
  void Admit(Socket sock) {
    const sockaddr* peer = peer_addr_.data();
    const bool is_tcp = peer->sa_family == AF_INET || peer->sa_family == AF_INET6;
    if (is_tcp) {
      const int one = 1;
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    uint64_t id;
    {
      base::MutexLock lock(&core_->mu);
      if (core_->shutting_down) return;
      const size_t limit = core_->options.max_connections;
      if (limit > 0 && core_->conns.size() >= limit) {
        if (!core_->ssl) {
          static const std::string busy = CannedAnswer(503, "Service Unavailable");
          [[maybe_unused]] ssize_t n = ::send(sock.native_handle(), busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        return;  // the socket closes as it goes
      }
      id = core_->next_id++;
      core_->conns.emplace(id, std::weak_ptr<ConnControl>());
    }
    try {
      std::string remote = FormatAddr(peer);
      if (core_->ssl) {
        auto conn = std::make_shared<Conn<TlsStream>>(core_, id, TlsStream(std::move(sock), *core_->ssl), std::move(remote));
        Register(id, conn);
        conn->Start();
      } else {
        auto conn = std::make_shared<Conn<Socket>>(core_, id, std::move(sock), std::move(remote));
        Register(id, conn);
        conn->Start();
      }
    } catch (const std::exception&) {
      core_->Forget(id);
    }
  }

  void Register(uint64_t id, const std::shared_ptr<ConnControl>& conn) {
    base::MutexLock lock(&core_->mu);
    core_->conns[id] = conn;
  }

  const std::shared_ptr<Core> core_;
  net::io_context& io_;
  const int listen_fd_;
  Strand strand_;
  Acceptor acceptor_;
  Timer retry_;
  std::chrono::milliseconds retry_delay_{0};
  bool stopped_ = false;
  std::optional<Socket> peer_;
  net::generic::stream_protocol::endpoint peer_addr_;

  base::Mutex mu_;
  base::CondVar done_;
  std::optional<base::Result<void>> result_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

struct Server::Impl {
  std::shared_ptr<Core> core;
  std::vector<std::shared_ptr<ListenLoop>> loops ABSL_GUARDED_BY(core->mu);

  base::Result<void> PrepareTls();
  // Stops accepting and shuts the listeners down; under the core's lock.
  void StopListening() ABSL_EXCLUSIVE_LOCKS_REQUIRED(core->mu);
};

base::Result<void> Server::Impl::PrepareTls() {
  if (!core->options.tls) return base::Ok();
  base::MutexLock lock(&core->mu);
  if (core->ssl) return base::Ok();
  // The context is shared with the caller: Asio's wrapper frees the reference it is given.
  if (SSL_CTX_up_ref(core->options.tls.get()) != 1) return base::Fail("http: cannot take the TLS context");
  core->ssl.emplace(core->options.tls.get());
  return base::Ok();
}

void Server::Impl::StopListening() {
  core->shutting_down = true;
  for (auto& loop : loops) {
    // Refuses new connections at once; the listener still owns (and closes) its descriptor.
    ::shutdown(loop->listen_fd(), SHUT_RDWR);
    loop->Stop();
  }
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<Core>(std::move(handler), std::move(options)), {}})) {}

Server::~Server() {
  Close();
  {
    base::MutexLock lock(&impl_->core->mu);
    impl_->core->changed.Wait(lock, [&] { return impl_->core->conns.empty() && impl_->core->serving == 0; });
  }
  impl_->core->pool.Stop();
}

base::Result<void> Server::Serve(Listener& listener) {
  Core& core = *impl_->core;
  {
    base::MutexLock lock(&core.mu);
    if (core.shutting_down) return base::Fail(kErrServerClosed);
    ++core.serving;
  }
  std::shared_ptr<ListenLoop> loop;
  auto done = [&] {
    base::MutexLock lock(&core.mu);
    if (loop) std::erase(impl_->loops, loop);
    --core.serving;
    core.changed.SignalAll();
  };
  if (auto r = impl_->PrepareTls(); !r) {
    done();
    return r;
  }
  if (listener.Fd() < 0) {
    done();
    return base::Fail(SysError("accept", EBADF));
  }
  auto io = IoContext();
  if (!io) {
    done();
    return base::Fail(io.error());
  }
  loop = std::make_shared<ListenLoop>(impl_->core, **io, listener.Fd());
  if (auto r = loop->Open(); !r) {
    loop.reset();
    done();
    return r;
  }
  {
    base::MutexLock lock(&core.mu);
    if (core.shutting_down) {
      loop.reset();
      --core.serving;
      core.changed.SignalAll();
      return base::Fail(kErrServerClosed);
    }
    impl_->loops.push_back(loop);
  }
  loop->Start();
  auto result = loop->Wait();
  done();
  return result;
}

base::Result<void> Server::Shutdown(const base::Context& ctx) {
  Core& core = *impl_->core;
  auto wake = ctx.OnDone([&core] {
    base::MutexLock lock(&core.mu);
    core.changed.SignalAll();
  });
  std::vector<std::shared_ptr<ConnControl>> conns;
  {
    base::MutexLock lock(&core.mu);
    impl_->StopListening();
    conns = core.Conns();
  }
  for (auto& c : conns) c->CloseIfIdle();
  conns.clear();
  base::MutexLock lock(&core.mu);
  core.changed.Wait(lock, [&] { return core.conns.empty() || ctx.Done(); });
  if (!core.conns.empty()) return base::Fail(*ctx.Err());
  return base::Ok();
}

void Server::Close() {
  Core& core = *impl_->core;
  std::vector<std::shared_ptr<ConnControl>> conns;
  {
    base::MutexLock lock(&core.mu);
    impl_->StopListening();
    conns = core.Conns();
  }
  for (auto& c : conns) c->CloseNow();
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
  const size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

}  // namespace pillar::httpserver
