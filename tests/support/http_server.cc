#include "tests/support/http_server.h"

#include <strings.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <thread>

#include "base/mutex.h"

namespace testsupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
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

class Writer : public HttpResponseWriter {
 public:
  Writer(tcp::socket& socket, bool keep_alive) : socket_(socket), keep_alive_(keep_alive) {}

  void SetStatus(int status) override { status_ = status; }
  void SetHeader(std::string name, std::string value) override {
    headers_.emplace_back(std::move(name), std::move(value));
  }
  bool Write(std::string_view data) override {
    boost::system::error_code ec;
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
    if (data.empty()) return true;
    asio::write(socket_, http::make_chunk(asio::buffer(data.data(), data.size())), ec);
    return !ec;
  }

  // Completes the answer; false when the connection cannot be used any more.
  bool Finish() {
    boost::system::error_code ec;
    if (head_sent_) {
      asio::write(socket_, http::make_chunk_last(), ec);
      return !ec;
    }
    http::response<http::string_body> res{static_cast<http::status>(status_), 11};
    for (const auto& [k, v] : headers_) res.insert(k, v);
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    http::write(socket_, res, ec);
    return !ec;
  }

 private:
  tcp::socket& socket_;
  bool keep_alive_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool head_sent_ = false;
};

}  // namespace

struct HttpServer::Impl {
  HttpHandler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  base::Context stopping = base::Context::Background();
  base::CancelFunc stop;

  mutable base::Mutex mu;
  mutable base::CondVar changed;
  std::vector<HttpRequest> requests ABSL_GUARDED_BY(mu);
  std::map<int, int> open_fds ABSL_GUARDED_BY(mu);  // connection number -> socket
  bool closing ABSL_GUARDED_BY(mu) = false;
  std::vector<std::jthread> connections ABSL_GUARDED_BY(mu);
  std::jthread accept_task;

  void Accept() {
    int next = 0;
    while (true) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) return;
      socket.set_option(tcp::no_delay(true), ec);
      base::MutexLock lock(&mu);
      if (closing) return;
      int id = next++;
      open_fds[id] = socket.native_handle();
      connections.emplace_back([this, id, s = std::move(socket)]() mutable { Serve(id, std::move(s)); });
    }
  }

  void Serve(int id, tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1ull << 32);
      parser.header_limit(1 << 20);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      HttpRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      r.chunked = req.chunked();
      {
        base::MutexLock lock(&mu);
        requests.push_back(r);
      }
      changed.SignalAll();
      Writer w(socket, req.keep_alive());
      if (handler) handler(r, w);
      if (!w.Finish() || !req.keep_alive()) break;
    }
    base::MutexLock lock(&mu);
    open_fds.erase(id);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
};

HttpServer::HttpServer(HttpHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  std::tie(impl_->stopping, impl_->stop) = base::WithCancel(base::Context::Background());
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_task = std::jthread([this] { impl_->Accept(); });
}

HttpServer::~HttpServer() {
  impl_->stop();
  std::vector<std::jthread> connections;
  {
    base::MutexLock lock(&impl_->mu);
    impl_->closing = true;
    // Shutting the sockets down wakes the tasks blocked on them; the tasks close them.
    for (const auto& [id, fd] : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accept_task.join();
  {
    base::MutexLock lock(&impl_->mu);
    connections = std::move(impl_->connections);
  }
  connections.clear();
}

int HttpServer::Port() const { return impl_->port; }

std::string HttpServer::Url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

const base::Context& HttpServer::Stopping() const { return impl_->stopping; }

std::vector<HttpRequest> HttpServer::Requests() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->requests;
}

bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  base::MutexLock lock(&impl_->mu);
  return impl_->changed.WaitUntil(lock, std::chrono::steady_clock::now() + timeout,
                                  [&] { return impl_->requests.size() >= n; });
}

}  // namespace testsupport
