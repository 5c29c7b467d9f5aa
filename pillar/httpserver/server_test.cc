#include "pillar/httpserver/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <fstream>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <thread>

#include <fmt/core.h>
#include <openssl/ssl.h>

#include "base/mutex.h"
#include "base/threads_for_test.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"

namespace pillar::httpserver {
namespace {

using namespace std::chrono_literals;

struct FetchOptions {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  std::string ca_file;
  std::string unix_socket;
  CURL* handle = nullptr;  // reuse a handle (and its kept-alive connection)
};

struct FetchResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

size_t CollectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

size_t CollectHeader(char* p, size_t size, size_t n, void* out) {
  std::string line(p, size * n);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

FetchResult Fetch(const std::string& url, const FetchOptions& o = {}) {
  CURL* curl = o.handle != nullptr ? o.handle : curl_easy_init();
  // Options of an earlier request on a reused handle would point at memory that is gone; its connections
  // stay.
  curl_easy_reset(curl);
  FetchResult r;
  curl_slist* headers = nullptr;
  for (const auto& h : o.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (getenv("CURL_VERBOSE")) curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  // An answer to HEAD has a head alone, whatever length it declares.
  if (o.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  if (!o.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, o.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body.size()));
  }
  if (!o.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, o.ca_file.c_str());
  if (!o.unix_socket.empty()) curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());
  r.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  if (o.handle == nullptr) curl_easy_cleanup(curl);
  return r;
}

// A server serving `handler` on a loopback port until the fixture ends.
class Running {
 public:
  explicit Running(Handler handler, ServerOptions options = {}, std::string network = "tcp",
                   std::string address = "127.0.0.1:0")
      : server_(std::move(handler), std::move(options)) {
    auto l = Listener::Listen(network, address);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
    listener_ = std::move(*l);
    run_ = std::async(std::launch::async, [this] { return server_.Serve(listener_); });
  }
  ~Running() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    if (!server_.Shutdown(ctx)) server_.Close();
    cancel();
    run_.wait();
  }
  std::string Url(std::string_view path = "/") const { return fmt::format("http://{}{}", listener_.Address(), path); }
  const Listener& listener() const { return listener_; }
  Server& server() { return server_; }

 private:
  Server server_;
  Listener listener_;
  std::future<base::Result<void>> run_;
};

TEST(ServerTest, ShortAnswerGetsContentLengthAndSniffedType) {
  Running s([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Method", r.method);
    w.Header().Set("X-Target", r.target);
    w.Header().Set("X-Host-Header", r.header.Has("Host") ? "present" : "absent");
    w.Header().Set("X-Custom", r.header.Get("X-Custom"));
    (void)w.Write("hello");
  });
  auto r = Fetch(s.Url("/a/b?x=1&y=2"), {.headers = {"x-custom: v1"}});
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.headers["content-length"], "5");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers["x-method"], "GET");
  EXPECT_EQ(r.headers["x-target"], "/a/b?x=1&y=2");
  EXPECT_EQ(r.headers["x-host-header"], "absent");
  EXPECT_EQ(r.headers["x-custom"], "v1");
  EXPECT_FALSE(r.headers["date"].empty());
}

TEST(ServerTest, LargeBodiesStreamBothWays) {
  Running s([](ResponseWriter& w, Request& r) {
    std::array<char, 32768> buf;
    while (true) {
      auto n = r.ReadBody(buf);
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      if (*n == 0) break;
      ASSERT_TRUE(w.Write(std::string_view(buf.data(), *n)).has_value());
    }
  });
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  auto r = Fetch(s.Url("/echo"), {.method = "POST", .body = body});
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
  EXPECT_TRUE(r.body == body) << "echoed " << r.body.size() << " of " << body.size() << " bytes";
}

TEST(ServerTest, ErrorHelpers) {
  Running s([](ResponseWriter& w, Request& r) {
    if (r.RawPath() == "/teapot") return Error(w, "short and stout", 418);
    NotFound(w, r);
  });
  auto missing = Fetch(s.Url("/nothing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(missing.headers["x-content-type-options"], "nosniff");
  auto teapot = Fetch(s.Url("/teapot"));
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, "short and stout\n");
}

TEST(ServerTest, RawPathAndQuery) {
  struct Case {
    std::string_view target, path, query;
  };
  const Case kCases[] = {
      {"/a/b?x=1", "/a/b", "x=1"},
      {"/", "/", ""},
      {"/p?", "/p", ""},
      {"http://h:1/q/r?s", "/q/r", "s"},
      {"http://h", "/", ""},
  };
  class FakeRequest : public Request {
    base::Result<size_t> ReadBody(std::span<char>) override { return 0; }
    void ReadBodyNoWait(std::span<char>, std::move_only_function<void(base::Result<size_t>)> done) override {
      done(size_t{0});
    }
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    FakeRequest r;
    r.target = std::string(c.target);
    EXPECT_EQ(r.RawPath(), c.path);
    EXPECT_EQ(r.RawQuery(), c.query);
  }
}

TEST(ServerTest, KeepsConnectionsAlive) {
  Running s([](ResponseWriter& w, Request& r) { (void)w.Write(r.remote_addr); });
  CURL* handle = curl_easy_init();
  auto first = Fetch(s.Url(), {.handle = handle});
  auto second = Fetch(s.Url(), {.handle = handle});
  curl_easy_cleanup(handle);
  ASSERT_EQ(first.code, CURLE_OK);
  ASSERT_EQ(second.code, CURLE_OK);
  EXPECT_FALSE(first.body.empty());
  EXPECT_EQ(first.body, second.body) << "both requests came over one connection";
}

TEST(ServerTest, NoBodyForHeadAnd204) {
  Running s([](ResponseWriter& w, Request& r) {
    if (r.RawPath() == "/empty") w.WriteHeader(204);
    auto written = w.Write("ignored");
    w.Header().Set("X-Late", "not sent");
    EXPECT_FALSE(written.has_value());
  });
  auto empty = Fetch(s.Url("/empty"));
  ASSERT_EQ(empty.code, CURLE_OK);
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.headers.count("x-late"), 0u);
}

// Connects a plain socket to the server, for requests curl would not send.
int Connect(const Listener& l) {
  const std::string& addr = l.Address();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};  // a safety net: the test fails rather than hangs
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes the connection.
std::string ReadAll(int fd) {
  std::string out;
  std::array<char, 4096> buf;
  while (true) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// Sends `request` on a connection of its own and returns everything the server answers until it closes.
std::string Exchange(const Listener& l, std::string_view request) {
  const int fd = Connect(l);
  const bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  EXPECT_TRUE(sent) << "the request was not sent whole";
  std::string answer = sent ? ReadAll(fd) : std::string();
  ::close(fd);
  return answer;
}

TEST(ServerTest, MalformedRequestsAreRefused) {
  struct Case {
    std::string name, request, want_status_line;
  };
  // One line of 64 KiB is far below the head's limit but more than one field of a parsed head can hold.
  const std::string long_line(64 << 10, 'a');
  const Case kCases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad_expect", "POST / HTTP/1.1\r\nHost: x\r\nExpect: fly\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 417 Expectation Failed"},
      {"long_value", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + long_line + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"long_name", "GET / HTTP/1.1\r\nHost: x\r\nX-" + long_line + ": 1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  std::atomic<int> handled{0};
  Running s([&](ResponseWriter&, Request&) { ++handled; });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Exchange(s.listener(), c.request);
    EXPECT_TRUE(answer.starts_with(c.want_status_line)) << answer;
  }
  EXPECT_EQ(handled.load(), 0);
}

// The head and the bytes after it are not two requests unless the framing is unambiguous: a transfer
// coding other than a plain "chunked" is refused and the connection closed, so that what follows is never
// served as a request of its own.
TEST(ServerTest, AmbiguousFramingIsRefusedAndNothingAfterItIsServed) {
  struct Case {
    std::string_view name, head, want_status_line;
  };
  const Case kCases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", "HTTP/1.1 501 Not Implemented"},
      {"identity", "Transfer-Encoding: identity\r\n", "HTTP/1.1 501 Not Implemented"},
      {"chunked_not_last", "Transfer-Encoding: chunked, identity\r\n", "HTTP/1.1 501 Not Implemented"},
      {"gzip_then_chunked", "Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented"},
      {"two_fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"with_length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "HTTP/1.1 400 Bad Request"},
  };
  std::atomic<int> handled{0};
  Running s([&](ResponseWriter& w, Request&) {
    ++handled;
    (void)w.Write("served");
  });
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string request = fmt::format("POST / HTTP/1.1\r\nHost: x\r\n{}\r\n{}", c.head, smuggled);
    const std::string answer = Exchange(s.listener(), request);
    EXPECT_TRUE(answer.starts_with(c.want_status_line)) << answer;
    EXPECT_EQ(answer.find("served"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << answer;
  }
  EXPECT_EQ(handled.load(), 0);

  // A plain chunked body (any case) is still served, and so is the request after it.
  const std::string chunked =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string answers = Exchange(s.listener(), chunked);
  EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 OK")) << answers;
  EXPECT_NE(answers.find("HTTP/1.1 200 OK", 1), std::string::npos) << answers;
  EXPECT_EQ(handled.load(), 2);
}

TEST(ServerTest, HostHeaderMustBeThereOnceInHttp11) {
  struct Case {
    std::string_view name, request, want_status_line;
  };
  const Case kCases[] = {
      {"missing", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"twice", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"twice_in_1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"once", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"none_in_1.0", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
  };
  Running s([](ResponseWriter& w, Request& r) { (void)w.Write("host=" + r.host); });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Exchange(s.listener(), c.request);
    EXPECT_TRUE(answer.starts_with(c.want_status_line)) << answer;
  }
}

// A server whose requests wait in the handler until released, then are answered "finished".
struct HeldRequestServer {
  std::latch entered{1};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Server server{[this](ResponseWriter& w, Request&) {
    entered.count_down();
    released.wait();
    (void)w.Write("finished");
  }};
};

TEST(ServerTest, ShutdownRefusesNewConnections) {
  HeldRequestServer held;
  auto l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto serving = std::async(std::launch::async, [&] { return held.server.Serve(*l); });
  auto fetch = std::async(std::launch::async, [&] { return Fetch(fmt::format("http://{}/", l->Address())); });
  held.entered.wait();
  auto shutdown = std::async(std::launch::async, [&] { return held.server.Shutdown(base::Context::Background()); });
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(base::Is(serving.get().error(), kErrServerClosed));
  // While the request in flight is still being answered, a new connection is refused at once instead of
  // waiting in the listen queue for ever.
  const std::string& addr = l->Address();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int err = errno;
  ::close(fd);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ECONNREFUSED);
  held.release.set_value();
  EXPECT_TRUE(shutdown.get().has_value());
  EXPECT_EQ(fetch.get().body, "finished");
}

TEST(ServerTest, IdleAndSlowConnectionsHoldNoThreads) {
  Running s([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  // A first exchange starts the I/O threads and a handler thread.
  ASSERT_EQ(Fetch(s.Url()).body, "ok");
  const int before = base::CountThreadsForTest();
  std::vector<int> fds;
  const std::string half = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string whole = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 300; ++i) {
    const int fd = Connect(s.listener());
    fds.push_back(fd);
    if (i % 2 == 0) {
      ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    } else {
      // Kept alive after its answer.
      ASSERT_EQ(::send(fd, whole.data(), whole.size(), MSG_NOSIGNAL), static_cast<ssize_t>(whole.size()));
      std::array<char, 512> buf;
      ASSERT_GT(::recv(fd, buf.data(), buf.size(), 0), 0);
    }
  }
  // The last connection is served, so every earlier one has been accepted.
  ASSERT_EQ(Fetch(s.Url()).body, "ok");
  // A handler thread that has not gone back to the pool when the next request arrives makes the pool grow by
  // one, which a loaded single CPU does now and then; a thread per held connection would be 150 or more.
  EXPECT_LE(base::CountThreadsForTest(), before + 16) << "before: " << before;
  for (int fd : fds) ::close(fd);
}

TEST(ServerTest, ConnectionLimitRefusesBeyondIt) {
  Running s([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, {.max_connections = 2});
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  auto exchange = [&](int fd) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return std::string();
    std::array<char, 512> buf;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
  };
  const int a = Connect(s.listener());
  const int b = Connect(s.listener());
  EXPECT_TRUE(exchange(a).starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(exchange(b).starts_with("HTTP/1.1 200 OK"));
  const int c = Connect(s.listener());
  EXPECT_TRUE(ReadAll(c).starts_with("HTTP/1.1 503 Service Unavailable"));
  ::close(c);
  // A freed place is taken by the next connection. The server notices `a` going only once it has read
  // the end of it: try until it has.
  ::close(a);
  std::string answer;
  for (int attempt = 0; attempt < 200 && !answer.starts_with("HTTP/1.1 200 OK"); ++attempt) {
    const int d = Connect(s.listener());
    answer = exchange(d);
    ::close(d);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  ::close(b);
}

TEST(ServerTest, HandlerPoolBeyondItsQueueAnswers503) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  Running s(
      [&](ResponseWriter& w, Request&) {
        entered.count_down();
        released.wait();
        (void)w.Write("finished");
      },
      {.max_handlers = 1, .max_queued_requests = 0});
  auto first = std::async(std::launch::async, [&] { return Fetch(s.Url()); });
  entered.wait();
  auto second = Fetch(s.Url());
  EXPECT_EQ(second.status, 503);
  release.set_value();
  EXPECT_EQ(first.get().body, "finished");
}

// Exchanges whose handlers returned and left them waiting (on a peer, say) hold no handler thread: with one
// thread and no queue, a request beyond them is still served, and each parked one completes later from
// another thread, its body read and its answer written without blocking.
TEST(ServerTest, DetachedExchangesHoldNoHandlerThread) {
  struct Parked {
    ResponseWriter* w;
    Request* r;
    std::move_only_function<void()> end;
  };
  base::Mutex mu;
  std::vector<Parked> parked;
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.RawPath() != "/park") {
          (void)w.Write("now");
          return;
        }
        auto end = w.Detach();
        base::MutexLock lock(&mu);
        parked.push_back({&w, &r, std::move(end)});
      },
      {.max_handlers = 1, .max_queued_requests = 0});
  // Whatever stays parked when the test fails is completed before the server goes.
  struct EndParked {
    base::Mutex& mu;
    std::vector<Parked>& parked;
    ~EndParked() {
      base::MutexLock lock(&mu);
      for (Parked& p : parked) {
        if (p.end) p.end();
      }
    }
  } end_parked{mu, parked};
  constexpr size_t kParked = 3;
  const std::string body(100000, 'b');
  std::vector<std::future<FetchResult>> waiting;
  // One at a time: a request that came while the one thread still ran a handler would be refused.
  for (size_t i = 0; i < kParked; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return Fetch(s.Url("/park"), {.method = "POST", .body = body}); }));
    for (auto deadline = std::chrono::steady_clock::now() + 20s;;) {
      {
        base::MutexLock lock(&mu);
        if (parked.size() == i + 1) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "request " << i << " was not parked";
      std::this_thread::sleep_for(10ms);
    }
    // The handler that parked it returns right after.
    std::this_thread::sleep_for(50ms);
  }
  const FetchResult now = Fetch(s.Url("/now"));
  EXPECT_EQ(now.status, 200);
  EXPECT_EQ(now.body, "now");

  // Each parked exchange reads its body and echoes its size, started from a thread that is not the server's.
  struct Echo : std::enable_shared_from_this<Echo> {
    explicit Echo(Parked& p) : p(p) {}
    void Read() {
      p.r->ReadBodyNoWait(buf, [self = shared_from_this()](base::Result<size_t> n) { self->Got(std::move(n)); });
    }
    void Got(base::Result<size_t> n) {
      if (n && *n > 0) {
        total += *n;
        return Read();
      }
      const std::string answer = n ? fmt::format("read {}", total) : n.error().Text();
      EXPECT_TRUE(p.w->WriteNoWait(answer, nullptr).has_value());
      auto end = std::exchange(p.end, nullptr);
      end();
    }
    Parked& p;
    std::vector<char> buf = std::vector<char>(7000);
    size_t total = 0;
  };
  for (Parked& p : parked) {
    std::thread([&p] { std::make_shared<Echo>(p)->Read(); }).join();
  }
  for (auto& f : waiting) {
    const FetchResult r = f.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fmt::format("read {}", body.size()));
  }
}

// Answers completed from a thread that is not the server's, in every shape a relay ends one with, leave the
// connection ready for the next request: a short answer sent whole with its length, one whose length the
// handler declared, one whose head went out first and whose end follows its chunks, one longer than the
// writer holds back, an empty one, and the answer to HEAD.
TEST(ServerTest, DetachedAnswersEndedFromAnotherThreadKeepTheConnection) {
  base::Mutex mu;
  std::vector<std::jthread> finishers;
  Running s([&](ResponseWriter& w, Request& r) {
    auto end = w.Detach();
    const std::string path(r.RawPath());
    const bool head = r.method == "HEAD";
    base::MutexLock lock(&mu);
    finishers.emplace_back([&w, path, head, end = std::move(end)]() mutable {
      if (path == "/short") {
        // An answer to HEAD takes no body bytes.
        EXPECT_EQ(w.WriteNoWait("short answer", nullptr).has_value(), !head);
      } else if (path == "/declared") {
        w.Header().Set("Content-Length", "8");
        EXPECT_TRUE(w.WriteNoWait("declared", nullptr).has_value());
      } else if (path == "/flushed") {
        std::promise<base::Result<void>> flushed;
        EXPECT_TRUE(w.WriteNoWait("first;", nullptr).has_value());
        w.FlushNoWait([&](base::Result<void> r) { flushed.set_value(std::move(r)); });
        EXPECT_TRUE(flushed.get_future().get().has_value());
        std::promise<base::Result<void>> queued;
        auto second = w.WriteNoWait("second", [&](base::Result<void> r) { queued.set_value(std::move(r)); });
        EXPECT_TRUE(second.has_value());
        if (second && *second == ResponseWriter::Queued::kLater) {
          EXPECT_TRUE(queued.get_future().get().has_value());
        }
      } else if (path == "/streamed") {
        // Past the writer's hold the head goes first: from this thread, as the socket has room for it.
        auto first = w.WriteNoWait(std::string(3000, 's'), [](base::Result<void>) {
          ADD_FAILURE() << "a piece queued at once was reported as queued later";
        });
        EXPECT_TRUE(first.has_value() && *first == ResponseWriter::Queued::kNow);
        EXPECT_TRUE(w.WriteNoWait(";tail", nullptr).has_value());
      } else if (path == "/empty") {
        w.WriteHeader(204);
      }
      end();
    });
  });
  struct Case {
    std::string_view method, path;
    long status;
    std::string_view body;
  };
  constexpr Case kCases[] = {
      {"GET", "/short", 200, "short answer"}, {"GET", "/declared", 200, "declared"},
      {"GET", "/flushed", 200, "first;second"}, {"GET", "/empty", 204, ""},
      {"HEAD", "/short", 200, ""},
      {"GET", "/streamed", 200, ""},  // its body is `streamed`
  };
  const std::string streamed = std::string(3000, 's') + ";tail";
  CURL* handle = curl_easy_init();
  for (int round = 0; round < 20; ++round) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(fmt::format("{} {}, round {}", c.method, c.path, round));
      FetchOptions o{.method = std::string(c.method), .handle = handle};
      const FetchResult r = Fetch(s.Url(c.path), o);
      ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.path == "/streamed" ? streamed : std::string(c.body));
      long connects = -1;
      curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
      if (round > 0 || c.path != kCases[0].path) {
        EXPECT_EQ(connects, 0) << "the connection was not kept";
      }
    }
  }
  curl_easy_cleanup(handle);
  base::MutexLock lock(&mu);
  finishers.clear();
}

// Holds the descriptor table full (all but `spare` places) until destroyed.
class FullDescriptorTable {
 public:
  explicit FullDescriptorTable(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    setrlimit(RLIMIT_NOFILE, &lower);
    while (true) {
      const int fd = ::dup(0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    for (int i = 0; i < spare && !fds_.empty(); ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~FullDescriptorTable() {
    for (int fd : fds_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

TEST(ServerTest, AnswersWithTheDescriptorTableFull) {
  Running s([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  ASSERT_EQ(Fetch(s.Url()).body, "ok");
  const int fd = Connect(s.listener());
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // A first answer on the connection proves the server has accepted it; otherwise, on a loaded machine, the
  // table could fill before the accept and the request would wait for a descriptor that never comes.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string first;
  while (!first.ends_with("\r\n\r\nok")) {
    std::array<char, 512> buf;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << first;
    first.append(buf.data(), static_cast<size_t>(n));
  }
  std::string answer;
  {
    FullDescriptorTable full(0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::array<char, 512> buf;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) answer.assign(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  // Accepting failed for want of descriptors did not end serving.
  EXPECT_EQ(Fetch(s.Url()).body, "ok");
}

TEST(ServerTest, ReadTimeoutDropsAStalledRequest) {
  std::atomic<int> handled{0};
  Running s([&](ResponseWriter&, Request&) { ++handled; }, {.read_timeout = 200ms});
  const int fd = Connect(s.listener());
  const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAll(fd), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s) << "closed by the server, not by the safety net";
  ::close(fd);
  EXPECT_EQ(handled.load(), 0);
}

// A short answer whose bytes break the length its handler declared is never taken for a whole one: the
// client gets no more than the declared bytes, and the connection is not used again.
TEST(ServerTest, AShortAnswerThatBreaksItsDeclaredLengthEndsTheConnection) {
  struct Case {
    std::string_view name;
    size_t declared, written;
  };
  constexpr Case kCases[] = {{"fewer bytes than declared", 100, 10}, {"more bytes than declared", 5, 10}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Running s([&c](ResponseWriter& w, Request& r) {
      if (r.RawPath() == "/next") {
        (void)w.Write("next");
        return;
      }
      w.Header().Set("Content-Length", std::to_string(c.declared));
      (void)w.Write(std::string(c.written, 'x'));
    });
    CURL* handle = curl_easy_init();
    const FetchResult broken = Fetch(s.Url(), {.handle = handle});
    EXPECT_NE(broken.code, CURLE_OK);
    EXPECT_LE(broken.body.size(), std::min(c.declared, c.written));
    const FetchResult next = Fetch(s.Url("/next"), {.handle = handle});
    long connects = 0;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_cleanup(handle);
    ASSERT_EQ(next.code, CURLE_OK) << curl_easy_strerror(next.code);
    EXPECT_EQ(next.body, "next");
    EXPECT_EQ(connects, 1) << "the connection of the broken answer was used again";
  }
}

TEST(ServerTest, AbortCutsTheAnswer) {
  Running s([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "100000");
    ASSERT_TRUE(w.Write(std::string(5000, 'x')).has_value());
    ASSERT_TRUE(w.Flush().has_value());
    w.Abort();
    EXPECT_FALSE(w.Write("more").has_value());
  });
  auto r = Fetch(s.Url());
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(r.body.size(), 100000u);
}

// The largest send buffer the kernel gives a socket by itself: what may sit between the server and a client
// that reads nothing.
size_t KernelSendBufferMax() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  size_t min = 0, def = 0, max = 0;
  in >> min >> def >> max;
  return max > 0 ? max : 4u << 20;
}

// The body of a chunked answer; false when the framing is broken.
bool DecodeChunked(std::string_view in, std::string& out) {
  while (true) {
    const size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return false;
    size_t n = 0;
    auto [p, ec] = std::from_chars(in.data(), in.data() + eol, n, 16);
    if (ec != std::errc() || p != in.data() + eol) return false;
    in.remove_prefix(eol + 2);
    if (n == 0) return in == "\r\n";
    if (in.size() < n + 2 || in.substr(n, 2) != "\r\n") return false;
    out.append(in.substr(0, n));
    in.remove_prefix(n + 2);
  }
}

// Piece `at` of a large test answer, `kAnswerPiece` bytes that differ with their place in the answer.
constexpr size_t kAnswerPiece = 32768;
std::string AnswerPiece(size_t at) {
  std::string p(kAnswerPiece, '\0');
  for (size_t i = 0; i < kAnswerPiece; ++i) p[i] = static_cast<char>('a' + (at + i) % 23);
  return p;
}

// A GET read by a client that reads slowly through a small receive buffer: the whole answer, and how far what
// the handler had handed to the writer (`accepted`) ever ran ahead of what the client had read.
struct SlowRead {
  std::string answer;
  size_t furthest_ahead = 0;
};

SlowRead ReadSlowly(const Listener& listener, const std::function<size_t()>& accepted) {
  SlowRead read;
  const int small = 64 << 10;
  const int conn = Connect(listener);
  ::setsockopt(conn, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::send(conn, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::array<char, 4096> buf;
  while (true) {
    const ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    read.answer.append(buf.data(), static_cast<size_t>(n));
    const size_t at = accepted();
    if (at > read.answer.size()) read.furthest_ahead = std::max(read.furthest_ahead, at - read.answer.size());
  }
  ::close(conn);
  return read;
}

// `answer` is a chunked 200 whose body is `total` bytes of answer pieces, in order.
void ExpectWholeAnswer(const std::string& answer, size_t total) {
  const size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, head_end);
  std::string body;
  ASSERT_TRUE(DecodeChunked(std::string_view(answer).substr(head_end + 4), body));
  ASSERT_EQ(body.size(), total);
  for (size_t at = 0; at < total; at += kAnswerPiece) {
    ASSERT_EQ(std::string_view(body).substr(at, kAnswerPiece), AnswerPiece(at)) << "at " << at;
  }
}

TEST(ServerTest, ASlowClientGetsTheWholeAnswerWhileTheHandlerWaitsForIt) {
  constexpr size_t kAnswer = 48u << 20;
  std::atomic<size_t> accepted{0};
  Running s([&](ResponseWriter& w, Request&) {
    for (size_t at = 0; at < kAnswer; at += kAnswerPiece) {
      ASSERT_TRUE(w.Write(AnswerPiece(at)).has_value());
      accepted += kAnswerPiece;
    }
  });
  SlowRead read = ReadSlowly(s.listener(), [&] { return accepted.load(); });
  // The handler may run ahead of what the client read by the kernel's buffers and the writer's queue, never
  // by the whole answer.
  EXPECT_LT(read.furthest_ahead, KernelSendBufferMax() + (8u << 20));
  ExpectWholeAnswer(read.answer, kAnswer);
}

// Writes pieces of an answer as a callback of another I/O layer would: never waiting, and going on from the
// writer's callback when a piece had to wait for room. `Start` returns at the first wait; `Result` waits
// for the end.
class NoWaitChain {
 public:
  NoWaitChain(ResponseWriter& w, size_t total, size_t piece_size, std::function<std::string(size_t)> piece)
      : w_(w), total_(total), piece_size_(piece_size), piece_(std::move(piece)) {}

  void Start(size_t at) {
    for (; at < total_; at += piece_size_) {
      auto queued = w_.WriteNoWait(piece_(at), [this, next = at + piece_size_](base::Result<void> r) {
        if (!r) return done_.set_value(std::move(r));
        accepted += piece_size_;
        Start(next);
      });
      if (!queued) return done_.set_value(base::Fail(queued.error()));
      if (*queued == ResponseWriter::Queued::kLater) {
        ++waits;
        return;
      }
      if (*queued != ResponseWriter::Queued::kNow) return done_.set_value(base::Fail("nothing queued"));
      accepted += piece_size_;
    }
    done_.set_value(base::Ok());
  }

  std::future<base::Result<void>> Result() { return done_.get_future(); }

  std::atomic<size_t> accepted{0};
  std::atomic<int> waits{0};

 private:
  ResponseWriter& w_;
  const size_t total_;
  const size_t piece_size_;
  const std::function<std::string(size_t)> piece_;
  std::promise<base::Result<void>> done_;
};

TEST(ServerTest, WritesThatMustNotWaitGoOnFromTheConnectionOnceThereIsRoom) {
  static constexpr size_t kAnswer = 24u << 20;
  std::atomic<NoWaitChain*> running{nullptr};
  Running s([&](ResponseWriter& w, Request&) {
    // Small pieces are held back for a Content-Length as `Write` holds them; a piece that needs the head
    // sent first goes with it from here when the socket takes the head at once, else waits for it in the
    // writer.
    auto small = w.WriteNoWait("", nullptr);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(*small, ResponseWriter::Queued::kNow);
    std::promise<base::Result<void>> head_sent;
    auto first = w.WriteNoWait(AnswerPiece(0), [&](base::Result<void> r) { head_sent.set_value(std::move(r)); });
    ASSERT_TRUE(first.has_value());
    if (*first == ResponseWriter::Queued::kLater) {
      ASSERT_TRUE(head_sent.get_future().get().has_value());
    }
    NoWaitChain chain(w, kAnswer, kAnswerPiece, AnswerPiece);
    chain.accepted = kAnswerPiece;
    running = &chain;
    auto result = chain.Result();
    std::thread([&chain] { chain.Start(kAnswerPiece); }).join();
    if (result.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "a waiting piece was never queued";
      w.Abort();  // fails the waiting piece, whose callback uses the chain
    }
    const base::Result<void> r = result.get();
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_GT(chain.waits.load(), 0);
    running = nullptr;
  });
  SlowRead read = ReadSlowly(s.listener(), [&]() -> size_t {
    NoWaitChain* chain = running.load();
    return chain != nullptr ? chain->accepted.load() : 0;
  });
  // What the writer accepts runs ahead of what the client read by the kernel's buffers and the writer's
  // queue, never by the whole answer.
  EXPECT_LT(read.furthest_ahead, KernelSendBufferMax() + (8u << 20));
  ExpectWholeAnswer(read.answer, kAnswer);
}

TEST(ServerTest, AWriteWaitingForRoomLearnsThatTheClientWentAway) {
  static constexpr size_t kPiece = 32768;
  std::promise<base::Result<void>> ended;
  Running s([&](ResponseWriter& w, Request&) {
    ASSERT_TRUE(w.Write(std::string(kPiece, 'x')).has_value());
    // Far more than the kernel's buffers and the queue hold: some piece waits when the client leaves.
    NoWaitChain chain(w, size_t{1} << 30, kPiece, [](size_t) { return std::string(kPiece, 'y'); });
    auto result = chain.Result();
    std::thread([&chain] { chain.Start(0); }).join();
    if (result.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "a waiting piece never learnt that the client went away";
      w.Abort();
    }
    ended.set_value(result.get());
  });
  const int conn = Connect(s.listener());
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(conn, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::array<char, 4096> buf;
  ASSERT_GT(::recv(conn, buf.data(), buf.size(), 0), 0);
  ::close(conn);
  auto r = ended.get_future();
  ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(r.get().has_value());
}

TEST(ServerTest, AnswersBeforeReadingALargeBody) {
  Running s([](ResponseWriter& w, Request&) { (void)w.Write("early"); });
  auto r = Fetch(s.Url(), {.method = "PUT", .body = std::string(4 << 20, 'b')});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "early");
}

TEST(ServerTest, AClientStillStreamingItsBodyGetsTheAnswerAtOnce) {
  Running s([](ResponseWriter& w, Request&) { (void)w.Write("early"); });
  const int fd = Connect(s.listener());
  const std::string start = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  // The rest of the body never comes; the answer does, and the connection is not kept.
  const std::string answer = ReadAll(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nearly")) << answer;
}

TEST(ServerTest, AnUnreadBodyThatArrivedWholeKeepsTheConnection) {
  Running s([](ResponseWriter& w, Request& r) { (void)w.Write(r.remote_addr); });
  CURL* handle = curl_easy_init();
  auto first = Fetch(s.Url(), {.method = "POST", .body = "small body", .handle = handle});
  auto second = Fetch(s.Url(), {.handle = handle});
  curl_easy_cleanup(handle);
  ASSERT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.body, second.body) << "both requests came over one connection";
}

TEST(ServerTest, ClientGoingAwayEndsTheRequestContext) {
  std::promise<bool> ended;
  Running s([&](ResponseWriter&, Request& r) {
    ended.set_value(r.context.WaitUntil(std::chrono::steady_clock::now() + 20s));
  });
  const int fd = Connect(s.listener());
  const std::string request = "GET /watch HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::close(fd);
  EXPECT_TRUE(ended.get_future().get());
}

TEST(ServerTest, ServesUnixSockets) {
  const auto path = std::filesystem::temp_directory_path() / fmt::format("httpserver-{}.sock", ::getpid());
  std::filesystem::remove(path);
  {
    Running s([](ResponseWriter& w, Request& r) { (void)w.Write("unix:" + r.remote_addr); }, {}, "unix",
              path.string());
    EXPECT_EQ(s.listener().Network(), "unix");
    auto r = Fetch("http://localhost/", {.unix_socket = path.string()});
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, "unix:");
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "the socket file goes with the listener";
}

TEST(ServerTest, ServesTls) {
  testsupport::TempDir dir;
  const testsupport::TestCertificates certs = testsupport::MakeTestCertificates(dir.Path());
  ServerOptions options;
  options.tls = std::shared_ptr<SSL_CTX>(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_NE(options.tls, nullptr);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(options.tls.get(), certs.server_cert_file.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(options.tls.get(), certs.server_key_file.c_str(), SSL_FILETYPE_PEM), 1);
  Running s(
      [](ResponseWriter& w, Request& r) {
        std::string body;
        std::array<char, 1000> buf;
        while (auto n = r.ReadBody(buf)) {
          if (*n == 0) break;
          body.append(buf.data(), *n);
        }
        (void)w.Write(fmt::format("got {} bytes", body.size()));
      },
      options);
  const std::string url = "https://localhost:" + s.listener().Address().substr(s.listener().Address().rfind(':') + 1);
  auto r = Fetch(url, {.method = "POST", .body = std::string(200000, 'z'), .ca_file = certs.ca_file});
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, "got 200000 bytes");
  auto untrusted = Fetch(url);
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(ServerTest, ListenErrors) {
  auto a = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(a.has_value());
  auto b = Listener::Listen("tcp", a->Address());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(), fmt::format("listen tcp {}: bind: address already in use", a->Address()));
  EXPECT_FALSE(Listener::Listen("udp", ":0").has_value());
  EXPECT_FALSE(Listener::Listen("tcp", "no-port").has_value());
  auto any = Listener::Listen("tcp4", ":0");
  ASSERT_TRUE(any.has_value());
  EXPECT_TRUE(any->Address().starts_with("0.0.0.0:")) << any->Address();
}

}  // namespace
}  // namespace pillar::httpserver
