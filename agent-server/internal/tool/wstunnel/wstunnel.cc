#include "agent-server/internal/tool/wstunnel/wstunnel.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <deque>
#include <optional>
#include <system_error>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <fmt/core.h>

#include "pillar/httpserver/request_parser.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/thread_name.h"

namespace agent_server::tool::wstunnel {

const base::Error kErrListenerClosed("use of closed network connection");

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Acceptor = net::basic_socket_acceptor<net::generic::stream_protocol>;

// A connection's socket. The WebSocket library adds "Server: <its name>/<its version>" to its upgrade
// answers and offers no way to leave it out; that tells a scanner which library to aim at, so the write of
// such an answer drops the line.
class Socket : public net::generic::stream_protocol::socket {
 public:
  using Base = net::generic::stream_protocol::socket;
  explicit Socket(Base&& socket) : Base(std::move(socket)) {}

  // The next write is the library's answer to an upgrade request.
  void AnswerUpgradeNext() { answering_upgrade_ = true; }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (!std::exchange(answering_upgrade_, false)) {
      Base::async_write_some(buffers, std::forward<Handler>(handler));
      return;
    }
    static constexpr std::string_view kBanner = "\r\nServer: " BOOST_BEAST_VERSION_STRING "\r\n";
    auto bytes = std::make_shared<std::string>(net::buffer_size(buffers), '\0');
    net::buffer_copy(net::buffer(*bytes), buffers);
    const size_t offered = bytes->size();
    const size_t head_end = bytes->find("\r\n\r\n");
    const size_t banner = bytes->find(kBanner);
    // Within the head only (it ends the head when it is the last field); the line end before it stays.
    if (banner != std::string::npos && head_end != std::string::npos && banner <= head_end) {
      bytes->erase(banner + 2, kBanner.size() - 2);
    }
    auto executor = net::get_associated_executor(handler, get_executor());
    // The caller counts what it offered as written: the dropped line is part of it.
    net::async_write(static_cast<Base&>(*this), net::buffer(*bytes),
                     net::bind_executor(executor, [bytes, offered, handler = std::forward<Handler>(handler)](
                                                      beast::error_code ec, size_t) mutable {
                       std::move(handler)(ec, ec ? 0 : offered);
                     }));
  }

 private:
  bool answering_upgrade_ = false;
};

// Closing the WebSocket ends the connection as it would a plain socket's (found by argument-dependent lookup).
template <class Handler>
void async_teardown(beast::role_type role, Socket& socket, Handler&& handler) {
  websocket::async_teardown(role, static_cast<Socket::Base&>(socket), std::forward<Handler>(handler));
}

// What the relay moves at once in either direction; one message per chunk towards the peer.
constexpr size_t kChunk = 64 * 1024;
constexpr int64_t kDefaultReadLimit = 32768;
constexpr int kIoThreads = 2;
// Upgraded connections the server has not taken yet; beyond this a new one is told to come back later
// rather than queued without end while the server is slow to accept.
constexpr size_t kMaxPending = 1024;

std::string_view Sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated header value lists `token`.
bool ListsToken(std::string_view value, std::string_view token, bool case_sensitive) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = Trim(value.substr(0, comma));
    if (case_sensitive ? item == token : Lower(item) == Lower(token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The host (with port) of an Origin header value such as "https://app.example.com:8443".
std::string OriginHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  return Lower(rest.substr(0, rest.find('/')));
}

// Why the upgrade request is refused (status and text), or nothing when it may proceed.
std::optional<std::pair<http::status, std::string>> CheckUpgrade(const http::request<http::empty_body>& req,
                                                                  const AcceptOptions& options) {
  if (!websocket::is_upgrade(req)) {
    return std::pair(http::status::upgrade_required, std::string("a WebSocket upgrade is required"));
  }
  auto origin = req.find(http::field::origin);
  if (origin == req.end() || options.insecure_skip_verify) return std::nullopt;
  const std::string host = OriginHost(Sv(origin->value()));
  if (host.empty()) {
    return std::pair(http::status::forbidden, fmt::format("origin \"{}\" is not a URL", Sv(origin->value())));
  }
  if (host == Lower(Sv(req[http::field::host]))) return std::nullopt;
  for (const std::string& pattern : options.origin_patterns) {
    if (::fnmatch(Lower(pattern).c_str(), host.c_str(), 0) == 0) return std::nullopt;
  }
  return std::pair(http::status::forbidden, fmt::format("origin \"{}\" is not allowed", Sv(origin->value())));
}

class Server;

// One upgraded (or upgrading) connection. Every member is touched on its strand only, except `Attach`,
// which posts there. Lives as long as an operation of its own is pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket socket, Server& server);
  ~Session();

  void Start();
  // Hands the connection over: `fd` is the relay's end of the socket pair.
  void Attach(base::ScopedFd fd);
  // Serving ended while the connection waited to be handed over.
  void ShutDown();

 private:
  void OnRequest(beast::error_code ec);
  void Refuse(http::status status, std::string text);
  void OnAccepted(beast::error_code ec, bool offered);
  void ArmTimer(std::chrono::nanoseconds timeout);
  // The session no longer counts as an upgrade in progress (handed over or ended); once.
  void StopCounting();
  void ReadMessage();
  void OnRead(beast::error_code ec, size_t n);
  void WriteToPipe(size_t n);
  void ReadPipe();
  void CloseWs(websocket::close_code code, std::string reason);
  void Finish();
  void LeavePending();

  Server& server_;
  // The connection's strand (its socket was made on one): every handler of the session runs there.
  net::any_io_executor strand_;
  websocket::stream<Socket> ws_;
  beast::flat_buffer http_buffer_;
  std::optional<pillar::httpserver::RequestParser<http::empty_body>> parser_;
  std::shared_ptr<http::response<http::string_body>> refusal_;
  net::steady_timer handshake_timer_;
  std::optional<net::local::stream_protocol::socket> pipe_;
  std::array<char, kChunk> from_ws_;
  std::array<char, kChunk> from_pipe_;
  // A chunk read before the hand-over, relayed once it happens.
  size_t held_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool pending_ = false;
  bool counted_ = true;
  std::optional<websocket::close_reason> close_after_write_;
  // Bytes of the message being read so far.
  int64_t message_bytes_ = 0;
};

// What the listener's sessions and its callers share.
class Server final : public Listener {
 public:
  Server(const ListenerWrapper& settings, pillar::httpserver::Listener listener, int acceptor_fd)
      : settings_(settings),
        listener_(std::move(listener)),
        network_(listener_.Network()),
        address_(listener_.Address()),
        read_limit_(settings.read_limit > 0 ? settings.read_limit : kDefaultReadLimit),
        work_(net::make_work_guard(ioc_)),
        acceptor_(net::make_strand(ioc_)) {
    const int family = network_ == "unix" ? AF_UNIX : (address_.starts_with("[") ? AF_INET6 : AF_INET);
    acceptor_.assign(net::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), acceptor_fd);
    handshake_timeout_ = settings.read_header_timeout.count() > 0 ? settings.read_header_timeout
                         : settings.read_timeout.count() > 0     ? settings.read_timeout
                                                                 : ListenerWrapper::kDefaultHandshakeTimeout;
    for (int i = 0; i < kIoThreads; ++i) {
      try {
        threads_.emplace_back([this] {
          base::SetThreadName("websocket-io");
          ioc_.run();
        });
      } catch (const std::system_error& e) {
        // Fewer threads only serve slower; none at all is reported by `Wrap`.
        if (threads_.empty()) start_error_ = std::string("wrap listener: cannot start an I/O thread: ") + e.what();
        break;
      }
    }
    if (start_error_) return;
    net::post(acceptor_.get_executor(), [this] { AcceptNext(); });
  }

  ~Server() override {
    Close();
    work_.reset();
    ioc_.stop();
    for (std::jthread& t : threads_) t.join();
    // Sessions still referenced by unrun handlers go with the context, before the state they use.
    threads_.clear();
  }

  base::Result<base::ScopedFd> Accept() override {
    std::shared_ptr<Session> session;
    {
      base::MutexLock lock(&mu_);
      changed_.Wait(lock, [&] { return serve_error_.has_value() || !pending_.empty(); });
      if (serve_error_) return base::Fail(*serve_error_);
      session = std::move(pending_.front());
      pending_.pop_front();
      changed_.SignalAll();
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
      const int err = errno;
      session->Attach(base::ScopedFd());
      return base::Fail(fmt::format("accept: socketpair: {}", base::ErrnoText(err)));
    }
    session->Attach(base::ScopedFd(fds[0]));
    return base::ScopedFd(fds[1]);
  }

  void Close() override { (void)CloseListener(); }

  base::Result<void> CloseListener() override {
    EndServing(base::Wrap(kErrListenerClosed, fmt::format("accept {} {}", network_, address_)));
    return base::Ok();
  }

  const std::string& Network() const override { return network_; }
  const std::string& Addr() const override { return address_; }

  base::Result<void> Shutdown(const base::Context& ctx) override {
    EndServing(pillar::httpserver::kErrServerClosed);
    auto wake = ctx.OnDone([this] {
      base::MutexLock lock(&mu_);
      changed_.SignalAll();
    });
    base::MutexLock lock(&mu_);
    changed_.Wait(lock, [&] { return in_progress_ == 0 || ctx.Done(); });
    if (in_progress_ != 0) return base::Fail(*ctx.Err());
    return base::Ok();
  }

  // For sessions.
  net::io_context& Io() { return ioc_; }
  int64_t ReadLimit() const { return read_limit_; }
  std::chrono::nanoseconds HandshakeTimeout() const { return handshake_timeout_; }
  const ListenerWrapper& Settings() const { return settings_; }

  // A session began its upgrade, or stopped counting as one.
  void Began() {
    base::MutexLock lock(&mu_);
    ++in_progress_;
  }
  // A session's connection opened or closed.
  void Opened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void Closed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  void Ended() {
    base::MutexLock lock(&mu_);
    --in_progress_;
    changed_.SignalAll();
  }
  const std::optional<std::string>& StartError() const { return start_error_; }

  enum class Offered { kQueued, kEnded, kFull };
  // Queues an upgraded session for `Accept`.
  Offered Offer(std::shared_ptr<Session> session) {
    base::MutexLock lock(&mu_);
    if (serve_error_) return Offered::kEnded;
    if (pending_.size() >= kMaxPending) return Offered::kFull;
    pending_.push_back(std::move(session));
    changed_.SignalAll();
    return Offered::kQueued;
  }
  // Takes a session out of the queue; false when `Accept` took it already.
  bool Withdraw(const Session* session) {
    base::MutexLock lock(&mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->get() == session) {
        pending_.erase(it);
        changed_.SignalAll();
        return true;
      }
    }
    return false;
  }

 private:
  void AcceptNext() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, Socket::Base socket) {
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
            ec == net::error::connection_aborted || ec.value() == ENFILE) {
          // Out of resources for now: try again shortly instead of ending the service.
          auto timer = std::make_shared<net::steady_timer>(acceptor_.get_executor(), std::chrono::milliseconds(50));
          timer->async_wait([this, timer](beast::error_code) { AcceptNext(); });
          return;
        }
        EndServing(base::Error(fmt::format("accept {} {}: {}", network_, address_, ec.message())));
        return;
      }
      const size_t cap = settings_.max_connections;
      if (cap != 0 && open_.load(std::memory_order_relaxed) >= cap) {
        // Full: closed at once, before it costs more than its accept.
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(Socket(std::move(socket)), *this)->Start();
      }
      AcceptNext();
    });
  }

  // Serving ends once, with `err`: the listener closes and the queued sessions are shut down.
  void EndServing(base::Error err) {
    std::deque<std::shared_ptr<Session>> waiting;
    {
      base::MutexLock lock(&mu_);
      if (serve_error_) return;
      serve_error_ = std::move(err);
      waiting.swap(pending_);
      changed_.SignalAll();
    }
    net::post(acceptor_.get_executor(), [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    listener_.Close();
    for (auto& s : waiting) s->ShutDown();
  }

  const ListenerWrapper settings_;
  pillar::httpserver::Listener listener_;
  const std::string network_;
  const std::string address_;
  const int64_t read_limit_;
  std::chrono::nanoseconds handshake_timeout_{0};
  std::optional<std::string> start_error_;

  base::Mutex mu_;
  base::CondVar changed_;
  std::optional<base::Error> serve_error_ ABSL_GUARDED_BY(mu_);
  // Upgraded connections waiting for `Accept`, oldest first.
  std::deque<std::shared_ptr<Session>> pending_ ABSL_GUARDED_BY(mu_);
  // Sessions that have not been handed over and not ended: what `Shutdown` waits for.
  int in_progress_ ABSL_GUARDED_BY(mu_) = 0;
  // Sessions alive, upgrading or relaying: their connections are open.
  std::atomic<size_t> open_{0};

  // The I/O context outlives the sessions its handlers hold; the threads that run it stop first.
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  Acceptor acceptor_;
  std::vector<std::jthread> threads_;
};

Session::Session(Socket socket, Server& server)
    : server_(server),
      strand_(socket.get_executor()),
      ws_(std::move(socket)),
      handshake_timer_(strand_) {
  server_.Began();
  server_.Opened();
}

Session::~Session() {
  StopCounting();
  server_.Closed();
}

void Session::StopCounting() {
  if (std::exchange(counted_, false)) server_.Ended();
}

void Session::ArmTimer(std::chrono::nanoseconds timeout) {
  handshake_timer_.expires_after(timeout);
  handshake_timer_.async_wait(net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    // The client did not complete the upgrade (or take the refusal) in time.
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).close(ignored);
  }));
}

void Session::Start() {
  ArmTimer(server_.HandshakeTimeout());
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(
      server_.Settings().max_header_bytes > 0 ? server_.Settings().max_header_bytes : 1 << 20));
  parser_->body_limit(0);
  http::async_read(ws_.next_layer(), http_buffer_, *parser_,
                   net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t) {
                     self->OnRequest(ec);
                   }));
}

void Session::OnRequest(beast::error_code ec) {
  if (ec == http::error::header_limit) {
    return Refuse(http::status::request_header_fields_too_large, "request header fields too large");
  }
  // A request that is not HTTP, or one with a body, which an upgrade has no use for: answered as any HTTP
  // server answers it. A connection that ended or timed out gets nothing.
  if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return Refuse(http::status::bad_request, "bad request");
  }
  if (ec) return Finish();
  const http::request<http::empty_body>& req = parser_->get();
  if (auto refused = CheckUpgrade(req, server_.Settings().accept_options)) {
    return Refuse(refused->first, std::move(refused->second));
  }
  const bool offered = ListsToken(Sv(req[http::field::sec_websocket_protocol]), kTunnelSubprotocol, true);
  ws_.set_option(websocket::stream_base::decorator([offered](websocket::response_type& res) {
    if (offered) res.set(http::field::sec_websocket_protocol, std::string(kTunnelSubprotocol));
  }));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(server_.HandshakeTimeout());
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  const AcceptOptions& options = server_.Settings().accept_options;
  if (options.compression_mode != CompressionMode::kDisabled) {
    websocket::permessage_deflate pmd;
    pmd.server_enable = true;
    pmd.server_no_context_takeover = options.compression_mode == CompressionMode::kNoContextTakeover;
    ws_.set_option(pmd);
  }
  // The relay enforces the read limit itself, so that the close says which limit was hit.
  ws_.read_message_max(0);
  ws_.auto_fragment(false);
  ws_.binary(true);
  ws_.next_layer().AnswerUpgradeNext();
  ws_.async_accept(req, net::bind_executor(strand_, [self = shared_from_this(), offered](beast::error_code ec) {
                     self->OnAccepted(ec, offered);
                   }));
}

void Session::Refuse(http::status status, std::string text) {
  // A request that did not parse has no version of its own.
  const unsigned version = parser_->get().version() == 10 ? 10 : 11;
  refusal_ = std::make_shared<http::response<http::string_body>>(status, version);
  refusal_->set(http::field::content_type, "text/plain; charset=utf-8");
  refusal_->set(http::field::connection, "close");
  if (status == http::status::upgrade_required) refusal_->set(http::field::upgrade, "websocket");
  refusal_->body() = std::move(text) + "\n";
  refusal_->prepare_payload();
  if (server_.Settings().write_timeout.count() > 0) ArmTimer(server_.Settings().write_timeout);
  http::async_write(ws_.next_layer(), *refusal_,
                    net::bind_executor(strand_, [self = shared_from_this()](beast::error_code, size_t) {
                      self->Finish();
                    }));
}

void Session::OnAccepted(beast::error_code ec, bool offered) {
  handshake_timer_.cancel();
  if (ec) return Finish();
  if (!offered) {
    // Upgraded, but without the one subprotocol a tunnel speaks: none was negotiated.
    return CloseWs(websocket::close_code::protocol_error,
                   fmt::format("Expecting \"{}\" subprotocol, got \"{}\"", kTunnelSubprotocol, ""));
  }
  parser_.reset();
  pending_ = true;
  switch (server_.Offer(shared_from_this())) {
    case Server::Offered::kQueued:
      break;
    case Server::Offered::kEnded:
      pending_ = false;
      return CloseWs(websocket::close_code::going_away, "Shutting down");
    case Server::Offered::kFull:
      pending_ = false;
      return CloseWs(websocket::close_code::try_again_later, "Too many connections waiting");
  }
  // Reading now notices a client that leaves before the hand-over; what it sends meanwhile is held.
  ReadMessage();
}

void Session::ShutDown() {
  net::post(strand_, [self = shared_from_this()] {
    self->pending_ = false;
    self->CloseWs(websocket::close_code::going_away, "Shutting down");
  });
}

void Session::Attach(base::ScopedFd fd) {
  net::post(strand_, [self = shared_from_this(), fd = std::make_shared<base::ScopedFd>(std::move(fd))]() mutable {
    self->pending_ = false;
    if (self->finished_ || self->closing_) {
      // Ended between the hand-over and now: the caller's end sees the connection close at once.
      return;
    }
    if (!*fd) return self->CloseWs(websocket::close_code::internal_error, "");
    self->pipe_.emplace(self->strand_);
    beast::error_code ec;
    self->pipe_->assign(net::local::stream_protocol(), fd->Release(), ec);
    // Handed over: no longer the HTTP side's to wait for.
    self->StopCounting();
    if (ec) return self->CloseWs(websocket::close_code::internal_error, "");
    self->ReadPipe();
    if (self->held_ > 0) {
      self->WriteToPipe(std::exchange(self->held_, 0));
    } else if (!self->reading_) {
      self->ReadMessage();
    }
  });
}

void Session::ReadMessage() {
  if (closing_ || finished_) return;
  reading_ = true;
  ws_.async_read_some(net::buffer(from_ws_), net::bind_executor(strand_, [self = shared_from_this()](
                                                                              beast::error_code ec, size_t n) {
                        self->reading_ = false;
                        self->OnRead(ec, n);
                      }));
}

void Session::OnRead(beast::error_code ec, size_t n) {
  if (ec) {
    if (ec == websocket::error::closed && pipe_) {
      // The peer closed the WebSocket: a normal or going-away close is the end of the stream.
      const auto code = ws_.reason().code;
      if (code == websocket::close_code::normal || code == websocket::close_code::going_away) {
        beast::error_code ignored;
        pipe_->shutdown(net::socket_base::shutdown_send, ignored);
        closing_ = true;
        return;
      }
    }
    if (pending_) {
      // Gone before anyone took it: it is never handed over.
      LeavePending();
    }
    return Finish();
  }
  if (closing_) return;
  if (ws_.got_text()) {
    return CloseWs(websocket::close_code::unknown_data,
                   "unexpected frame type read (expected MessageBinary): MessageText");
  }
  message_bytes_ += static_cast<int64_t>(n);
  if (message_bytes_ > server_.ReadLimit()) {
    return CloseWs(websocket::close_code::too_big, fmt::format("read limited at {} bytes", server_.ReadLimit() + 1));
  }
  if (ws_.is_message_done()) message_bytes_ = 0;
  if (n == 0) return ReadMessage();
  if (!pipe_) {
    held_ = n;
    return;
  }
  WriteToPipe(n);
}

void Session::WriteToPipe(size_t n) {
  net::async_write(*pipe_, net::buffer(from_ws_.data(), n),
                   net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t) {
                     if (ec) return self->CloseWs(websocket::close_code::normal, "");
                     self->ReadMessage();
                   }));
}

void Session::ReadPipe() {
  pipe_->async_read_some(
      net::buffer(from_pipe_), net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t n) {
        if (ec) {
          // The owner closed its end (or it broke): the WebSocket closes normally.
          return self->CloseWs(websocket::close_code::normal, "");
        }
        if (self->closing_) return;
        self->writing_ = true;
        self->ws_.async_write(net::buffer(self->from_pipe_.data(), n),
                              net::bind_executor(self->strand_, [self](beast::error_code ec, size_t) {
                                self->writing_ = false;
                                if (self->close_after_write_) {
                                  auto reason = std::move(*self->close_after_write_);
                                  self->close_after_write_.reset();
                                  self->closing_ = false;
                                  return self->CloseWs(static_cast<websocket::close_code>(reason.code),
                                                       std::string(reason.reason.data(), reason.reason.size()));
                                }
                                if (ec) return self->Finish();
                                self->ReadPipe();
                              }));
      }));
}

void Session::CloseWs(websocket::close_code code, std::string reason) {
  if (finished_ || closing_) return;
  closing_ = true;
  if (writing_) {
    // One write at a time, and a close is a write: it goes once the message in flight has.
    close_after_write_ = websocket::close_reason(code, reason);
    return;
  }
  ws_.async_close(websocket::close_reason(code, reason),
                  net::bind_executor(strand_, [self = shared_from_this()](beast::error_code) { self->Finish(); }));
}

void Session::LeavePending() {
  if (pending_ && server_.Withdraw(this)) pending_ = false;
}

void Session::Finish() {
  if (finished_) return;
  LeavePending();
  finished_ = true;
  handshake_timer_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
  if (pipe_) pipe_->close(ignored);
  StopCounting();
}

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenerWrapper::Wrap(pillar::httpserver::Listener listener) const {
  // The acceptor gets a descriptor of its own: the wrapped listener keeps (and closes) the original.
  const int fd = ::fcntl(listener.Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("wrap listener: {}", base::ErrnoText(errno)));
  auto server = std::make_unique<Server>(*this, std::move(listener), fd);
  if (server->StartError()) return base::Fail(*server->StartError());
  return std::unique_ptr<Listener>(std::move(server));
}

}  // namespace agent_server::tool::wstunnel
