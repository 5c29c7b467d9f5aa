/*
 * Exercises the tunnel listener over real loopback sockets, from the upgrade request to the
 * relayed bytes and the close frames. Each test wraps a fresh listener, then reaches it as a
 * WebSocket client, as a raw TCP peer writing HTTP by hand, or through a gRPC channel. Bytes
 * travel from the client through the listener's relay to the descriptor that `Accept` returns, and
 * back, so a test usually holds both ends at once. The descriptor must be drained or closed by the
 * test itself, while the listener has to stay alive as long as its connections are used. Waits on
 * raw descriptors go through `poll` with a timeout, so a listener that stays silent yields a
 * failed expectation.
 */
#include "agent-server/internal/tool/wstunnel/wstunnel.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/core.h>

#include "echotest/echo.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"
#include "tests/support/ws_tunnel.h"

namespace agent_server::tool::wstunnel {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ::testing::StartsWith;

// Port 0 lets the kernel pick a free port, so listeners of different tests cannot collide;
// `PortOf` recovers the number from the address.
std::unique_ptr<Listener> MustWrap(ListenerWrapper wrapper = {}) {
  auto l = pillar::httpserver::Listener::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().Text();
  auto wrapped = wrapper.Wrap(std::move(*l));
  EXPECT_TRUE(wrapped) << wrapped.error().Text();
  return std::move(*wrapped);
}

int PortOf(const Listener& l) { return std::stoi(l.Addr().substr(l.Addr().rfind(':') + 1)); }

// A WebSocket client of the test, blocking.
class WsClient {
 public:
  // Upgrades, offering `protocols` (none when empty).
  beast::error_code Connect(const Listener& l, const std::string& protocols) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(PortOf(l)));
    beast::error_code ec;
    ws_.next_layer().connect(ep, ec);
    if (ec) return ec;
    // The stream stores the decorator and runs it while building the upgrade request, so
    // `protocols` is captured by value. With an empty list the header is left out altogether,
    // rather than sent with an empty value.
    ws_.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
      if (!protocols.empty()) req.set(beast::http::field::sec_websocket_protocol, protocols);
    }));
    websocket::response_type res;
    ws_.handshake(res, "127.0.0.1", "/", ec);
    // A header absent from the answer reads as an empty string, so "no subprotocol chosen" shows
    // up as "".
    negotiated_ = std::string(res[beast::http::field::sec_websocket_protocol]);
    ws_.binary(true);
    return ec;
  }

  beast::error_code Write(std::string_view data, bool text = false) {
    beast::error_code ec;
    // The message type is a sticky option of the stream. Setting it on every write keeps one text
    // message from turning the following ones into text.
    ws_.text(text);
    ws_.write(net::buffer(data.data(), data.size()), ec);
    return ec;
  }

  // One whole message, or the error that ended reading.
  base::Result<std::string> Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    // Only the message text of the error survives here. After a close frame from the server, its
    // code and reason are found in `reason()`.
    if (ec) return base::Fail(ec.message());
    return beast::buffers_to_string(buf.data());
  }

  const std::string& negotiated() const { return negotiated_; }
  const websocket::close_reason& reason() const { return ws_.reason(); }
  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  // Declared before `ws_`, which is built on it and must be destroyed first. Nothing runs this
  // context, because the client uses blocking calls only.
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  std::string negotiated_;
};

// Reads exactly `n` bytes from a (non-blocking) descriptor, waiting up to 10 s.
std::string ReadFd(int fd, size_t n) {
  std::string out;
  // Message boundaries do not matter here: pieces are joined until `n` bytes are there. On a
  // timeout, an end of stream or an error the result is simply shorter, which the caller notices
  // by comparing it.
  while (out.size() < n) {
    pollfd p{.fd = fd, .events = POLLIN};
    if (poll(&p, 1, 10000) != 1) break;
    char buf[4096];
    // Never asks for more than is still missing, so bytes after the first `n` stay in the
    // descriptor for the next call.
    ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Whether the descriptor reaches its end within 10 s.
bool ReadsEof(int fd) {
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN};
    if (poll(&p, 1, 10000) != 1) return false;
    char buf[4096];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got == 0) return true;
    // The descriptor is non-blocking, so EAGAIN only means nothing is there yet and the loop polls
    // again. Another error, such as a reset, counts as the end.
    if (got < 0 && errno != EAGAIN) return true;
  }
}

// A raw TCP connection to the listener.
int RawConnect(const Listener& l) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(PortOf(l)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listen backlog, so success here does not mean
  // that the listener has accepted it yet. The caller closes the descriptor.
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Everything the server sends until it closes, within 10 s.
std::string ReadAll(int fd) {
  std::string out;
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN};
    // The marker separates "still open after 10 s" from "closed without a word": a test expecting
    // "" fails on it.
    if (poll(&p, 1, 10000) != 1) return out + "<timeout>";
    char buf[4096];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) return out;
    out.append(buf, static_cast<size_t>(got));
  }
}

// Upgrades `client` offering the subprotocol and takes its connection from `l`.
base::ScopedFd Open(Listener& l, WsClient& client) {
  // A Beast error code is true when it holds an error, so the false expected here, as in the other
  // checks of `Connect` and `Write`, means success.
  EXPECT_FALSE(client.Connect(l, "ws-tunnel"));
  auto conn = l.Accept();
  EXPECT_TRUE(conn) << conn.error().Text();
  return conn ? std::move(*conn) : base::ScopedFd();
}

// The next read of `client` ends with the server's close of `code` and `reason`.
void ExpectClosedWith(WsClient& client, websocket::close_code code, const std::string& reason) {
  auto r = client.Read();
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on with its
  // next line.
  ASSERT_FALSE(r) << "a message came instead: " << *r;
  EXPECT_EQ(client.reason().code, code);
  EXPECT_EQ(std::string(client.reason().reason.c_str()), reason);
}

TEST(WsTunnelTest, HandsOverABinaryByteStreamWhenTheSubprotocolIsOffered) {
  auto l = MustWrap();
  WsClient client;
  // The subprotocol is offered second, so it must be found within a list and not only as the whole
  // header value.
  ASSERT_FALSE(client.Connect(*l, "other, ws-tunnel"));
  EXPECT_EQ(client.negotiated(), "ws-tunnel");
  auto conn = l->Accept();
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_FALSE(client.Write("hello "));
  ASSERT_FALSE(client.Write("world"));
  // Two messages of 6 and 5 bytes come out as one run of 11: the accepted end sees a byte stream
  // without message borders.
  EXPECT_EQ(ReadFd(conn->Get(), 11), "hello world");

  ASSERT_EQ(write(conn->Get(), "back", 4), 4);
  auto back = client.Read();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, "back");

  // Closing the accepted end closes the WebSocket normally.
  conn->Reset();
  ExpectClosedWith(client, websocket::close_code::normal, "");
}

TEST(WsTunnelTest, AClientCloseEndsTheStream) {
  auto l = MustWrap();
  WsClient client;
  base::ScopedFd conn = Open(*l, client);
  ASSERT_FALSE(client.Write("last words"));
  beast::error_code ec;
  // Runs the closing handshake to its end, so the server has already seen the close when the bytes
  // are read. What was written before the close must still come out ahead of the end of the
  // stream.
  client.ws().close(websocket::close_code::going_away, ec);
  EXPECT_EQ(ReadFd(conn.Get(), 10), "last words");
  EXPECT_TRUE(ReadsEof(conn.Get()));
}

TEST(WsTunnelTest, WithoutTheSubprotocolTheConnectionIsClosedWithProtocolError) {
  auto l = MustWrap();
  for (const std::string offered : {"", "other"}) {
    SCOPED_TRACE(offered);
    WsClient client;
    // The handshake itself succeeds even without a common subprotocol; the refusal follows as a
    // close frame, which is what lets the client learn the reason.
    ASSERT_FALSE(client.Connect(*l, offered));
    EXPECT_EQ(client.negotiated(), "");
    // The reason quotes the negotiated subprotocol, not the offered one, so it ends in "" for the
    // offer "other" as well.
    ExpectClosedWith(client, websocket::close_code::protocol_error, "Expecting \"ws-tunnel\" subprotocol, got \"\"");
  }
  // The listener goes on serving.
  WsClient good;
  ASSERT_FALSE(good.Connect(*l, "ws-tunnel"));
  EXPECT_TRUE(l->Accept());
}

TEST(WsTunnelTest, AMessageAboveTheReadLimitEndsTheConnection) {
  ListenerWrapper wrapper;
  wrapper.read_limit = 100;
  auto l = MustWrap(wrapper);
  WsClient client;
  base::ScopedFd conn = Open(*l, client);
  // The limit is inclusive: 100 bytes pass whole and 101 end the connection. The reason names the
  // limit plus one, hence 101.
  ASSERT_FALSE(client.Write(std::string(100, 'a')));
  EXPECT_EQ(ReadFd(conn.Get(), 100), std::string(100, 'a'));
  ASSERT_FALSE(client.Write(std::string(101, 'b')));
  ExpectClosedWith(client, websocket::close_code::too_big, "read limited at 101 bytes");
  EXPECT_TRUE(ReadsEof(conn.Get()));
}

TEST(WsTunnelTest, DefaultReadLimitIs32768) {
  auto l = MustWrap();
  WsClient client;
  base::ScopedFd conn = Open(*l, client);
  ASSERT_FALSE(client.Write(std::string(32768, 'a')));
  EXPECT_EQ(ReadFd(conn.Get(), 32768).size(), 32768u);
  // One byte above the default: 32768 + 1 = 32769, the number the close reason repeats.
  ASSERT_FALSE(client.Write(std::string(32769, 'a')));
  ExpectClosedWith(client, websocket::close_code::too_big, "read limited at 32769 bytes");
}

TEST(WsTunnelTest, ATextMessageEndsTheConnection) {
  auto l = MustWrap();
  WsClient client;
  base::ScopedFd conn = Open(*l, client);
  ASSERT_FALSE(client.Write("text", /*text=*/true));
  // Unsupported data (1003), not a binary message that is not what it claims to be (1007).
  ExpectClosedWith(client, websocket::close_code::unknown_data,
                   "unexpected frame type read (expected MessageBinary): MessageText");
}

TEST(WsTunnelTest, AClientThatNeverCompletesTheUpgradeIsDropped) {
  ListenerWrapper wrapper;
  // Far below the 10 s that `ReadAll` waits, so a connection the listener fails to drop shows up
  // as "<timeout>".
  wrapper.read_header_timeout = 200ms;
  auto l = MustWrap(wrapper);
  int silent = RawConnect(*l);
  int partial = RawConnect(*l);
  // 16 bytes of request line and 9 of Host header make 25. The empty line that would end the head
  // is withheld, so the request stays incomplete, and receiving some bytes must not save the
  // connection from the deadline.
  ASSERT_EQ(write(partial, "GET / HTTP/1.1\r\nHost: x\r\n", 25), 25);
  EXPECT_EQ(ReadAll(silent), "");
  EXPECT_EQ(ReadAll(partial), "");
  close(silent);
  close(partial);
}

// Connections beyond the cap are closed at once; those that never upgrade leave at the handshake deadline, and
// a tunnel opened before them carries its bytes all along.
TEST(WsTunnelTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  ListenerWrapper wrapper;
  wrapper.read_header_timeout = 1s;
  // The tunnel takes one place and the two silent connections the other two, so each connection of
  // the flood below is one too many.
  wrapper.max_connections = 3;
  auto l = MustWrap(wrapper);
  WsClient client;
  ASSERT_FALSE(client.Connect(*l, "ws-tunnel"));
  auto conn = l->Accept();
  ASSERT_TRUE(conn) << conn.error().Text();

  int silent[2] = {RawConnect(*l), RawConnect(*l)};
  // Both taken before more come: the one beyond the cap finds them counted.
  std::this_thread::sleep_for(200ms);
  const auto flooded = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    int beyond = RawConnect(*l);
    EXPECT_EQ(ReadAll(beyond), "") << "connection " << i;
    close(beyond);
  }
  // Tells the cap from the handshake deadline: a connection that had been let in would stay open
  // for the full 1 s. With the 200 ms sleep before it, the flood must also end about when the
  // silent connections reach their own deadline, so that their places are still taken.
  EXPECT_LT(std::chrono::steady_clock::now() - flooded, 800ms);
  ASSERT_FALSE(client.Write("still"));
  EXPECT_EQ(ReadFd(conn->Get(), 5), "still");

  for (int fd : silent) {
    // Waits for the listener to drop the silent connections at their deadline; connecting `later`
    // before this would run into the cap.
    EXPECT_EQ(ReadAll(fd), "");
    close(fd);
  }
  // Their places are free again.
  WsClient later;
  ASSERT_FALSE(later.Connect(*l, "ws-tunnel"));
  auto taken = l->Accept();
  ASSERT_TRUE(taken) << taken.error().Text();
}

TEST(WsTunnelTest, APlainRequestIsAnsweredWithUpgradeRequired) {
  auto l = MustWrap();
  int fd = RawConnect(*l);
  // A complete and valid request that merely asks for no upgrade, so it gets 426, whereas
  // malformed ones get 400.
  std::string req = "GET /tunnel HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  EXPECT_THAT(ReadAll(fd), StartsWith("HTTP/1.1 426 Upgrade Required\r\n"));
  close(fd);
}

TEST(WsTunnelTest, RequestsThatAreNoUpgradeAreAnsweredWithBadRequest) {
  auto l = MustWrap();
  // A correct upgrade head without its closing empty line, so that a case can append a header and
  // a body of its own.
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: ws-tunnel\r\n";
  // The first two are proper upgrades that also carry a body, once with a length and once chunked.
  // The last has a header line without a colon.
  const std::string cases[] = {
      upgrade + "Content-Length: 5\r\n\r\nhello",
      upgrade + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not HTTP at all\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Header\r\n\r\n",
  };
  for (const std::string& req : cases) {
    SCOPED_TRACE(req);
    int fd = RawConnect(*l);
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    EXPECT_THAT(ReadAll(fd), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    close(fd);
  }
}

TEST(WsTunnelTest, AHeaderLineLongerThanAFieldCanHoldIsAnswered) {
  auto l = MustWrap();
  int fd = RawConnect(*l);
  // 64 << 10 is 65536 bytes, one more than a 16-bit length can count. The whole head stays well
  // below the default cap of 1 MiB, so it is the single field that is refused, and with an answer
  // rather than a bare close.
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(64 << 10, 'a') + "\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  EXPECT_THAT(ReadAll(fd), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  close(fd);
}

// The head of the server's answer (up to the empty line), waiting up to 10 s.
std::string ReadHead(int fd) {
  std::string out;
  while (out.find("\r\n\r\n") == std::string::npos) {
    pollfd p{.fd = fd, .events = POLLIN};
    if (poll(&p, 1, 10000) != 1) return out + "<timeout>";
    char c;
    // Reads byte by byte to stop right behind the empty line. After a 101 the connection stays
    // open, so reading until the close, as `ReadAll` does, would run into its timeout.
    if (read(fd, &c, 1) != 1) return out;
    out.push_back(c);
  }
  return out;
}

TEST(WsTunnelTest, NoAnswerNamesTheServersSoftware) {
  auto l = MustWrap();
  // Key and version are left out, so that each case can supply, omit or spoil them.
  const std::string upgrade =
      "GET /tunnel HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Protocol: ws-tunnel\r\n";
  struct Case {
    std::string request;
    std::string status_line;
  };
  // In order: a complete upgrade, one without a key, one with an unsupported version, and a
  // request that is no upgrade. They cover a successful answer and refusals from both sources,
  // since a software name could slip in through either.
  const Case cases[] = {
      {upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\n"},
      // Answered by the WebSocket library itself.
      {upgrade + "Sec-WebSocket-Version: 13\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required\r\n"},
      // Answered by the listener.
      {"GET /tunnel HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 426 Upgrade Required\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    int fd = RawConnect(*l);
    ASSERT_EQ(write(fd, c.request.data(), c.request.size()), static_cast<ssize_t>(c.request.size()));
    std::string head = ReadHead(fd);
    close(fd);
    EXPECT_THAT(head, StartsWith(c.status_line));
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    // Header names are case-insensitive, so the search runs on a lower-cased copy while failures
    // print the original.
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The leading line break ties the match to the start of a header line.
    EXPECT_EQ(lower.find("\r\nserver:"), std::string::npos) << head;
    EXPECT_EQ(lower.find("beast"), std::string::npos) << head;
  }
  // The answer to the upgrade is whole otherwise: the accept key, and the subprotocol.
  int fd = RawConnect(*l);
  const std::string req = cases[0].request;
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string head = ReadHead(fd);
  // The accept value is computed from the request's key alone, so a fixed key has a fixed answer.
  EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nSec-WebSocket-Protocol: ws-tunnel\r\n"), std::string::npos) << head;
  // Only success is checked, not which connection came: the first case of the loop was upgraded
  // too.
  auto conn = l->Accept();
  EXPECT_TRUE(conn) << conn.error().Text();
  close(fd);
}

TEST(WsTunnelTest, OriginMustMatchTheHostOrAPattern) {
  ListenerWrapper wrapper;
  wrapper.accept_options.origin_patterns = {"*.example.com"};
  auto l = MustWrap(wrapper);
  struct Case {
    std::string origin;
    std::string want_status;
  };
  // The first origin matches neither the host nor the pattern, the second matches "*.example.com",
  // and the third equals the request's own Host, port included, without matching the pattern.
  const Case cases[] = {
      {"https://evil.test", "HTTP/1.1 403"},
      {"https://app.example.com", "HTTP/1.1 101"},
      {fmt::format("http://127.0.0.1:{}", PortOf(*l)), "HTTP/1.1 101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    int fd = RawConnect(*l);
    std::string req = fmt::format(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: ws-tunnel\r\n\r\n",
        PortOf(*l), c.origin);
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // "HTTP/1.1 403" is 12 characters; the thirteenth byte stays zero and ends the string.
    char buf[13] = {};
    pollfd p{.fd = fd, .events = POLLIN};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(read(fd, buf, 12), 12);
    EXPECT_EQ(std::string(buf), c.want_status);
    close(fd);
  }
}

TEST(WsTunnelTest, AfterCloseEveryAcceptFailsAndCloseTwiceGivesTheSameResult) {
  auto l = MustWrap();
  const std::string addr = l->Addr();
  // This `Accept` may already be blocked when the listener closes or may only start afterwards.
  // Both orders must give the same error, because the reason that serving ended is kept for later
  // calls.
  auto waiting = std::async(std::launch::async, [&] { return l->Accept(); });
  auto first = l->CloseListener();
  auto second = l->CloseListener();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), fmt::format("accept tcp {}: use of closed network connection", addr));
  // The text above carries the address, so callers recognise the error by identity through the
  // wrapping, not by comparing text.
  EXPECT_TRUE(base::Is(r.error(), kErrListenerClosed));
  auto later = l->Accept();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), r.error().Text());
}

TEST(WsTunnelTest, UpgradesBeyondTheWaitingBoundAreToldToComeBackLater) {
  // Nobody accepts: every upgraded connection waits, up to the bound, and the next one is turned away.
  constexpr int kWaiting = 1024;
  // Both ends of every connection live in this process, and each test client has its own I/O context
  // (an epoll and an event descriptor besides its socket): make room under a low default limit.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // 8 * 1024 = 8192 descriptors for 1025 connections, nearly eight for each. Only the soft limit
  // is raised, for the whole process, and at most to the hard one; if that is too low the test is
  // skipped instead of failing.
  if (files.rlim_cur < 8 * kWaiting) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8 * kWaiting);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur < 8 * kWaiting) GTEST_SKIP() << "the descriptor limit cannot be raised far enough";
  auto l = MustWrap();
  // Held by pointer because a client owns an I/O context, which can be neither copied nor moved
  // when the vector grows.
  std::vector<std::unique_ptr<WsClient>> clients;
  // Runs from 0 to 1024 inclusive, which makes 1025 clients: one more than may wait.
  for (int i = 0; i <= kWaiting; ++i) {
    clients.push_back(std::make_unique<WsClient>());
    ASSERT_FALSE(clients.back()->Connect(*l, "ws-tunnel")) << "connection " << i;
  }
  // A connection counts once its upgrade is answered, which its client may see before the listener has
  // counted it: the one turned away is one of the last few, not necessarily the last. It is the only one
  // the server writes to.
  std::vector<pollfd> fds;
  // Same order as `clients`, so an index into `fds` also names the client.
  for (const auto& c : clients) fds.push_back({.fd = c->ws().next_layer().native_handle(), .events = POLLIN});
  // Returns as soon as one socket is readable; the waiting connections have nothing to read and
  // stay quiet.
  ASSERT_GT(poll(fds.data(), fds.size(), 30000), 0) << "no connection was turned away";
  std::vector<size_t> told;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) told.push_back(i);
  }
  ASSERT_EQ(told.size(), 1u);
  ExpectClosedWith(*clients[told.front()], websocket::close_code::try_again_later, "Too many connections waiting");
  // The ones that wait are still handed over.
  auto conn = l->Accept();
  ASSERT_TRUE(conn) << conn.error().Text();
}

TEST(WsTunnelTest, AClientThatLeavesBeforeTheHandOverIsNeverHandedOver) {
  auto l = MustWrap();
  {
    WsClient gone;
    ASSERT_FALSE(gone.Connect(*l, "ws-tunnel"));
    // Drops the TCP connection without a WebSocket close, as a crashed client would.
    gone.ws().next_layer().close();
  }
  WsClient stays;
  ASSERT_FALSE(stays.Connect(*l, "ws-tunnel"));
  // Gives the remaining connection contents to be recognised by, since a descriptor from `Accept`
  // does not tell which client it belongs to.
  ASSERT_FALSE(stays.Write("still here"));
  // The listener withdraws the connection once it sees the client leave. Under load `Accept` may take it a
  // moment before that: it then ends at once, without a byte, and the next one is the client that stayed.
  bool stayed = false;
  // Two rounds suffice, as only two clients ever connected; stopping once the right one is found
  // avoids an `Accept` that would block forever.
  for (int taken = 0; taken < 2 && !stayed; ++taken) {
    auto conn = l->Accept();
    ASSERT_TRUE(conn);
    std::string got = ReadFd(conn->Get(), 10);
    stayed = got == "still here";
    if (!stayed) {
      EXPECT_EQ(got, "");
    }
  }
  EXPECT_TRUE(stayed);
}

TEST(WsTunnelTest, ShutdownClosesWaitingConnectionsAsGoingAwayAndKeepsAcceptedOnes) {
  auto l = MustWrap();
  WsClient accepted;
  // Taken before the second client connects, so there is no doubt which of the two has been handed
  // over when the shutdown starts.
  base::ScopedFd conn = Open(*l, accepted);
  WsClient waiting;
  ASSERT_FALSE(waiting.Connect(*l, "ws-tunnel"));
  // Reading lets the client answer the server's close, which the shutdown waits for.
  auto closed = std::async(std::launch::async, [&] { return waiting.Read(); });

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto down = l->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(down) << down.error().Text();
  // Also joins the reading thread, which must be finished with the client before `reason()` is
  // looked at.
  ASSERT_FALSE(closed.get());
  EXPECT_EQ(waiting.reason().code, websocket::close_code::going_away);
  EXPECT_EQ(std::string(waiting.reason().reason.c_str()), "Shutting down");

  // The connection handed over before goes on.
  ASSERT_FALSE(accepted.Write("still open"));
  EXPECT_EQ(ReadFd(conn.Get(), 10), "still open");
  auto after = l->Accept();
  ASSERT_FALSE(after);
  // Differs from the error after `Close`, so a server can tell an orderly shutdown from a closed
  // listener.
  EXPECT_TRUE(base::Is(after.error(), pillar::httpserver::kErrServerClosed));
}

TEST(WsTunnelTest, CarriesAGrpcStreamEndToEnd) {
  auto l = MustWrap();
  pillar::rpc::Server server({});
  server.Handle("/echotest.Echo/Bidi", [](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    for (;;) {
      echotest::EchoRequest req;
      // End of input means that the client has finished sending, so the handler returns success
      // and the stream ends cleanly; any other error is passed on as the stream's result.
      if (auto r = stream.Recv(req); !r) return base::Is(r.error(), pillar::rpc::kEOF) ? base::Ok() : r;
      echotest::EchoResponse resp;
      resp.set_text("echo: " + req.text());
      resp.set_payload(req.payload());
      if (auto r = stream.Send(resp); !r) return r;
    }
  });
  // `Serve` blocks, hence the separate thread. It gets a plain pointer while the test keeps
  // ownership, so `l` must outlive the call.
  auto served = std::async(std::launch::async, [&] { return server.Serve(l.get()); });

  testsupport::WsTunnelDialer dialer;
  auto fd = dialer.Dial(l->Addr());
  ASSERT_TRUE(fd) << fd.error().Text();
  pillar::rpc::ClientConn conn = pillar::rpc::NewClientConnFromFd(std::move(*fd), {});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto stream = conn.NewStream(ctx, "/echotest.Echo/Bidi");
  ASSERT_TRUE(stream) << stream.error().Text();
  for (int i = 0; i < 5; ++i) {
    echotest::EchoRequest req;
    req.set_text(std::to_string(i));
    // Larger than one relay chunk, so messages span several WebSocket messages.
    req.set_payload(std::string(100000 + i, static_cast<char>('a' + i)));
    ASSERT_TRUE(stream->Send(req));
    echotest::EchoResponse resp;
    auto r = stream->Recv(resp);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(resp.text(), "echo: " + std::to_string(i));
    EXPECT_EQ(resp.payload(), req.payload());
  }
  // Ends only the sending side. The handler then sees the end of input and returns, which makes
  // the `Recv` below report `kEOF` instead of a message.
  ASSERT_TRUE(stream->CloseSend());
  echotest::EchoResponse last;
  auto end = stream->Recv(last);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), pillar::rpc::kEOF)) << end.error().Text();
  cancel();
  // Makes `Serve` return; without it `served.get()` would wait forever.
  server.GracefulStop();
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace agent_server::tool::wstunnel
