/*
 * Serves HTTP/1.1 for tests over TCP, TLS or a unix socket with blocking calls: one thread
 * accepts, and each connection gets a thread of its own. That thread reads a request, records it,
 * runs the handler with a `Writer`, completes the answer and repeats while the connection is kept
 * alive. The mutex guards the recorded requests and the lists that shutdown needs. The destructor
 * relies on these to wake the threads and join them.
 */
#include "tests/support/http_server.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "base/probe.h"

namespace testsupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;
using tls_stream = asio::ssl::stream<tcp::socket>;

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because a string_view need not end in NUL and `strncasecmp`
    // would otherwise match on a prefix. The first match wins; a missing header and an empty one
    // both give "".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

std::vector<std::string> HttpRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) out.push_back(v);
  }
  return out;
}

namespace {

// Sends one answer in one of three forms. A declared Content-Length sends plain bytes, other
// written answers are chunked, and an answer with no write is sent whole by `Finish`. The first
// `Write` sends the head, so a status or header set after it has no effect.
template <class Stream>
class Writer : public HttpResponseWriter {
 public:
  Writer(Stream& socket, bool keep_alive) : socket_(socket), keep_alive_(keep_alive) {}

  void SetStatus(int status) override { status_ = status; }
  void SetHeader(std::string name, std::string value) override {
    headers_.emplace_back(std::move(name), std::move(value));
  }
  bool Write(std::string_view data) override {
    boost::system::error_code ec;
    if (!head_sent_ && HasContentLength()) {
      // An answer of declared length goes out as a server sends a short one: its head and bytes in one write.
      http::response<http::string_body> res{static_cast<http::status>(status_), 11};
      // `insert` keeps repeated names as separate lines, where `set` would keep the last one only.
      for (const auto& [k, v] : headers_) res.insert(k, v);
      res.keep_alive(keep_alive_);
      res.body() = std::string(data);
      http::write(socket_, res, ec);
      head_sent_ = true;
      // Later pieces go out unframed, so the handler must write as many bytes in total as it
      // declared.
      declared_length_ = true;
      return !ec;
    }
    if (!head_sent_) {
      http::response<http::empty_body> res{static_cast<http::status>(status_), 11};
      for (const auto& [k, v] : headers_) res.insert(k, v);
      res.chunked(true);
      res.keep_alive(keep_alive_);
      http::response_serializer<http::empty_body> sr{res};
      http::write_header(socket_, sr, ec);
      head_sent_ = true;
      if (ec) return false;
    }
    // A chunk of length zero would end the body. An empty write therefore just sends the head, if
    // that has not gone yet.
    if (data.empty()) return true;
    if (declared_length_) {
      asio::write(socket_, asio::buffer(data.data(), data.size()), ec);
    } else {
      asio::write(socket_, http::make_chunk(asio::buffer(data.data(), data.size())), ec);
    }
    return !ec;
  }

  // Completes the answer; false when the connection cannot be used any more.
  bool Finish() {
    boost::system::error_code ec;
    if (head_sent_) {
      // The declared length already tells the client where the body ends, so no closing chunk
      // follows.
      if (declared_length_) return true;
      asio::write(socket_, http::make_chunk_last(), ec);
      return !ec;
    }
    http::response<http::string_body> res{static_cast<http::status>(status_), 11};
    for (const auto& [k, v] : headers_) res.insert(k, v);
    res.keep_alive(keep_alive_);
    // Sets the length of the empty body, so that the client does not wait for more on a kept-alive
    // connection.
    res.prepare_payload();
    http::write(socket_, res, ec);
    return !ec;
  }

 private:
  Stream& socket_;
  bool keep_alive_;
  int status_ = 200;
  bool HasContentLength() const {
    // "Content-Length" has 14 characters; comparing 15 includes the closing NUL, so a longer name
    // that starts the same does not match.
    return std::any_of(headers_.begin(), headers_.end(),
                       [](const auto& h) { return strncasecmp(h.first.c_str(), "Content-Length", 15) == 0; });
  }

  std::vector<std::pair<std::string, std::string>> headers_;
  bool head_sent_ = false;
  bool declared_length_ = false;
};

}  // namespace

struct HttpServer::Impl {
  HttpHandler handler;
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unix_socket::acceptor unix_acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  int port = 0;
  base::Context stopping = base::Context::Background();
  base::CancelFunc stop;

  mutable base::Mutex mu;
  mutable base::CondVar changed;
  std::vector<HttpRequest> requests ABSL_GUARDED_BY(mu);
  std::map<int, int> open_fds ABSL_GUARDED_BY(mu);  // connection number -> socket
  bool closing ABSL_GUARDED_BY(mu) = false;
  // Threads of finished connections stay here until the destructor joins them.
  std::vector<std::jthread> connections ABSL_GUARDED_BY(mu);
  std::jthread accept_task;

  // Runs until accepting fails or the server is closing.
  void Accept() {
    int next = 0;
    while (true) {
      boost::system::error_code ec;
      int id = next++;
      if (!options.unix_socket_path.empty()) {
        unix_socket::socket socket(io);
        unix_acceptor.accept(socket, ec);
        if (ec) return;
        // Checking `closing` and recording the socket under one lock leaves no gap: either the
        // destructor finds the socket in `open_fds` and shuts it down, or this sees `closing` and
        // drops it.
        base::MutexLock lock(&mu);
        if (closing) return;
        open_fds[id] = socket.native_handle();
        connections.emplace_back([this, id, s = std::move(socket)]() mutable {
          Serve(id, s, "");
          Close(id, s.native_handle());
        });
        continue;
      }
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;
      // Sends small writes at once instead of holding them back to be merged. A failure here is
      // ignored.
      socket.set_option(tcp::no_delay(true), ec);
      base::MutexLock lock(&mu);
      if (closing) return;
      open_fds[id] = socket.native_handle();
      if (tls) {
        connections.emplace_back([this, id, s = std::move(socket)]() mutable {
          // Read before the socket moves into the TLS stream, because `Close` needs the number
          // afterwards.
          int fd = s.native_handle();
          tls_stream stream(std::move(s), *tls);
          boost::system::error_code hec;
          // Done on the connection's thread, so a client slow to shake hands does not hold up the
          // accepting of others.
          stream.handshake(asio::ssl::stream_base::server, hec);
          if (!hec) {
            std::string subject;
            // Null when the client sent no certificate, which leaves the subject empty. The call
            // adds a reference, so it is freed below.
            if (X509* cert = SSL_get1_peer_certificate(stream.native_handle())) {
              char buf[512];
              X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof(buf));
              subject = buf;
              X509_free(cert);
            }
            Serve(id, stream, subject);
          }
          Close(id, fd);
        });
      } else {
        connections.emplace_back([this, id, s = std::move(socket)]() mutable {
          Serve(id, s, "");
          Close(id, s.native_handle());
        });
      }
    }
  }

  void Close(int id, int fd) {
    base::MutexLock lock(&mu);
    // Removed while the socket is still open, as its owner closes it after this returns. The
    // destructor thus cannot shut down a descriptor number that has been reused.
    open_fds.erase(id);
    ::shutdown(fd, SHUT_RDWR);
  }

  template <class Stream>
  void Serve(int, Stream& socket, const std::string& client_cert_subject) {
    // Lives across requests, because a read may take in the start of the next one.
    boost::beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::string_body> parser;
      // Raises the parser's limits to 4 GiB for a body and 1 MiB for a header, so that large test
      // requests pass.
      parser.body_limit(1ull << 32);
      parser.header_limit(1 << 20);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      // Covers a client that has gone, a malformed request and the destructor's shutdown alike:
      // the connection ends without an answer.
      if (ec) break;
      base::probe::Here("test_http_server.request_read");
      auto& req = parser.get();
      HttpRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      r.chunked = req.chunked();
      r.client_cert_subject = client_cert_subject;
      {
        base::MutexLock lock(&mu);
        // Recorded before the handler runs, so a test can wait for a request whose handler is
        // still blocked.
        requests.push_back(r);
      }
      changed.SignalAll();
      Writer<Stream> w(socket, req.keep_alive());
      // With no handler, `Finish` answers 200 with an empty body.
      if (handler) handler(r, w);
      base::probe::Here("test_http_server.answer_write");
      if (!w.Finish() || !req.keep_alive()) break;
    }
  }
};

HttpServer::HttpServer(HttpHandler handler) : HttpServer(std::move(handler), Options{}) {}

HttpServer::HttpServer(HttpHandler handler, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  std::tie(impl_->stopping, impl_->stop) = base::WithCancel(base::Context::Background());
  const Options& o = impl_->options;
  // A socket file left from an earlier server would make `bind` fail, so it is removed first.
  // Opening, binding and listening throw on an error.
  if (!o.unix_socket_path.empty()) {
    ::unlink(o.unix_socket_path.c_str());
    unix_socket::endpoint ep(o.unix_socket_path);
    impl_->unix_acceptor.open(ep.protocol());
    impl_->unix_acceptor.bind(ep);
    impl_->unix_acceptor.listen();
  } else {
    if (!o.tls_cert_pem.empty()) {
      impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      impl_->tls->use_certificate_chain(asio::buffer(o.tls_cert_pem));
      impl_->tls->use_private_key(asio::buffer(o.tls_key_pem), asio::ssl::context::pem);
      if (!o.client_ca_pem.empty()) {
        impl_->tls->add_certificate_authority(asio::buffer(o.client_ca_pem));
        // A certificate that does not verify against the CA fails the handshake. A client that
        // sends none is still served, with an empty subject.
        impl_->tls->set_verify_mode(asio::ssl::verify_peer);
      }
    }
    // Port 0 lets the system choose; the real port is read back after the bind.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
  }
  // Started last, when the socket already listens and everything `Accept` reads is set.
  impl_->accept_task = std::jthread([this] { impl_->Accept(); });
}

HttpServer::~HttpServer() {
  // Cancels `Stopping()` first, so handlers that watch it return; the joins below wait for them.
  impl_->stop();
  std::vector<std::jthread> connections;
  {
    base::MutexLock lock(&impl_->mu);
    impl_->closing = true;
    // Shutting the sockets down wakes the tasks blocked on them; the tasks close them.
    for (const auto& [id, fd] : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  if (impl_->options.unix_socket_path.empty()) {
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  } else {
    // A listening unix socket is not woken by a shutdown: a last connection wakes the accept, which then sees
    // the server closing.
    boost::system::error_code ignored;
    unix_socket::socket waker(impl_->io);
    waker.connect(unix_socket::endpoint(impl_->options.unix_socket_path), ignored);
  }
  // Must end before the list is taken, since `Accept` can still add a connection until then.
  impl_->accept_task.join();
  {
    base::MutexLock lock(&impl_->mu);
    // Moved out so that the joins happen without `mu`, which the connection threads need to record
    // requests and to close. Clearing the list joins them.
    connections = std::move(impl_->connections);
  }
  connections.clear();
}

int HttpServer::Port() const { return impl_->port; }

std::string HttpServer::Url() const {
  if (!impl_->options.unix_socket_path.empty()) return impl_->options.unix_socket_path;
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

const base::Context& HttpServer::Stopping() const { return impl_->stopping; }

std::vector<HttpRequest> HttpServer::Requests() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->requests;
}

bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  base::MutexLock lock(&impl_->mu);
  // Counts requests since the server started, not since this call, so it need not wait if `n` have
  // already come.
  return impl_->changed.WaitUntil(lock, std::chrono::steady_clock::now() + timeout,
                                  [&] { return impl_->requests.size() >= n; });
}

}  // namespace testsupport
