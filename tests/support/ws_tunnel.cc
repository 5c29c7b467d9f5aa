#include "tests/support/ws_tunnel.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsTunnelDialer::Impl {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  net::local::stream_protocol::socket relay{io};
  std::array<char, 16384> up;
  beast::flat_buffer down;
  std::jthread io_thread;

  // Towards the server: one write at a time, each chunk read from the relay end sent as a binary message.
  void ReadRelay() {
    relay.async_read_some(net::buffer(up), [this](beast::error_code ec, size_t n) {
      if (ec) {
        // The channel's end closed: so does the WebSocket.
        ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
        return;
      }
      ws.async_write(net::buffer(up.data(), n), [this](beast::error_code ec, size_t) {
        if (!ec) ReadRelay();
      });
    });
  }

  // From the server: each message written whole to the relay end before the next is read.
  void ReadWs() {
    ws.async_read(down, [this](beast::error_code ec, size_t) {
      if (ec) {
        beast::error_code ignored;
        relay.shutdown(net::socket_base::shutdown_both, ignored);
        return;
      }
      net::async_write(relay, down.data(), [this](beast::error_code ec, size_t n) {
        down.consume(n);
        if (!ec) ReadWs();
      });
    });
  }
};

WsTunnelDialer::WsTunnelDialer() : impl_(std::make_unique<Impl>()) {}

WsTunnelDialer::~WsTunnelDialer() {
  if (!impl_->io_thread.joinable()) return;
  // The thread ends once no operation is left; closing both ends finishes the pending ones.
  net::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->ws.next_layer().close(ignored);
    impl->relay.close(ignored);
  });
  impl_->io_thread.join();
}

base::Result<base::ScopedFd> WsTunnelDialer::Dial(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail("ws tunnel: no port in " + address);
  const std::string host = address.substr(0, colon);
  beast::error_code ec;
  // Synchronous until the upgrade is done: no other thread uses the stream yet.
  auto endpoints = tcp::resolver(impl_->io).resolve(host, address.substr(colon + 1), ec);
  if (ec) return base::Fail("ws tunnel: resolve: " + ec.message());
  net::connect(impl_->ws.next_layer(), endpoints, ec);
  if (ec) return base::Fail("ws tunnel: connect: " + ec.message());
  impl_->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::sec_websocket_protocol, "ws-tunnel");
  }));
  websocket::response_type res;
  impl_->ws.handshake(res, address, "/", ec);
  if (ec) return base::Fail("ws tunnel: handshake: " + ec.message());
  if (res[beast::http::field::sec_websocket_protocol] != "ws-tunnel") {
    return base::Fail("ws tunnel: the server did not agree to the subprotocol");
  }
  impl_->ws.binary(true);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::Fail("ws tunnel: socketpair failed");
  base::ScopedFd channel_end(fds[0]);
  impl_->relay.assign(net::local::stream_protocol(), fds[1], ec);
  if (ec) {
    base::ScopedFd unused(fds[1]);
    return base::Fail("ws tunnel: " + ec.message());
  }
  const int flags = fcntl(channel_end.Get(), F_GETFL);
  fcntl(channel_end.Get(), F_SETFL, flags | O_NONBLOCK);
  impl_->ReadRelay();
  impl_->ReadWs();
  impl_->io_thread = std::jthread([impl = impl_.get()] { impl->io.run(); });
  return channel_end;
}

}  // namespace testsupport
