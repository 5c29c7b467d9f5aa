/*
 * Checks the libcurl transport over loopback sockets, from both ends: what the server received and
 * what the caller got back. The header map is tested first, without a network. A typical test
 * starts a server with a small handler, builds a request, takes the head from `RoundTrip`, and
 * then reads, closes, cancels or drops the body. Gated bodies, pipes and an echo server hold a
 * transfer at a chosen point, so that streaming and cancellation are seen while they happen. The
 * later suite repeats the main cases with `transfer_on_caller`. The response buffer peak belongs
 * to the whole process, so it is reset before it is measured.
 */
#include "pillar/httpclient/curl_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <latch>
#include <random>
#include <thread>

#include "base/mutex.h"
#include "base/pipe.h"
#include "base/scope_guard.h"
#include "base/threads_for_test.h"
#include "base/timer.h"
#include "pillar/httpclient/curl_transport_internal.h"
#include "pillar/httpserver/server.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"

namespace pillar::httpclient {
namespace {

using namespace std::chrono_literals;

// Uses `EXPECT_TRUE` because GoogleTest's `ASSERT_` macros need a function that returns void. A
// text that does not parse marks the test as failed, and the caller goes on with an empty URL.
base::Url MustParse(const std::string& text) {
  auto u = base::Url::Parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(base::Url{});
}

// Canonical form capitalizes the first letter of each part between dashes and lowers the rest, so
// "CONTENT-TYPE" becomes "Content-Type". A name that cannot be a header name, such as "bad key"
// with its blank, comes back unchanged, and so does the empty one.
TEST(HeaderTest, CanonicalKeys) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {{"x-request-id", "X-Request-Id"},
                         {"CONTENT-TYPE", "Content-Type"},
                         {"x-varnel-client-name", "X-Varnel-Client-Name"},
                         {"bad key", "bad key"},
                         {"", ""}};
  for (const Case& c : kCases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  // `Add` appends and `Set` replaces, both under the canonical name. "x-a" and "X-A" therefore
  // collect "1" and "2" in one entry, `Get` gives the first of them, and the later `Set` leaves
  // "3" alone.
  Header h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(*h.Values("x-A"), (std::vector<std::string>{"1", "2"}));
  h.Set("x-a", "3");
  EXPECT_EQ(*h.Values("X-A"), std::vector<std::string>{"3"});
  h.Del("X-A");
  EXPECT_FALSE(h.Has("x-a"));
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");

  // Names kept as someone else wrote them are the same fields: setting or deleting one takes them along.
  Header relayed;
  // `Raw()` gives the map itself, so these keys keep their spelling and one field can sit there
  // under two of them. `Set` must remove both "authorization" entries before it stores its own, or
  // two credentials would go out. "x-agent-header" was not touched and keeps its lower case.
  relayed.Raw()["authorization"] = {"Bearer agent-says-so"};
  relayed.Raw()["AUTHORIZATION"] = {"Bearer and-again"};
  relayed.Raw()["user-agent"] = {"agent/1.0"};
  relayed.Raw()["x-agent-header"] = {"kept"};
  relayed.Set("Authorization", "Bearer server");
  relayed.Del("User-Agent");
  EXPECT_EQ(relayed.Raw(), (Header::Map{{"Authorization", {"Bearer server"}}, {"x-agent-header", {"kept"}}}));
}

// libcurl adds headers of its own unless told otherwise, `Accept` for one. The checks for absent
// names below make sure that the server sees only what the caller set, apart from what HTTP itself
// needs, such as `Host`.
TEST(CurlTransportTest, GetSendsTheCallersHeaderOnly) {
  testsupport::HttpServer server([](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) {
    w.SetStatus(201);
    w.SetHeader("X-Answer", "a");
    w.SetHeader("x-answer", "b");
    w.SetHeader("Content-Type", "text/plain");
  });
  auto transport = NewCurlTransport();
  Request req;
  req.url = MustParse(server.Url() + "/a/b?c=d");
  req.header.Add("X-Multi", "1");
  req.header.Add("X-Multi", "2");
  // An empty value is a case of its own with libcurl: a list entry of the form "Name:" tells it to
  // leave that header out. The server must still see the header, present and empty.
  req.header.Set("X-Empty", "");
  auto res = transport->RoundTrip(base::Context::Background(), std::move(req));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->status_code, 201);
  EXPECT_EQ(res->status_text, "Created");
  EXPECT_EQ(*res->header.Values("X-Answer"), (std::vector<std::string>{"a", "b"}));
  // The handler writes no body, so the length is known to be zero. That differs from -1, the
  // unknown length expected in the next test, where the handler writes without declaring a length.
  EXPECT_EQ(res->content_length, 0);
  auto body = ReadAll(base::Context::Background(), *res->body);
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, "");

  ASSERT_EQ(server.Requests().size(), 1u);
  const testsupport::HttpRequest got = server.Requests()[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/a/b?c=d");
  EXPECT_EQ(got.HeaderValues("X-Multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(got.HasHeader("X-Empty"));
  EXPECT_EQ(got.Header("X-Empty"), "");
  EXPECT_FALSE(got.HasHeader("Accept"));
  EXPECT_FALSE(got.HasHeader("Content-Type"));
  EXPECT_FALSE(got.HasHeader("Expect"));
  // The port belongs in `Host` because the test server does not listen on the default port of the
  // scheme.
  EXPECT_EQ(got.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
}

// The request's `content_length` decides the framing. "hello" with 5 goes out with a declared
// length, "streamed" with -1 goes out chunked, and no body with 0 must not be chunked. The cases
// share one transport, so a method or body setting left over from one request would show up in the
// next.
TEST(CurlTransportTest, MethodsAndBodies) {
  testsupport::HttpServer server([](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
    w.SetHeader("Content-Type", "text/plain");
    w.Write(r.method + ":" + r.body);
  });
  struct Case {
    std::string_view method;
    std::optional<std::string> body;
    int64_t content_length;
    std::string_view want_response;
    bool want_chunked;
  };
  const Case kCases[] = {
      {"POST", "hello", 5, "POST:hello", false},
      {"POST", "streamed", -1, "POST:streamed", true},
      {"PUT", "x", 1, "PUT:x", false},
      {"POST", std::nullopt, 0, "POST:", false},
      {"DELETE", std::nullopt, 0, "DELETE:", false},
      {"GET", std::nullopt, 0, "GET:", false},
  };
  auto transport = NewCurlTransport();
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body.value_or("<none>"));
    // The server keeps the requests of earlier cases, so the count is taken before each one.
    // Growth by exactly one also shows that the transport did not send the request twice.
    size_t before = server.Requests().size();
    Request req;
    req.method = std::string(c.method);
    req.url = MustParse(server.Url() + "/");
    if (c.body) req.body = StringBody(*c.body);
    req.content_length = c.content_length;
    auto res = transport->RoundTrip(base::Context::Background(), std::move(req));
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->status_code, 200);
    EXPECT_EQ(res->status_text, "OK");
    EXPECT_EQ(res->content_length, -1);
    auto body = ReadAll(base::Context::Background(), *res->body);
    ASSERT_TRUE(body.has_value()) << body.error().Text();
    EXPECT_EQ(*body, c.want_response);
    ASSERT_EQ(server.Requests().size(), before + 1);
    const auto got = server.Requests().back();
    EXPECT_EQ(got.chunked, c.want_chunked);
    // libcurl labels a POST as form data by default. The caller set no type, so none may reach the
    // server.
    EXPECT_FALSE(got.HasHeader("Content-Type"));
  }
}

// Produces `size` bytes of a known pattern in the pieces the transfer asks for, noting the largest.
class PatternBody : public BodyReader {
 public:
  // Only the pointer to the counter is kept. The request takes over this body, so the counter must
  // live in the test for as long as the transfer may still read.
  explicit PatternBody(size_t size, size_t* largest_read) : size_(size), largest_read_(largest_read) {}
  // Each byte depends only on its offset in the whole body, so the content is the same however the
  // transfer cuts its reads: offset 25 is 'z' and offset 26 is 'a' again. Once `offset_` reaches
  // `size_`, `n` is 0, which tells the transfer that the body has ended.
  base::Result<size_t> Read(const base::Context&, std::span<char> buf) override {
    *largest_read_ = std::max(*largest_read_, buf.size());
    size_t n = std::min(buf.size(), size_ - offset_);
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (offset_ + i) % 26);
    offset_ += n;
    return n;
  }
  void Close() override {}

 private:
  size_t size_;
  size_t offset_ = 0;
  size_t* largest_read_;
};

TEST(CurlTransportTest, LargeRequestBodyIsPulledInPieces) {
  testsupport::HttpServer server;
  constexpr size_t kSize = 24 * 1024 * 1024;
  size_t largest_read = 0;
  Request req;
  req.method = "POST";
  req.url = MustParse(server.Url() + "/upload");
  req.body = std::make_unique<PatternBody>(kSize, &largest_read);
  req.content_length = -1;
  // The temporary `shared_ptr` to the transport is gone when this statement ends, yet the response
  // body is used after it. The body must therefore keep alive whatever its transfer still needs.
  // Many tests below rely on the same rule.
  auto res = NewCurlTransport()->RoundTrip(base::Context::Background(), std::move(req));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  res->body->Close();
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string body = server.Requests()[0].body;
  ASSERT_EQ(body.size(), kSize);
  // The samples take both sides of the first wrap of the alphabet, a point past the middle and the
  // last byte. The last offset is 25165823, which leaves 7 when divided by 26, so an 'h' is
  // expected there.
  for (size_t i : {size_t{0}, size_t{25}, size_t{26}, kSize / 2 + 7, kSize - 1}) {
    EXPECT_EQ(body[i], static_cast<char>('a' + i % 26)) << i;
  }
  // The transport may ask for at most 1 MiB at a time. Collecting the 24 MiB body in one buffer
  // before sending would ask for far more.
  EXPECT_LE(largest_read, size_t{1} << 20);
}

TEST(CurlTransportTest, ResponseBodyStreamsAsItArrives) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler holds back "second" until the test has read "first". A transport that gathered the
  // whole answer before returning would wait for a handler that is itself waiting for the test.
  // The shared future is copied into the handler, so it does not depend on the promise's own
  // future object.
  testsupport::HttpServer server([released](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) {
    w.Write("first");
    released.wait();
    w.Write("second");
  });
  auto res = NewCurlTransport()->RoundTrip(base::Context::Background(), Request{.url = MustParse(server.Url())});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  char buf[64];
  // The buffer has room for 64 bytes and only five have arrived. `Read` must return those five at
  // once and not wait for the buffer to fill.
  auto n = res->body->Read(base::Context::Background(), buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string_view(buf, *n), "first");
  release.set_value();
  auto rest = ReadAll(base::Context::Background(), *res->body);
  ASSERT_TRUE(rest.has_value()) << rest.error().Text();
  EXPECT_EQ(*rest, "second");
}

TEST(CurlTransportTest, CancelWhileWaitingForTheHead) {
  testsupport::HttpServer slow(
      [&slow](const testsupport::HttpRequest&, testsupport::HttpResponseWriter&) { slow.Stopping().Wait(); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waits until the request has reached the server, so that the cancellation strikes a transfer
  // already waiting for its head. Cancelling earlier would test only a context that had ended
  // before the request began.
  std::jthread canceller([&, cancel = cancel] {
    ASSERT_TRUE(slow.WaitForRequests(1));
    cancel();
  });
  auto res = NewCurlTransport()->RoundTrip(ctx, Request{.url = MustParse(slow.Url())});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), base::kCanceled)) << res.error().Text();
}

TEST(CurlTransportTest, DeadlineWhileReadingTheBody) {
  testsupport::HttpServer server([&server](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) {
    w.Write("partial");
    server.Stopping().Wait();
  });
  // Long enough for the answer's header to arrive on a loaded machine; the body never ends.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  auto res = NewCurlTransport()->RoundTrip(ctx, Request{.url = MustParse(server.Url())});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  // `ReadAll` does receive "partial" before the deadline passes. It must still report the
  // deadline, because returning those bytes as a success would pass off a cut answer as a whole
  // one.
  auto body = ReadAll(ctx, *res->body);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(base::Is(body.error(), base::kDeadlineExceeded)) << body.error().Text();
  cancel();
}

TEST(CurlTransportTest, ClosingABodyEndsAnEndlessAnswer) {
  testsupport::HttpServer server([&](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) {
    const std::string chunk(64 * 1024, 'x');
    // `Write` returns false once the client has closed the connection, which is how this handler
    // ends after the body is closed. The check for `Stopping` lets the server shut down even if
    // that does not happen.
    while (w.Write(chunk) && !server.Stopping().Done()) {
    }
  });
  auto res = NewCurlTransport()->RoundTrip(base::Context::Background(), Request{.url = MustParse(server.Url())});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  char buf[1024];
  ASSERT_TRUE(res->body->Read(base::Context::Background(), buf).has_value());
  res->body->Close();
  // A read after `Close` has to fail. Returning 0 would look like the regular end of the body, and
  // a caller could take a cut answer for a complete one.
  EXPECT_FALSE(res->body->Read(base::Context::Background(), buf).has_value());
}

// A reader of the answer that never blocks: it reads what is there and goes on when told, on the thread that
// tells it, until the body ends or fails.
class EventDrivenReader : public std::enable_shared_from_this<EventDrivenReader> {
 public:
  explicit EventDrivenReader(std::unique_ptr<BodyReader> body) : body_(std::move(body)) {}

  // Reads on; `stop_after` bytes in, the body is closed from the reader's own callback instead.
  void Start(size_t stop_after = SIZE_MAX) {
    stop_after_ = stop_after;
    // Both fields must be set before `ReadOn`. As soon as the first `TryRead` finds nothing, the
    // callback may run on the transport's thread, and it reads them there without a lock.
    starter_ = std::this_thread::get_id();
    ReadOn();
  }
  // The body's end (success) or why reading stopped.
  base::Result<void> Wait() {
    // The wait is bounded, so a lost wake-up fails the test with a text of its own and does not
    // hang it. `get` empties the future, so `Wait` can be called only once for a reader.
    if (ended_.wait_for(60s) != std::future_status::ready) return base::Fail("the reader was never told");
    return ended_.get();
  }
  // Read this only after `Wait` has returned a result of the body. `got_` has no lock: until the
  // promise is fulfilled, the transport's thread may still be appending to it.
  const std::string& Got() const { return got_; }
  bool ToldOnCallersThread() const { return told_on_callers_thread_; }

 private:
  void ReadOn() {
    // `TryRead` has four outcomes here: an error ends the reading, an empty optional means nothing
    // is there yet and the callback will be called later, 0 is the end of the body, and any other
    // number is bytes to keep. After the empty optional the function must return without touching
    // a member, because the callback may already be running this loop on another thread.
    for (;;) {
      // Checked before each read, so the body is closed from whatever thread runs the loop at that
      // moment. With a limit of 1 MiB and full pieces of 7000 bytes, that is after the 150th
      // piece, at 1050000 bytes.
      if (got_.size() >= stop_after_) {
        body_->Close();
        return end_.set_value(base::Fail("closed by the reader"));
      }
      // The callback holds a share of the reader, so the reader stays alive while it waits to be
      // told, even if the test has let go of it. `shared_from_this` requires that the reader was
      // created as a `shared_ptr`.
      auto n = body_->TryRead(buf_, [self = shared_from_this()] {
        if (std::this_thread::get_id() == self->starter_) self->told_on_callers_thread_ = true;
        self->ReadOn();
      });
      if (!n) return end_.set_value(base::Fail(std::move(n).error()));
      if (!n->has_value()) return;
      if (**n == 0) return end_.set_value(base::Ok());
      got_.append(buf_.data(), **n);
    }
  }

  std::unique_ptr<BodyReader> body_;
  // 7000 does not divide libcurl's 16 KiB writes: one write gives two full reads and a rest of
  // 2384 bytes. Reads therefore start in the middle of what was delivered.
  std::array<char, 7000> buf_{};
  size_t stop_after_ = SIZE_MAX;
  std::thread::id starter_;
  std::string got_;
  bool told_on_callers_thread_ = false;
  // Must stay declared before `ended_`, whose initializer takes the future from this promise.
  // Members are initialized in the order of their declaration.
  std::promise<base::Result<void>> end_;
  std::future<base::Result<void>> ended_ = end_.get_future();
};

TEST(CurlTransportTest, AnAnswerIsReadWithoutBlockingAsItArrives) {
  std::string data(6 * 1024 * 1024, '\0');
  std::mt19937 random(5);
  for (char& c : data) c = static_cast<char>(random());
  testsupport::HttpServer server([&data](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) {
    // Pieces of an odd size, with pauses, so that the reader runs out and is told again.
    constexpr size_t kPiece = 300007;
    // 6 MiB in pieces of 300007 bytes makes 21 pieces. The pause comes after every fourth one,
    // starting with the first, which makes six pauses in which the reader can run dry.
    for (size_t at = 0; at < data.size(); at += kPiece) {
      if (!w.Write(std::string_view(data).substr(at, kPiece))) return;
      if (at % (4 * kPiece) == 0) std::this_thread::sleep_for(5ms);
    }
  });
  auto res = NewCurlTransport()->RoundTrip(base::Context::Background(), Request{.url = MustParse(server.Url())});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  ASSERT_TRUE(res->body->CanTryRead());
  auto reader = std::make_shared<EventDrivenReader>(std::move(res->body));
  reader->Start();
  auto r = reader->Wait();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(reader->Got().size(), data.size());
  // Compared inside `EXPECT_TRUE` so that a mismatch does not print megabytes of random bytes, as
  // `EXPECT_EQ` would.
  EXPECT_TRUE(reader->Got() == data);
  // `TryRead` must not call the callback from within itself on the caller's thread. That would
  // enter `ReadOn` again while the outer call is still in its loop, and both would use the same
  // buffer.
  EXPECT_FALSE(reader->ToldOnCallersThread());
}

TEST(CurlTransportTest, AReaderToldOfBytesMayCloseTheBodyThereAndTheTransferEnds) {
  testsupport::HttpServer server([&](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) {
    const std::string chunk(64 * 1024, 'x');
    while (w.Write(chunk) && !server.Stopping().Done()) {
    }
  });
  auto transport = NewCurlTransport();
  auto res = transport->RoundTrip(base::Context::Background(), Request{.url = MustParse(server.Url())});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  auto reader = std::make_shared<EventDrivenReader>(std::move(res->body));
  // Closed from the transport's own thread once a megabyte is in: that thread must not wait for itself.
  reader->Start(1024 * 1024);
  auto r = reader->Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "closed by the reader");
  // The transport still serves others: the closed transfer did not hold its thread.
  testsupport::HttpServer other([](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) { w.Write("ok"); });
  auto next = transport->RoundTrip(base::Context::Background(), Request{.url = MustParse(other.Url())});
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  auto body = ReadAll(base::Context::Background(), *next->body);
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, "ok");
}

TEST(CurlTransportTest, AnAnswerCutShortFailsAReaderThatDoesNotBlock) {
  // A server that declares a megabyte, sends a kilobyte and closes the connection.
  const int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listen_fd, 0);
  auto close_listener = base::ScopeGuard([listen_fd] { ::close(listen_fd); });
  sockaddr_in a{};
  // The port stays 0 from the zeroed struct, so the kernel picks a free one at `bind`.
  // `getsockname` reads it back for the URL. Listening before the thread starts means that a
  // connection can queue even before `accept` runs.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(listen_fd, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Declared after the guard that closes the listener, so at the end of the test the thread is
  // joined first and the descriptor is closed after it.
  std::jthread server([listen_fd] {
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    char request[4096];
    (void)::recv(fd, request, sizeof(request), 0);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x');
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  auto res = NewCurlTransport()->RoundTrip(
      base::Context::Background(), Request{.url = MustParse("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/")});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  auto reader = std::make_shared<EventDrivenReader>(std::move(res->body));
  reader->Start();
  auto r = reader->Wait();
  ASSERT_FALSE(r.has_value()) << "read " << reader->Got().size() << " bytes as a whole answer";
  // The reader's own timeout is a failure as well, so it has to be ruled out: the error must come
  // from the transport. The thousand bytes that did arrive are still handed out before that error.
  EXPECT_NE(r.error().Text(), "the reader was never told");
  EXPECT_EQ(reader->Got(), std::string(1000, 'x'));
}

TEST(CurlTransportTest, Failures) {
  // A port nobody listens on: bind one, then close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  auto transport = NewCurlTransport();
  auto refused = transport->RoundTrip(base::Context::Background(), Request{.url = MustParse(closed)});
  ASSERT_FALSE(refused.has_value());
  // Without its first letter the word matches both "Connect" and "connect", whichever way the
  // message begins.
  EXPECT_NE(refused.error().Text().find("onnect"), std::string::npos) << refused.error().Text();

  auto ftp = transport->RoundTrip(base::Context::Background(), Request{.url = MustParse("ftp://h/x")});
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().Text(), "unsupported protocol scheme \"ftp\"");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context has ended before the request starts, and the port is closed too. The result must
  // be the cancellation and not a refused connection.
  cancel();
  auto canceled = transport->RoundTrip(ctx, Request{.url = MustParse(closed)});
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(base::Is(canceled.error(), base::kCanceled));
}

// The moments of a request in their order, with and without a body, on the event thread and on the
// caller's. A trace that does not ask when the head went out (as the web application client's head timeout
// asks only when the request was written) is told the same way, without libcurl's reports.
TEST(CurlTransportTest, TraceCallbacksInOrder) {
  testsupport::HttpServer server(
      [](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) { w.Write("ok"); });
  struct Case {
    std::string_view name;
    bool with_head_moment;
    bool with_body;
    bool on_caller;
  };
  const Case kCases[] = {
      {"all moments, POST", true, true, false},       {"all moments, GET", true, false, false},
      {"all moments, GET, on the caller", true, false, true},
      {"no head moment, POST", false, true, false},   {"no head moment, GET", false, false, false},
      {"no head moment, GET, on the caller", false, false, true},
      {"no head moment, POST, on the caller", false, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Mutex mu;
    std::vector<std::string> events;
    // The callbacks may run on the event thread while the test runs on its own, so the list is
    // changed only under the mutex. They refer to locals of this loop turn, which is why the body
    // is read and closed before the turn ends.
    auto note = [&](std::string e) {
      base::MutexLock lock(&mu);
      events.push_back(std::move(e));
    };
    auto trace = std::make_shared<ClientTrace>();
    trace->connect_start = [&](std::string_view network, std::string_view a) {
      note("connect start " + std::string(network) + " " + std::string(a));
    };
    trace->connect_done = [&](std::string_view, std::string_view, const std::optional<base::Error>& err) {
      note(err ? "connect done error" : "connect done");
    };
    // Left unset in the other cases. The transport then has to report the written request without
    // having been asked for the head's moment, which is the path these cases are here to cover.
    if (c.with_head_moment) trace->wrote_headers = [&] { note("wrote headers"); };
    trace->wrote_request = [&](const std::optional<base::Error>& err) { note(err ? "wrote error" : "wrote request"); };
    trace->got_first_response_byte = [&] { note("first byte"); };
    Request req{.method = c.with_body ? "POST" : "GET", .url = MustParse(server.Url())};
    if (c.with_body) {
      req.body = StringBody("abc");
      req.content_length = 3;
    }
    req.trace = trace;
    // A new transport for each case means a new connection. On a reused one the two connect events
    // expected below would not occur.
    auto res = NewCurlTransport(CurlTransportOptions{.transfer_on_caller = c.on_caller})
                   ->RoundTrip(base::Context::Background(), std::move(req));
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    ASSERT_TRUE(ReadAll(base::Context::Background(), *res->body).has_value());
    res->body->Close();
    // The expected list is built in the order of the exchange. A GET with the head moment gives
    // five events, and without it four: connect start, connect done, wrote request, first byte. A
    // request without a body still reports that it was written, before the first byte of the
    // answer.
    std::vector<std::string> want = {"connect start tcp 127.0.0.1:" + std::to_string(server.Port()), "connect done"};
    if (c.with_head_moment) want.push_back("wrote headers");
    want.push_back("wrote request");
    want.push_back("first byte");
    base::MutexLock lock(&mu);
    EXPECT_EQ(events, want);
  }
}

// Requests from `threads` threads at once, `per_thread` each, to a server that answers with the request's
// path; with `drop_odd`, every other answer is dropped unread. How many answers read back their own path.
int RequestsFromManyThreads(RoundTripperInterface& transport, int threads, int per_thread, bool drop_odd) {
  testsupport::HttpServer server(
      [](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) { w.Write(r.target); });
  std::atomic<int> ok{0};
  std::latch start(threads);
  std::vector<std::jthread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      // The threads wait for each other here, so their first requests hit the transport together
      // and not one by one as the threads are created.
      start.arrive_and_wait();
      for (int i = 0; i < per_thread; ++i) {
        std::string path = "/";
        path += std::to_string(t);
        path += "/";
        path += std::to_string(i);
        // The path names the thread and the request, so thread 3 asks for "/3/7" in its eighth
        // turn. The server echoes the path, and an answer delivered to the wrong transfer would
        // not match.
        auto res = transport.RoundTrip(base::Context::Background(), Request{.url = MustParse(server.Url() + path)});
        // With `drop_odd`, `continue` destroys an odd turn's response with its body unread. Its
        // transfer has to end then without disturbing the ones that follow. A failed request is
        // not counted either, so the total falls short of what the test expects.
        if (!res || (drop_odd && i % 2 == 1)) continue;
        auto body = ReadAll(base::Context::Background(), *res->body);
        if (body && *body == path) ++ok;
      }
    });
  }
  // Destroying a `std::jthread` joins it, so every thread has finished counting before `ok` is
  // read and before the server goes away.
  running.clear();
  return ok.load();
}

TEST(CurlTransportTest, ConcurrentRequestsShareTheTransport) {
  EXPECT_EQ(RequestsFromManyThreads(*NewCurlTransport(), 8, 20, false), 8 * 20);
}

TEST(CurlTransportTest, HttpsTrustsTheGivenRootsAndPresentsTheClientCertificate) {
  testsupport::TempDir dir;
  const testsupport::TestCertificates certs = testsupport::MakeTestCertificates(dir.Path());
  testsupport::HttpServer server(
      [](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) { w.Write(r.client_cert_subject); },
      {.tls_cert_pem = certs.server_cert_pem, .tls_key_pem = certs.server_key_pem, .client_ca_pem = certs.ca_pem});
  // `served` says whether the TLS handshake should succeed, `client_certificate` whether the
  // server should see a client's subject. The server is given a CA for client certificates but
  // also serves clients that present none, so the first cases pass with an empty subject.
  struct Case {
    std::string_view name;
    CurlTransportOptions options;
    bool served;
    bool client_certificate;
  };
  const Case kCases[] = {
      {"the CA as a file", {.ca_file = certs.ca_file}, true, false},
      {"the CA as extra PEM text", {.extra_ca_pem = certs.ca_pem}, true, false},
      {"the system's roots alone", {}, false, false},
      {"verification off", {.insecure_skip_verify = true}, true, false},
      {"a client certificate",
       {.ca_file = certs.ca_file, .client_cert_file = certs.client_cert_file, .client_key_file = certs.client_key_file},
       true,
       true},
  };
  // Each case on the event thread and on the caller's, two requests each: the second may resume the session.
  for (bool on_caller : {false, true}) {
    for (const Case& c : kCases) {
      CurlTransportOptions options = c.options;
      options.transfer_on_caller = on_caller;
      // Each case gets its own transport because TLS sessions are shared within one. A session
      // from a case that trusts the CA must not help the case that does not.
      auto transport = NewCurlTransport(options);
      for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(std::string(c.name) + (on_caller ? ", on the caller" : ", on the event thread"));
        auto res = transport->RoundTrip(base::Context::Background(), Request{.url = MustParse(server.Url() + "/")});
        if (!c.served) {
          ASSERT_FALSE(res.has_value());
          // The text must mention the certificate, so that a connection failing for another reason
          // does not count as a refused one. The second request of such a case has to fail the
          // same way.
          EXPECT_NE(res.error().Text().find("certificate"), std::string::npos) << res.error().Text();
          continue;
        }
        ASSERT_TRUE(res.has_value()) << res.error().Text();
        EXPECT_EQ(res->status_code, 200);
        auto subject = ReadAll(base::Context::Background(), *res->body);
        ASSERT_TRUE(subject.has_value()) << subject.error().Text();
        EXPECT_EQ(!subject->empty(), c.client_certificate) << *subject;
      }
    }
  }
}

TEST(CurlTransportTest, MethodsAndHeaderNamesMustBeTokens) {
  testsupport::HttpServer server;
  auto transport = NewCurlTransport();
  struct Case {
    std::string_view name;
    std::string method;
    std::string header_name;
    std::string header_value;
    std::string_view want_error;
  };
  // Each refused text would change the request if it were written to the connection as it is: a
  // line break in a method, name or value starts a new line, and a colon in a name moves the
  // border to the value. The empty method is refused too and not taken for GET. Line breaks appear
  // escaped in the errors.
  const Case kCases[] = {
      {"method_with_line_break", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET", "X-A", "1",
       "net/http: invalid method \"GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nGET\""},
      {"method_with_blank", "GET X", "X-A", "1", "net/http: invalid method \"GET X\""},
      {"empty_method", "", "X-A", "1", "net/http: invalid method \"\""},
      {"name_with_line_break", "GET", "X-A: 1\r\nX-Injected", "2",
       "net/http: invalid header field name \"X-A: 1\\r\\nX-Injected\""},
      {"name_with_colon", "GET", "X:A", "1", "net/http: invalid header field name \"X:A\""},
      {"empty_name", "GET", "", "1", "net/http: invalid header field name \"\""},
      {"value_with_line_break", "GET", "X-A", "1\r\nX-Injected: 2", "net/http: invalid header field value for \"X-A\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.url = MustParse(server.Url() + "/");
    req.header.Raw()[c.header_name].push_back(c.header_value);
    auto res = transport->RoundTrip(base::Context::Background(), std::move(req));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), c.want_error);
  }
  // The requests have to be refused before anything is sent. An error returned after the server
  // had already received one would not be enough.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(CurlTransportTest, CallersFramingHeadersAreDroppedWhateverTheirCase) {
  testsupport::HttpServer server([](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
    w.Write(r.body);
  });
  Request req;
  req.method = "POST";
  req.url = MustParse(server.Url() + "/");
  // Both lengths are wrong for the 11 bytes of the body, and the three names differ in case, so
  // dropping only the canonical spelling would let them through. If 5 went out, the server would
  // take "hello" for the whole body and the rest for the start of another request.
  req.header.Raw()["content-length"].push_back("5");
  req.header.Raw()["TRANSFER-ENCODING"].push_back("chunked");
  req.header.Raw()["Content-length"].push_back("3");
  req.body = StringBody("hello world");
  req.content_length = 11;
  auto res = NewCurlTransport()->RoundTrip(base::Context::Background(), std::move(req));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  auto body = ReadAll(base::Context::Background(), *res->body);
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, "hello world");
  ASSERT_EQ(server.Requests().size(), 1u);
  const auto got = server.Requests()[0];
  EXPECT_EQ(got.HeaderValues("Content-Length"), std::vector<std::string>{"11"});
  EXPECT_FALSE(got.HasHeader("Transfer-Encoding"));
  EXPECT_FALSE(got.chunked);
}

// A request body whose first piece is there at once and whose rest comes only when the test opens the
// gate; a gate never opened fails the read after a long while, so that the test fails rather than hangs.
class GatedBody : public BodyReader {
 public:
  explicit GatedBody(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  // Each call delivers one whole piece, so `buf` must have room for at least the six bytes of
  // "first;" or "second". The third call returns 0, the end of the body.
  base::Result<size_t> Read(const base::Context&, std::span<char> buf) override {
    std::string_view piece;
    if (step_ == 0) {
      piece = "first;";
    } else if (step_ == 1) {
      if (gate_.wait_for(20s) != std::future_status::ready) return base::Fail("gate never opened");
      piece = "second";
    } else {
      return size_t{0};
    }
    ++step_;
    std::copy(piece.begin(), piece.end(), buf.begin());
    return piece.size();
  }
  void Close() override {}

 private:
  std::shared_future<void> gate_;
  int step_ = 0;
};

// A loopback server that answers every request at once and then echoes its body as it comes.
class StreamingEchoServer {
 public:
  StreamingEchoServer()
      : server_([](httpserver::ResponseWriter& w, httpserver::Request& r) {
          w.Header().Set("Content-Type", "text/plain");
          w.WriteHeader(200);
          // The head is flushed before the first read of the body, so a client can get it while
          // its request is still being sent. Each echoed piece is flushed as well, otherwise it
          // could wait in the server's buffer for more.
          if (!w.Flush()) return;
          std::array<char, 1024> buf;
          while (true) {
            auto n = r.ReadBody(buf);
            if (!n || *n == 0) return;
            if (!w.Write(std::string_view(buf.data(), *n)) || !w.Flush()) return;
          }
        }),
        listener_(httpserver::Listener::Listen("tcp", "127.0.0.1:0")) {
    // A failed `Listen` leaves nothing serving. Tests must check `Listening()` before they call
    // `Url`, which reads the address from the listener's result.
    if (!listener_) return;
    serving_ = std::async(std::launch::async, [this] { return server_.Serve(*listener_); });
  }
  // Shutdown gets five seconds to let running requests finish, then `Close` ends them by force.
  // Only after that can `get` return, since it waits for `Serve`. `Serve` is expected to end with
  // `kErrServerClosed`; any other result marks the test as failed.
  ~StreamingEchoServer() {
    if (!serving_.valid()) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    if (!server_.Shutdown(ctx)) server_.Close();
    cancel();
    auto served = serving_.get();
    EXPECT_TRUE(!served && base::Is(served.error(), httpserver::kErrServerClosed));
  }

  bool Listening() const { return listener_.has_value(); }
  std::string Url(std::string_view path) const { return "http://" + listener_->Address() + std::string(path); }

 private:
  httpserver::Server server_;
  base::Result<httpserver::Listener> listener_;
  std::future<base::Result<void>> serving_;
};

TEST(CurlTransportTest, TheAnswersHeadArrivesWhileTheRequestBodyStillStreams) {
  StreamingEchoServer server;
  ASSERT_TRUE(server.Listening());

  std::promise<void> gate;
  Request req;
  req.method = "POST";
  req.url = MustParse(server.Url("/stream"));
  req.body = std::make_unique<GatedBody>(gate.get_future().share());
  req.content_length = -1;
  // The gate is still shut here, so the call can return only if the head is handed over while the
  // body waits for its second piece. A transport that sent the whole body first would run into the
  // gate's 20 second limit, and the body's error would fail the request.
  auto res = NewCurlTransport()->RoundTrip(base::Context::Background(), std::move(req));
  // The head came while the request body waits for its second piece.
  gate.set_value();
  // Checked only after the gate is open, so that a failure at this point does not leave the body
  // waiting out its time limit.
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->status_code, 200);
  auto body = ReadAll(base::Context::Background(), *res->body);
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, "first;second");
}

// A request whose body a producer writes into a pipe, as the relay of agents' requests does.
Request StreamedPost(const std::string& url, base::PipeReader reader) {
  Request req;
  req.method = "POST";
  req.url = MustParse(url);
  // The request's body becomes the owner of the pipe's reading end. When the transport lets go of
  // the body, the producer's next write can fail and does not wait for a reader that is gone.
  req.body = PipeBody(std::make_shared<base::PipeReader>(std::move(reader)));
  req.content_length = -1;
  return req;
}

TEST(CurlTransportTest, ALargeStreamedBodyArrivesIntact) {
  testsupport::HttpServer server;
  std::string data(40 * 1024 * 1024, '\0');
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random());
  auto [reader, writer] = base::NewPipe();
  // The producer needs a thread of its own because `RoundTrip` occupies this one: the server
  // answers only after the whole body has arrived. 40 MiB in pieces of 100003 bytes makes 420
  // writes, the last one shorter.
  auto producer = base::AsyncForTest([&writer, &data]() -> base::Result<void> {
    // Pieces of an odd size, so that they never line up with the transport's.
    constexpr size_t kPiece = 100003;
    for (size_t at = 0; at < data.size(); at += kPiece) {
      if (auto r = writer.Write(base::Context::Background(), std::string_view(data).substr(at, kPiece)); !r) return r;
    }
    // Closing the writer marks the end of the body. Without it the request would stay open, and
    // the server would go on waiting for more chunks.
    writer.Close();
    return base::Ok();
  });
  auto res = NewCurlTransport()->RoundTrip(base::Context::Background(),
                                           StreamedPost(server.Url() + "/upload", std::move(reader)));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->status_code, 200);
  res->body->Close();
  ASSERT_EQ(producer.wait_for(60s), std::future_status::ready);
  auto produced = producer.get();
  EXPECT_TRUE(produced.has_value()) << produced.error().Text();
  ASSERT_EQ(server.Requests().size(), 1u);
  const testsupport::HttpRequest got = server.Requests()[0];
  EXPECT_TRUE(got.chunked);
  ASSERT_EQ(got.body.size(), data.size());
  // A failure prints the offset of the first wrong byte and not the data. `std::mismatch` runs
  // over the length of `data`, which is why the sizes are asserted equal first.
  EXPECT_TRUE(got.body == data) << "first difference at "
                                << std::mismatch(data.begin(), data.end(), got.body.begin()).first - data.begin();
}

// `n` bytes of noise from `seed`.
std::string RandomBytes(size_t n, unsigned seed) {
  std::string data(n, '\0');
  // The generator gives the same sequence for the same seed on every run, so a failure can be
  // repeated. Noise also shows a lost, repeated or shifted piece, which a uniform filling would
  // hide.
  std::mt19937 random(seed);
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// A handler that answers every request with `data`, in pieces of 64 KiB.
testsupport::HttpHandler AnswerInPieces(const std::string& data) {
  // The handler keeps a reference to `data` and no copy, so the string must outlive the server.
  // The tests declare it before the server for that reason.
  return [&data](const testsupport::HttpRequest&, testsupport::HttpResponseWriter& w) {
    constexpr size_t kPiece = 64 * 1024;
    for (size_t at = 0; at < data.size(); at += kPiece) {
      if (!w.Write(std::string_view(data).substr(at, kPiece))) return;
    }
  };
}

TEST(CurlTransportTest, AReaderThatStaysBehindKeepsTheBufferSmall) {
  const std::string data = RandomBytes(48 * 1024 * 1024, 11);
  testsupport::HttpServer server(AnswerInPieces(data));
  // Discards the peak that earlier tests in this process have left, since the counter is shared
  // and resets only when it is read.
  TakeResponseBufferPeakForTest();
  auto res = NewCurlTransport()->RoundTrip(base::Context::Background(), Request{.url = MustParse(server.Url())});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  std::string got;
  got.reserve(data.size());
  // An odd size, so that reads never line up with what curl hands over and the unread rest wraps around.
  char piece[4093];
  for (size_t reads = 1;; ++reads) {
    auto n = res->body->Read(base::Context::Background(), piece);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    if (*n == 0) break;
    got.append(piece, *n);
    // The reader is slower than the loopback connection, so it hardly ever finds nothing left to read.
    if (reads % 16 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "first difference at "
                           << std::mismatch(data.begin(), data.end(), got.begin()).first - data.begin();
  // What was unread at most, and the one write that may arrive on top of it.
  const size_t peak = TakeResponseBufferPeakForTest();
  // A peak of zero would mean that nothing was measured, and the upper bound below would then hold
  // without proving anything. That bound is 256 KiB plus 16 KiB, so 272 KiB for an answer of 48
  // MiB.
  EXPECT_GT(peak, 0u);
  EXPECT_LE(peak, kMaxResponseBuffered + kLargestCurlWrite);
}

TEST(CurlTransportTest, AStalledProducerResumes) {
  StreamingEchoServer server;
  ASSERT_TRUE(server.Listening());
  auto [reader, writer] = base::NewPipe();
  // Runs apart from the test because a write to the pipe returns only once the reader has taken
  // the bytes, and nobody reads before `RoundTrip` below starts.
  auto first = base::AsyncForTest([&writer] { return writer.Write(base::Context::Background(), "first;"); });
  auto res = NewCurlTransport()->RoundTrip(base::Context::Background(),
                                           StreamedPost(server.Url("/stream"), std::move(reader)));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  // The echo of what was written before the producer stalled.
  std::string echoed;
  std::array<char, 64> buf;
  // A read may bring only part of the echo, so it is collected until the six bytes of "first;" are
  // there. A 0 would mean that the answer has ended, and without the check for it the loop would
  // not stop.
  while (echoed.size() < 6) {
    auto n = res->body->Read(base::Context::Background(), buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    ASSERT_GT(*n, 0u) << "the answer ended early";
    echoed.append(buf.data(), *n);
  }
  EXPECT_EQ(echoed, "first;");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());

  // By now the transport has found the pipe empty and has nothing to send. The new bytes must wake
  // the sending again, and closing the writer must end the request body, or `ReadAll` below would
  // wait for an echo that does not come.
  auto rest = base::AsyncForTest([&writer]() -> base::Result<void> {
    for (std::string_view piece : {"second;", "third"}) {
      if (auto r = writer.Write(base::Context::Background(), piece); !r) return r;
    }
    writer.Close();
    return base::Ok();
  });
  auto body = ReadAll(base::Context::Background(), *res->body);
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, "second;third");
  ASSERT_EQ(rest.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(rest.get().has_value());
}

TEST(CurlTransportTest, TheContextEndingWhileTheBodyIsStalledEndsTheRequest) {
  // Answers only once the whole body is there, so the request waits for its head meanwhile.
  testsupport::HttpServer server;
  auto transport = NewCurlTransport();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto [reader, writer] = base::NewPipe();
  auto round_trip = base::AsyncForTest([&, ctx = ctx, reader = std::move(reader)]() mutable {
    return transport->RoundTrip(ctx, StreamedPost(server.Url() + "/upload", std::move(reader)));
  });
  // Also on a failed assertion, so that the request does not outlive the test.
  auto end_request = base::ScopeGuard([cancel = cancel] { cancel(); });
  // Taken by the transport once this returns: from here the body is stalled.
  auto [write_ctx, stop_write] = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(writer.Write(write_ctx, "first").has_value());
  cancel();
  ASSERT_EQ(round_trip.wait_for(10s), std::future_status::ready);
  auto res = round_trip.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), base::kCanceled)) << res.error().Text();
  // The producer is told that nobody reads any more.
  auto more = writer.Write(write_ctx, "more");
  ASSERT_FALSE(more.has_value());
  EXPECT_TRUE(base::Is(more.error(), base::kClosedPipe)) << more.error().Text();
}

TEST(CurlTransportTest, StreamedBodiesHoldNoThreadsOfTheirOwn) {
  // A server that answers every request's head at once and reads nothing of its body.
  const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listen_fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listen_fd, 128), 0);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/relay";
  constexpr int kRequests = 40;
  std::vector<int> accepted;
  std::jthread acceptor([&] {
    for (int i = 0; i < kRequests; ++i) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      accepted.push_back(fd);
      std::string head;
      char buf[1024];
      // Reads up to the blank line that ends the request's head. Body bytes that happen to arrive
      // in the same read are ignored.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // The head promises a chunked body, and no chunk follows it. The client gets its answer at
      // once, while the response stays unfinished and the transfer stays in flight.
      constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (::write(fd, kAnswer.data(), kAnswer.size()) != static_cast<ssize_t>(kAnswer.size())) return;
    }
  });
  // Also on a failed assertion: wakes the acceptor, then closes what it opened.
  auto close_server = base::ScopeGuard([&] {
    ::shutdown(listen_fd, SHUT_RDWR);
    acceptor.join();
    for (int fd : accepted) ::close(fd);
    ::close(listen_fd);
  });

  auto transport = NewCurlTransport();
  // One exchange first, so that the transport's own thread is there before counting.
  {
    testsupport::HttpServer warm;
    auto res = transport->RoundTrip(base::Context::Background(), Request{.url = MustParse(warm.Url())});
    ASSERT_TRUE(res.has_value()) << res.error().Text();
  }
  const int before = base::CountThreadsForTest();
  // Both vectors keep the transfers alive until the threads are counted. Destroying a writer would
  // end its request's stall, and destroying a response would end its transfer.
  std::vector<base::PipeWriter> producers;
  std::vector<Response> in_flight;
  for (int i = 0; i < kRequests; ++i) {
    auto [reader, writer] = base::NewPipe();
    producers.push_back(std::move(writer));
    // Returns with the head while the body waits for its producer.
    auto res = transport->RoundTrip(base::Context::Background(), StreamedPost(url, std::move(reader)));
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    in_flight.push_back(std::move(*res));
  }
  const int during = base::CountThreadsForTest();
  for (Response& r : in_flight) r.body->Close();
  // With 40 requests in flight, one thread for each body would add 40. The allowance of two leaves
  // room for a few helpers of the process but not for a cost that grows with the requests.
  EXPECT_LE(during, before + 2) << "before: " << before << ", requests in flight: " << kRequests;
}

TEST(CurlTransportTest, TransfersInFlightHoldNoThreadsOfTheirOwn) {
  // A server that takes connections and never answers.
  const int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listen_fd, 128), 0);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";

  auto transport = NewCurlTransport();
  // One exchange first, so that the transport's own thread is there before counting.
  {
    testsupport::HttpServer warm;
    auto res = transport->RoundTrip(base::Context::Background(), Request{.url = MustParse(warm.Url())});
    ASSERT_TRUE(res.has_value()) << res.error().Text();
  }
  const int before = base::CountThreadsForTest();
  constexpr int kRequests = 40;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::jthread> callers;
  for (int i = 0; i < kRequests; ++i) {
    // These threads are the test's own: each one blocks in `RoundTrip` until the context ends. The
    // limit below therefore adds `kRequests` to the count taken before, and a further thread for
    // each transfer would bring it to about 80 above that count.
    callers.emplace_back([&, ctx = ctx] {
      auto res = transport->RoundTrip(ctx, Request{.url = MustParse(url)});
      EXPECT_FALSE(res.has_value());
    });
  }
  // Every request has reached the server once it accepted them all.
  std::vector<int> accepted;
  for (int i = 0; i < kRequests; ++i) {
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    accepted.push_back(fd);
  }
  const int during = base::CountThreadsForTest();
  // The threads have been counted while the requests were waiting, so they can end now. The
  // callers are joined before the sockets are closed, so that each request ends through its
  // context and not through a lost connection.
  cancel();
  callers.clear();
  for (int fd : accepted) ::close(fd);
  ::close(listen_fd);
  EXPECT_LE(during, before + kRequests + 2) << "before: " << before << ", callers: " << kRequests;
}

std::shared_ptr<RoundTripperInterface> TransportOnCaller() {
  return NewCurlTransport(CurlTransportOptions{.transfer_on_caller = true});
}

// Where a request's transfer ran, and how many connections it took, seen through the trace callbacks.
struct TransferSeen {
  base::Mutex mu;
  std::vector<std::thread::id> threads;
  int connects = 0;

  // The callbacks hold a plain pointer to this object, so it must outlive the transfers that use
  // them. One object may serve several requests, and its counts then add up over them.
  std::shared_ptr<ClientTrace> Trace() {
    auto trace = std::make_shared<ClientTrace>();
    trace->connect_start = [this](std::string_view, std::string_view) {
      base::MutexLock lock(&mu);
      ++connects;
    };
    // This callback runs on the thread that drives the transfer, so the id taken here tells
    // whether the caller or the event thread sent the head.
    trace->wrote_headers = [this] {
      base::MutexLock lock(&mu);
      threads.push_back(std::this_thread::get_id());
    };
    return trace;
  }
};

TEST(CurlTransportOnCallerTest, TheCallerSendsAndReceivesOnOneKeptConnection) {
  testsupport::HttpServer server([](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
    w.SetHeader("Content-Type", "text/plain");
    w.Write(r.method + ":" + r.target + ":" + r.body);
  });
  auto transport = TransportOnCaller();
  TransferSeen seen;
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want;
  };
  // The number in the path is the position in the table, which ties each answer to its request.
  // PUT has a body that is present but empty. The HEAD case wants nothing, although the handler
  // writes "HEAD:/5:", since an answer to HEAD carries no body and reading it must end at once.
  const Case kCases[] = {{"GET", std::nullopt, "GET:/0:"},
                         {"POST", "a=1", "POST:/1:a=1"},
                         {"PUT", "", "PUT:/2:"},
                         {"DELETE", std::nullopt, "DELETE:/3:"},
                         {"PATCH", std::string(100 * 1024, 'p'), "PATCH:/4:" + std::string(100 * 1024, 'p')},
                         {"HEAD", std::nullopt, ""}};
  int i = 0;
  for (const Case& c : kCases) {
    Request req{.method = c.method, .url = MustParse(server.Url() + "/" + std::to_string(i++))};
    if (c.body) {
      req.body = StringBody(*c.body);
      req.content_length = static_cast<int64_t>(c.body->size());
    }
    req.trace = seen.Trace();
    auto res = transport->RoundTrip(base::Context::Background(), std::move(req));
    ASSERT_TRUE(res.has_value()) << c.method << ": " << res.error().Text();
    EXPECT_EQ(res->status_code, 200) << c.method;
    EXPECT_FALSE(res->body->CanTryRead());
    // Reading to the end finishes the transfer and frees its connection for the next request. If a
    // body were left open here, the next request would need a second connection and the count of
    // one below would not hold.
    auto body = ReadAll(base::Context::Background(), *res->body);
    ASSERT_TRUE(body.has_value()) << c.method << ": " << body.error().Text();
    EXPECT_EQ(*body, c.want);
  }
  base::MutexLock lock(&seen.mu);
  EXPECT_EQ(seen.connects, 1) << "each request of one caller after another takes the connection the last one left";
  ASSERT_EQ(seen.threads.size(), std::size(kCases));
  for (std::thread::id t : seen.threads) EXPECT_EQ(t, std::this_thread::get_id());
}

TEST(CurlTransportOnCallerTest, ABodyThatIsNotInMemoryIsSentByTheEventThread) {
  StreamingEchoServer server;
  ASSERT_TRUE(server.Listening());
  auto [reader, writer] = base::NewPipe();
  TransferSeen seen;
  Request req = StreamedPost(server.Url("/stream"), std::move(reader));
  req.trace = seen.Trace();
  auto transport = TransportOnCaller();
  auto res = transport->RoundTrip(base::Context::Background(), std::move(req));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  // The test writes from the same thread that called `RoundTrip`, and this write returns only when
  // somebody takes the bytes. That works because the event thread drives this transfer, although
  // the transport is set to use the caller.
  ASSERT_TRUE(writer.Write(base::Context::Background(), "streamed").has_value());
  writer.Close();
  auto body = ReadAll(base::Context::Background(), *res->body);
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, "streamed");
  base::MutexLock lock(&seen.mu);
  ASSERT_EQ(seen.threads.size(), 1u);
  EXPECT_NE(seen.threads[0], std::this_thread::get_id());
}

TEST(CurlTransportOnCallerTest, LargeAnswersArriveIntactThroughABoundedBuffer) {
  const std::string data = RandomBytes(48 * 1024 * 1024, 13);
  testsupport::HttpServer server(AnswerInPieces(data));
  auto transport = TransportOnCaller();
  TakeResponseBufferPeakForTest();
  // A reader with small reads and one with large ones: the first leaves most of what one turn brings unread.
  for (size_t piece_size : {size_t{4093}, size_t{1} << 20}) {
    auto res = transport->RoundTrip(base::Context::Background(), Request{.url = MustParse(server.Url())});
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    std::string got;
    got.reserve(data.size());
    std::vector<char> piece(piece_size);
    while (true) {
      auto n = res->body->Read(base::Context::Background(), piece);
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      if (*n == 0) break;
      got.append(piece.data(), *n);
    }
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "first difference at "
                             << std::mismatch(data.begin(), data.end(), got.begin()).first - data.begin();
  }
  // The peak was reset once, before the loop, so this value covers both the small and the large
  // reads. The bound is the same as for the event thread's transfers.
  EXPECT_LE(TakeResponseBufferPeakForTest(), kMaxResponseBuffered + kLargestCurlWrite);
}

TEST(CurlTransportOnCallerTest, EndsAndFailures) {
  testsupport::HttpServer server([&server](const testsupport::HttpRequest& r, testsupport::HttpResponseWriter& w) {
    if (r.target == "/hang") return server.Stopping().Wait();
    // An endless answer for "/endless", a partial one that never ends for the rest.
    const std::string chunk(r.target == "/endless" ? 64 * 1024 : 7, 'x');
    w.Write(chunk);
    while (r.target == "/endless" && w.Write(chunk) && !server.Stopping().Done()) {
    }
    server.Stopping().Wait();
  });
  auto transport = TransportOnCaller();
  char buf[1024];

  // The request's context ends while the caller waits for the head.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread canceller([&, cancel = cancel] {
      // No other request has been sent to this server yet, so the one waited for is the request to
      // "/hang".
      ASSERT_TRUE(server.WaitForRequests(1));
      cancel();
    });
    auto res = transport->RoundTrip(ctx, Request{.url = MustParse(server.Url() + "/hang")});
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(base::Is(res.error(), base::kCanceled)) << res.error().Text();
  }
  // The reader's deadline passes while the body is unfinished; the transfer is still there for a later read.
  {
    auto res = transport->RoundTrip(base::Context::Background(), Request{.url = MustParse(server.Url() + "/part")});
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    // This deadline belongs to the reader alone, while the request itself was made with a context
    // that does not end. The seven bytes arrive, the next wait runs out, and `ReadAll` reports the
    // deadline.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
    auto body = ReadAll(ctx, *res->body);
    ASSERT_FALSE(body.has_value());
    EXPECT_TRUE(base::Is(body.error(), base::kDeadlineExceeded)) << body.error().Text();
  }
  // The request's context ends while the reader waits for the body.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto res = transport->RoundTrip(ctx, Request{.url = MustParse(server.Url() + "/part")});
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    // Takes the bytes that the handler sent. The second read then has to wait, and the timer ends
    // the request's context during that wait. The error comes from the request's context, although
    // the read was given another one.
    ASSERT_TRUE(res->body->Read(base::Context::Background(), buf).has_value());
    auto timer = base::ScheduleAt(std::chrono::steady_clock::now() + 100ms, [cancel = cancel] { cancel(); });
    auto n = res->body->Read(base::Context::Background(), buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(base::Is(n.error(), base::kCanceled)) << n.error().Text();
  }
  // Closing the body from another thread wakes a reader blocked on it; an endless answer ends with it.
  for (const char* path : {"/part", "/endless"}) {
    auto res = transport->RoundTrip(base::Context::Background(), Request{.url = MustParse(server.Url() + path)});
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    BodyReader& body = *res->body;
    // Declared after the response, so the thread is joined before the body it refers to is
    // destroyed.
    std::jthread closer([&body] {
      std::this_thread::sleep_for(100ms);
      body.Close();
    });
    // Starts at 1 only so that the loop is entered. It must finish with an error: 0 would report
    // the closed body as a complete answer.
    base::Result<size_t> n = size_t{1};
    while (n && *n > 0) n = body.Read(base::Context::Background(), buf);
    EXPECT_FALSE(n.has_value()) << path;
  }
  // A body dropped unread ends its transfer; the next request is served.
  {
    // The response is destroyed at the end of this block with its endless body unread. Its
    // destructor has to end the transfer, since nobody else will drive or close it.
    auto res = transport->RoundTrip(base::Context::Background(), Request{.url = MustParse(server.Url() + "/endless")});
    ASSERT_TRUE(res.has_value()) << res.error().Text();
  }
  // Nobody listens.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  auto refused = transport->RoundTrip(
      base::Context::Background(),
      Request{.url = MustParse("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("onnect"), std::string::npos) << refused.error().Text();
}

TEST(CurlTransportOnCallerTest, ConcurrentCallersEachDriveTheirOwn) {
  // Of the 25 turns in each thread, numbered 0 to 24, the 13 even ones are read and the 12 odd
  // ones dropped, which makes 104 good answers.
  EXPECT_EQ(RequestsFromManyThreads(*TransportOnCaller(), 8, 25, true), 8 * 13);
}

}  // namespace
}  // namespace pillar::httpclient
