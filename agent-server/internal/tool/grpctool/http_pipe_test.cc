/*
 * Drives the HTTP-in-gRPC pipe end to end: a client sends request envelopes over loopback to a
 * server whose handler runs the pipe, and the answer envelopes, the final status and the reported
 * errors are checked. The outgoing HTTP side is either curl against a real loopback server or a
 * function that makes up the response in process. Most tests use a fixture that runs the blocking
 * style and records outcome and errors on the server's side, as a client that cancelled does not
 * learn them. The last two pipe tests serve in the waiting style on servers of their own, to watch
 * threads and context ends. A short check of the metadata conversions closes the set.
 */
#include "agent-server/internal/tool/grpctool/http_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "agent-server/internal/tool/httpz/httpz.h"
#include "agent-server/internal/tool/prototool/prototool.h"
#include "pillar/httpclient/curl_transport.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/status.h"
#include "tests/support/grpc_server.h"

namespace agent_server::tool::grpctool {
namespace {

using namespace std::chrono_literals;
using ::varnel::agent::grpctool::HttpRequest;
using ::varnel::agent::grpctool::HttpResponse;

// The server registers its handler and the clients open their streams under this one path, so the
// two sides cannot drift apart.
constexpr char kMethod[] = "/varnel.agent.test.Http/MakeRequest";

// Gives a head without header fields or query; a test that needs them adds them through
// `mutable_header()` before sending.
HttpRequest Header(std::string method, std::string path) {
  HttpRequest r;
  auto* req = r.mutable_header()->mutable_request();
  req->set_method(std::move(method));
  req->set_url_path(std::move(path));
  return r;
}
HttpRequest Data(std::string d) {
  HttpRequest r;
  r.mutable_data()->set_data(std::move(d));
  return r;
}
// Calling `mutable_trailer()` is enough to mark the trailer as present; without it the message
// would go out with nothing set.
HttpRequest Trailer() {
  HttpRequest r;
  r.mutable_trailer();
  return r;
}

// Keeps the error as text, so that a test can compare it with a literal after the call and its
// error objects are gone.
struct Reported {
  std::string msg;
  std::string err;
};

// A gRPC server whose one method is served by the pipe, and a client connection to it over loopback TCP.
class PipeFixture {
 public:
  // The order matters: the pipe exists before the handler that uses it is registered, and the
  // handler before the server starts. The logger interceptor is there because the pipe requires
  // the stream's context to hold the request logger.
  explicit PipeFixture(HttpDo http_do)
      : grpc_({.middleware = {StreamServerLoggerInterceptor(pillar::log::Logger::Nop())}}) {
    pipe_ = NewInboundGrpcToOutboundHttp(
        [this](const base::Context&, const pillar::log::Logger&, std::string_view msg, const base::Error& err) {
          // The pipe reports from the server's threads while the test reads the lists from its
          // own, hence the lock here and in the getters.
          std::lock_guard lock(mu_);
          processing_errors_.push_back({std::string(msg), err.Text()});
        },
        [this](const pillar::log::Logger&, std::string_view msg, const base::Error& err) {
          std::lock_guard lock(mu_);
          send_errors_.push_back({std::string(msg), err.Text()});
          // A text of its own, unlike the pipe's general "unavailable", lets a test tell that the
          // outcome came through this handler.
          return pillar::rpc::NewStatusError(base::StatusCode::kUnavailable, "gRPC send failed");
        },
        std::move(http_do));
    grpc_.server().Handle(kMethod, [this](pillar::rpc::ServerStream& s) {
      auto r = pipe_->Pipe(s);
      // Records the outcome before it is returned to the server. A promise takes one value, so a
      // second call on the same fixture would throw here; tests with several cases build a fixture
      // for each.
      results_.set_value(r);
      return r;
    });
    grpc_.Start();
    conn_.emplace(grpc_.TcpConn());
  }

  pillar::rpc::ClientStream Open(const base::Context& ctx = base::Context::Background()) {
    auto s = conn_->NewStream(ctx, kMethod);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return std::move(*s);
  }

  // What `Pipe` returned for the one call of the test.
  base::Result<void> ServerResult() {
    // A promise hands out its future once, so a test may ask for the result a single time. The
    // wait covers the case where the client learns of the end before the handler has returned.
    auto f = results_.get_future();
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }
  // Returns a copy made under the lock, so the caller can look through it while the server may
  // still append.
  std::vector<Reported> ProcessingErrors() {
    std::lock_guard lock(mu_);
    return processing_errors_;
  }
  std::vector<Reported> SendErrors() {
    std::lock_guard lock(mu_);
    return send_errors_;
  }

 private:
  std::mutex mu_;
  std::vector<Reported> processing_errors_;
  std::vector<Reported> send_errors_;
  std::promise<base::Result<void>> results_;
  // Members are destroyed in reverse order: the connection, then the server, then this pipe.
  // Declared below the server, the pipe would be destroyed while the server's handler could still
  // refer to it.
  std::unique_ptr<InboundGrpcToOutboundHttp> pipe_;
  testsupport::GrpcTestServer grpc_;
  // Optional because the connection can be made only in the constructor's body, after the server
  // has started.
  std::optional<pillar::rpc::ClientConn> conn_;
};

// Everything the server answered, and how the call ended.
struct Answer {
  std::vector<HttpResponse> msgs;
  base::Result<void> end;
  // Joins the data messages in order and skips header and trailer, so a body can be compared
  // whatever chunks it came in.
  std::string Body() const {
    std::string b;
    for (const auto& m : msgs) {
      if (m.has_data()) b += m.data().data();
    }
    return b;
  }
};

// Reads until the stream ends. The end-of-stream error means success and becomes an empty result;
// any other error is kept as the outcome. Messages received before a failure stay in the answer.
// With a server that waits for the client to close its side, this blocks until it does.
Answer ReadAnswer(pillar::rpc::ClientStream& s) {
  Answer a;
  while (true) {
    HttpResponse m;
    auto r = s.Recv(m);
    if (!r) {
      a.end = base::Is(r.error(), pillar::rpc::kEOF) ? base::Result<void>() : r;
      return a;
    }
    a.msgs.push_back(std::move(m));
  }
}

// With `close` false the sending side stays open, which a test needs to send more later or to
// leave the server waiting. When the server has ended the call early, the rest of the messages and
// the close are skipped, and this is no failure.
void SendAll(pillar::rpc::ClientStream& s, const std::vector<HttpRequest>& msgs, bool close = true) {
  for (const auto& m : msgs) {
    auto sent = s.Send(m);
    if (sent) continue;
    // The server may end the call before it took every message (a request it refuses at its header): the
    // send then reports the end of the stream, and the call's outcome comes from `Recv`.
    ASSERT_TRUE(base::Is(sent.error(), pillar::rpc::kEOF)) << sent.error().Text();
    return;
  }
  if (close) {
    ASSERT_TRUE(s.CloseSend().has_value());
  }
}

void ExpectStatus(const base::Result<void>& r, base::StatusCode code, std::string_view msg) {
  // Stops here on a success, since the lines below read the error, which a success does not have.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(pillar::rpc::StatusCodeOf(r.error()), code) << r.error().Text();
  EXPECT_EQ(pillar::rpc::StatusMessage(r.error()), msg);
}

// The outgoing request to a real HTTP server, as the access relay makes it: method, path and query from
// the head, its header, the body streamed.
HttpDo CurlDo(std::string address) {
  // The transport is made once and captured, so all requests made through the returned function
  // share it.
  auto transport = pillar::httpclient::NewCurlTransport();
  return [transport, address](const base::Context& ctx, const HttpRequest::Header& h,
                              std::unique_ptr<pillar::httpclient::BodyReader> body)
             -> base::Result<pillar::httpclient::Response> {
    pillar::httpclient::Request req;
    req.method = h.request().method();
    const std::string query = prototool::UrlQuery(h.request()).Encode();
    // The question mark is added only for a non-empty query. Path "/api/things" with q = "a b"
    // becomes "/api/things?q=a+b", and "/x" without a query stays "/x".
    auto url = base::Url::Parse(fmt::format("http://{}{}{}{}", address, h.request().url_path(), query.empty() ? "" : "?", query));
    if (!url) return base::Fail(url.error());
    req.url = *url;
    req.header = prototool::HttpHeader(h.request());
    req.body = std::move(body);
    // The body arrives message by message from the gRPC stream, so its length is not known when
    // the request is made.
    req.content_length = -1;
    return transport->RoundTrip(ctx, std::move(req));
  };
}

// A real HTTP server on loopback for one test.
class HttpPeer {
 public:
  // Port 0 lets the system choose a free port. Listening starts here, before the server's thread
  // runs, so `Address` is valid as soon as the constructor returns and an early connection finds
  // an open port.
  explicit HttpPeer(pillar::httpserver::Handler handler) : server_(std::move(handler)) {
    auto l = pillar::httpserver::Listener::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_ = std::async(std::launch::async, [this, ctx = ctx] { return httpz::RunServer(ctx, server_, listener_, 5s); });
  }
  // Cancels before waiting, as the server runs until its context ends. The wait keeps the members
  // alive until the thread that uses them is done; it also means that a handler's captured
  // variables must be declared before the peer.
  ~HttpPeer() {
    cancel_();
    run_.wait();
  }
  std::string Address() const { return listener_.Address(); }

 private:
  pillar::httpserver::Server server_;
  pillar::httpserver::Listener listener_;
  base::CancelFunc cancel_;
  std::future<base::Result<void>> run_;
};

// Repeats 31 successive characters. As 32,768 is 31 * 1057 + 1, each full chunk begins one
// character further than the one before: with seed 'A' the second starts with 'B'. A lost or
// swapped chunk therefore shows in a comparison, which a period of 32 would hide.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 31);
  return s;
}

TEST(HttpPipeTest, RelaysAnExchangeWithLargeBodiesBothWays) {
  // Three full chunks hold 98,304 bytes, so this body needs a fourth data message for its last
  // 1,696 bytes, and more if reads from the connection come back short.
  const std::string response_body = Pattern(100000, 'A');
  std::mutex mu;
  std::string got_body, got_method, got_target, got_header;
  HttpPeer peer([&](pillar::httpserver::ResponseWriter& w, pillar::httpserver::Request& r) {
    std::string body;
    std::array<char, 8192> buf;
    // A count of 0 is the end of the body; a read error ends the loop too, and then shows as a
    // body that differs from the one sent.
    while (auto n = r.ReadBody(buf)) {
      if (*n == 0) break;
      body.append(buf.data(), *n);
    }
    {
      std::lock_guard lock(mu);
      got_body = body;
      got_method = r.method;
      got_target = r.target;
      got_header = r.header.Get("X-Lower-Key");
    }
    w.Header().Set("X-Answer", "yes");
    w.WriteHeader(201);
    (void)w.Write(response_body);
  });
  // Declared after the peer and therefore destroyed first, so the relay is gone before the HTTP
  // server it talks to stops.
  PipeFixture f(CurlDo(peer.Address()));
  auto s = f.Open();
  HttpRequest head = Header("POST", "/api/things");
  (*head.mutable_header()->mutable_request()->mutable_header())["x-lower-key"].add_value("v1");
  (*head.mutable_header()->mutable_request()->mutable_query())["q"].add_value("a b");
  const std::string request_body = Pattern(90000, 'a');
  // Pieces of 40,000, 40,000 and 10,000 bytes. The first two are larger than an answer chunk: that
  // limit does not apply to what the client sends, and the peer must see one joined body.
  SendAll(s, {head, Data(request_body.substr(0, 40000)), Data(request_body.substr(40000, 40000)),
              Data(request_body.substr(80000)), Trailer()});
  Answer a = ReadAnswer(s);
  ASSERT_TRUE(a.end.has_value()) << a.end.error().Text();
  ASSERT_GE(a.msgs.size(), 5u) << "header, at least 4 data chunks, trailer";
  ASSERT_TRUE(a.msgs.front().has_header());
  const auto& resp = a.msgs.front().header().response();
  EXPECT_EQ(resp.status_code(), 201);
  EXPECT_EQ(resp.status(), "201 Created");
  ASSERT_EQ(resp.header().count("X-Answer"), 1u);
  EXPECT_EQ(resp.header().at("X-Answer").value(0), "yes");
  // Leaves out the first message, the header, and the last, the trailer; everything between must
  // be data. Chunk sizes depend on how the bytes arrive from the connection, so only their bounds
  // are checked.
  for (size_t i = 1; i + 1 < a.msgs.size(); ++i) {
    ASSERT_TRUE(a.msgs[i].has_data());
    EXPECT_GT(a.msgs[i].data().data().size(), 0u) << "no empty chunks";
    EXPECT_LE(a.msgs[i].data().data().size(), 32768u);
  }
  EXPECT_TRUE(a.msgs.back().has_trailer());
  EXPECT_TRUE(a.Body() == response_body);
  std::lock_guard lock(mu);
  EXPECT_TRUE(got_body == request_body) << got_body.size();
  EXPECT_EQ(got_method, "POST");
  EXPECT_EQ(got_target, "/api/things?q=a+b");
  EXPECT_EQ(got_header, "v1");
  EXPECT_TRUE(f.ProcessingErrors().empty());
  EXPECT_TRUE(f.ServerResult().has_value());
}

TEST(HttpPipeTest, ChunksOfAFullBufferAndHeaderKeysUnchanged) {
  pillar::httpclient::Header seen_header;
  // Starts with a text that no request sends, so that the empty body expected at the end proves
  // the body was read and not merely left alone.
  std::string seen_body = "not read";
  PipeFixture f([&](const base::Context& ctx, const HttpRequest::Header& h, std::unique_ptr<pillar::httpclient::BodyReader> body)
                    -> base::Result<pillar::httpclient::Response> {
    seen_header = prototool::HttpHeader(h.request());
    // Returns when the trailer marks the end of the request's body, which here follows the head
    // directly.
    auto all = pillar::httpclient::ReadAll(ctx, *body);
    if (!all) return base::Fail(all.error());
    seen_body = *all;
    pillar::httpclient::Response resp;
    resp.status_code = 200;
    resp.status_text = "OK";
    // Set through the raw map to keep the key in lower case as given; the answer's header must
    // carry it in the same spelling, with both values.
    resp.header.Raw()["x-lower-answer"] = {"1", "2"};
    resp.body = pillar::httpclient::StringBody(std::string(70000, 'z'));
    return resp;
  });
  auto s = f.Open();
  HttpRequest head = Header("GET", "/");
  (*head.mutable_header()->mutable_request()->mutable_header())["x-lower-key"].add_value("v");
  SendAll(s, {head, Trailer()});
  Answer a = ReadAnswer(s);
  ASSERT_TRUE(a.end.has_value()) << a.end.error().Text();
  ASSERT_EQ(a.msgs.size(), 5u);
  EXPECT_EQ(a.msgs[0].header().response().status(), "200 OK");
  const auto& h = a.msgs[0].header().response().header();
  ASSERT_EQ(h.count("x-lower-answer"), 1u);
  EXPECT_EQ(h.at("x-lower-answer").value_size(), 2);
  // The in-process body can fill every buffer, so the sizes are exact here: 70,000 = 32,768 +
  // 32,768 + 4,464.
  EXPECT_EQ(a.msgs[1].data().data().size(), 32768u);
  EXPECT_EQ(a.msgs[2].data().data().size(), 32768u);
  EXPECT_EQ(a.msgs[3].data().data().size(), 4464u);
  EXPECT_TRUE(a.msgs[4].has_trailer());
  EXPECT_EQ(seen_header.Raw().count("x-lower-key"), 1u) << "the key reaches the HTTP call in lower case";
  EXPECT_EQ(seen_body, "") << "header then trailer: the body is at its end at once";
}

TEST(HttpPipeTest, EmptyResponseBodyIsHeaderThenTrailer) {
  PipeFixture f([](const base::Context&, const HttpRequest::Header&, std::unique_ptr<pillar::httpclient::BodyReader>)
                    -> base::Result<pillar::httpclient::Response> {
    pillar::httpclient::Response resp;
    resp.status_code = 404;
    resp.status_text = "Not Found";
    resp.body = pillar::httpclient::StringBody("");
    return resp;
  });
  auto s = f.Open();
  SendAll(s, {Header("GET", "/x"), Trailer()});
  Answer a = ReadAnswer(s);
  ASSERT_TRUE(a.end.has_value());
  // A body that ends at its first read must not produce an empty data message between header and
  // trailer.
  ASSERT_EQ(a.msgs.size(), 2u);
  EXPECT_EQ(a.msgs[0].header().response().status_code(), 404);
  EXPECT_EQ(a.msgs[0].header().response().status(), "404 Not Found");
  EXPECT_TRUE(a.msgs[1].has_trailer());
}

TEST(HttpPipeTest, FailuresAndTheStatusTheyEndWith) {
  // An error that already is an RPC status: it must reach the client with its code and text
  // unchanged, and without a report.
  const base::Error denied = pillar::rpc::NewStatusError(base::StatusCode::kPermissionDenied, "no access");
  struct Case {
    std::string_view name;
    std::vector<HttpRequest> msgs;
    std::optional<base::Error> do_error;
    base::StatusCode want_code;
    std::string want_msg;
    std::string want_reported;  // empty: the processing-error handler is not called
  };
  // The first two cases break the order of the envelopes. In "no_trailer" the stream ends right
  // after a data message, and the report says "from 2 to -1"; in "data_first" data comes where a
  // header is due, "from -2 to 2". The others fail in the HTTP function: a plain error is reported
  // and hidden behind "unavailable", while a cancellation gets the same status but no report.
  const Case kCases[] = {
      {"no_trailer", {Header("POST", "/"), Data("x")}, std::nullopt, base::StatusCode::kUnavailable, "unavailable",
       "transition from 2 to -1 is not allowed. Allowed: [2 3]"},
      {"data_first", {Data("x")}, std::nullopt, base::StatusCode::kUnavailable, "unavailable",
       "transition from -2 to 2 is not allowed. Allowed: [1]"},
      {"status_from_http_do", {Header("GET", "/"), Trailer()}, denied, base::StatusCode::kPermissionDenied, "no access", ""},
      {"plain_error_from_http_do", {Header("GET", "/"), Trailer()}, base::Error("dial tcp: connection refused"),
       base::StatusCode::kUnavailable, "unavailable", "dial tcp: connection refused"},
      {"cancellation_from_http_do", {Header("GET", "/"), Trailer()}, base::Wrap(base::kCanceled, "round trip"),
       base::StatusCode::kUnavailable, "unavailable", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    // A new fixture for each case, since its promise takes one outcome and its error lists would
    // carry over to the next case.
    PipeFixture f([&](const base::Context& ctx, const HttpRequest::Header&, std::unique_ptr<pillar::httpclient::BodyReader> body)
                      -> base::Result<pillar::httpclient::Response> {
      ++calls;
      if (c.do_error) return base::Fail(*c.do_error);
      // Reads the body as a client would, so that the stream goes on to its end.
      auto all = pillar::httpclient::ReadAll(ctx, *body);
      if (!all) return base::Fail(all.error());
      pillar::httpclient::Response resp;
      resp.status_code = 200;
      resp.body = pillar::httpclient::StringBody("");
      return resp;
    });
    auto s = f.Open();
    SendAll(s, c.msgs);
    Answer a = ReadAnswer(s);
    ExpectStatus(a.end, c.want_code, c.want_msg);
    auto reported = f.ProcessingErrors();
    if (c.want_reported.empty()) {
      EXPECT_TRUE(reported.empty());
    } else {
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0].msg, "gRPC -> HTTP");
      EXPECT_EQ(reported[0].err, c.want_reported);
    }
    EXPECT_FALSE(f.ServerResult().has_value());
  }
}

TEST(HttpPipeTest, ClientCancellingWhileTheRequestRunsIsUnavailableWithoutReport) {
  // Holds the cancellation back until the HTTP function is running; cancelled earlier, the call
  // could end before any request was made, and the test would check something else.
  std::latch in_do(1);
  PipeFixture f([&](const base::Context& ctx, const HttpRequest::Header&, std::unique_ptr<pillar::httpclient::BodyReader>)
                    -> base::Result<pillar::httpclient::Response> {
    in_do.count_down();
    // Returns once the end of the client's call has reached the context given to the HTTP
    // function. If that context were not tied to the call, the test would hang here.
    ctx.Wait();
    return base::Fail(*ctx.Err());
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = f.Open(ctx);
  SendAll(s, {Header("GET", "/"), Trailer()});
  in_do.wait();
  cancel();
  // Asked on the server's side, because the client's own end of the call reports its cancellation,
  // not the pipe's status.
  auto r = f.ServerResult();
  ExpectStatus(r, base::StatusCode::kUnavailable, "unavailable");
  EXPECT_TRUE(f.ProcessingErrors().empty());
}

// The answer stalls halfway while the relay waits, holding no thread, for its next bytes: the client giving
// up ends the call at once, and the peer sees its client go away.
TEST(HttpPipeTest, ClientCancellingWhileTheAnswerStallsEndsTheCallAndTheRequest) {
  std::latch stalled(1);
  // Declared before the peer, whose destructor waits for the server, so the promise is still there
  // when the handler sets it.
  std::promise<void> peer_left;
  HttpPeer peer([&](pillar::httpserver::ResponseWriter& w, pillar::httpserver::Request&) {
    w.WriteHeader(200);
    (void)w.Write(Pattern(100000, 'A'));
    (void)w.Flush();
    stalled.count_down();
    // Writes a byte now and then until the relay has let go of the connection.
    while (w.Write("x").has_value() && w.Flush().has_value()) std::this_thread::sleep_for(20ms);
    peer_left.set_value();
  });
  PipeFixture f(CurlDo(peer.Address()));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = f.Open(ctx);
  SendAll(s, {Header("GET", "/"), Trailer()});
  size_t got = 0;
  // Takes as many bytes as were written before the stall, so that at the cancellation the relay
  // has little left to do but wait for the peer.
  while (got < 100000) {
    HttpResponse m;
    ASSERT_TRUE(s.Recv(m).has_value());
    if (m.has_data()) got += m.data().data().size();
  }
  stalled.wait();
  cancel();
  auto r = f.ServerResult();
  // Only the failure is checked: bytes still trickle in, so the cancellation may be met while
  // waiting or while sending, and the two give different texts.
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(peer_left.get_future().wait_for(20s), std::future_status::ready);
}

TEST(HttpPipeTest, FailedSendGoesThroughTheSendErrorHandler) {
  // An answer that never ends, so that the server is sending when the client goes away.
  class Endless : public pillar::httpclient::BodyReader {
   public:
    // Fills the whole buffer on each read and ignores the context, so it neither reports an end
    // nor fails; what ends the exchange has to be the failed send.
    base::Result<size_t> Read(const base::Context&, std::span<char> buf) override {
      std::fill(buf.begin(), buf.end(), 'e');
      return buf.size();
    }
    void Close() override {}
  };
  PipeFixture f([](const base::Context& ctx, const HttpRequest::Header&,
                   std::unique_ptr<pillar::httpclient::BodyReader> body) -> base::Result<pillar::httpclient::Response> {
    // The whole request is in before the answer starts: once the client sees the answer, only the sending
    // side of the pipe is left to fail.
    if (auto all = pillar::httpclient::ReadAll(ctx, *body); !all) return base::Fail(all.error());
    pillar::httpclient::Response resp;
    resp.status_code = 200;
    resp.body = std::make_unique<Endless>();
    return resp;
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = f.Open(ctx);
  SendAll(s, {Header("GET", "/"), Trailer()});
  HttpResponse first;
  ASSERT_TRUE(s.Recv(first).has_value());
  EXPECT_TRUE(first.has_header());
  cancel();
  auto r = f.ServerResult();
  // The outcome is what the send-error handler returned, passed on unchanged. It is reported there
  // once and not a second time as a processing error.
  ExpectStatus(r, base::StatusCode::kUnavailable, "gRPC send failed");
  auto sent = f.SendErrors();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg, "Failed to send HTTP data");
  EXPECT_TRUE(f.ProcessingErrors().empty());
}

TEST(HttpPipeTest, ServerAnsweringBeforeReadingTheWholeBody) {
  // The server answers at once and never reads the body, which is larger than one chunk.
  const std::string answer = Pattern(50000, 'r');
  // Counts the requests to show that the relay makes a single one, even though the peer answers
  // without taking the body.
  std::atomic<int> requests{0};
  HttpPeer peer([&](pillar::httpserver::ResponseWriter& w, pillar::httpserver::Request&) {
    ++requests;
    (void)w.Write(answer);
  });
  PipeFixture f(CurlDo(peer.Address()));
  auto s = f.Open();
  SendAll(s, {Header("PUT", "/upload"), Data(Pattern(40000, 'a')), Data(Pattern(40000, 'b')),
              Data(Pattern(20000, 'c')), Trailer()});
  Answer a = ReadAnswer(s);
  // The answer may be complete while parts of the 100,000 byte request body are still on their
  // way. These leftovers must not turn a complete answer into a failure.
  ASSERT_TRUE(a.end.has_value()) << a.end.error().Text();
  ASSERT_GE(a.msgs.size(), 3u);
  EXPECT_EQ(a.msgs.front().header().response().status_code(), 200);
  EXPECT_TRUE(a.msgs.back().has_trailer());
  EXPECT_TRUE(a.Body() == answer);
  EXPECT_EQ(requests.load(), 1);
  EXPECT_TRUE(f.ProcessingErrors().empty());
}

TEST(HttpPipeTest, ChunkAfterTheAnswerWasSentInFullEndsTheCall) {
  // The request is answered without its body being read; the answer goes out in full first.
  PipeFixture f([](const base::Context&, const HttpRequest::Header&, std::unique_ptr<pillar::httpclient::BodyReader>)
                    -> base::Result<pillar::httpclient::Response> {
    pillar::httpclient::Response resp;
    resp.status_code = 200;
    resp.status_text = "OK";
    resp.body = pillar::httpclient::StringBody("done");
    return resp;
  });
  auto s = f.Open();
  // The trailer is held back and the sending side stays open, so the call is still waiting for its
  // client after the answer's own trailer went out.
  SendAll(s, {Header("POST", "/")}, /*close=*/false);
  std::vector<HttpResponse> msgs;
  // Stops at the trailer instead of reading to the end of the stream, which would block: the call
  // does not end before the client sends something more or closes.
  while (msgs.empty() || !msgs.back().has_trailer()) {
    HttpResponse m;
    ASSERT_TRUE(s.Recv(m).has_value());
    msgs.push_back(m);
  }
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].data().data(), "done");
  (void)s.Send(Data("too late"));
  (void)s.CloseSend();
  // The late chunk has no reader, as the HTTP function returned and its body reader is gone. The
  // write to the closed pipe becomes the call's failure, so the client gets a status and no
  // further message.
  Answer rest = ReadAnswer(s);
  EXPECT_TRUE(rest.msgs.empty());
  ExpectStatus(rest.end, base::StatusCode::kUnavailable, "unavailable");
  auto reported = f.ProcessingErrors();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].msg, "gRPC -> HTTP");
  EXPECT_EQ(reported[0].err, "io: read/write on closed pipe");
}

// Served in the waiting style on a server of two handler threads: clients that stop reading an endless
// answer, and clients that never finish sending their request's body, far more of them than there are
// threads, hold none of those; a client that behaves is answered at once, and the stalled calls end when
// their clients go.
TEST(HttpPipeTest, StalledClientsHoldNoHandlerThread) {
  // Twenty times the server's two handler threads. If a stalled call held one, the later
  // well-behaved call would get no thread and run into its deadline.
  constexpr int kStalled = 40;
  // An endless answer that counts what was read of it.
  class Endless : public pillar::httpclient::BodyReader {
   public:
    explicit Endless(std::atomic<int64_t>& read) : read_(read) {}
    base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override {
      // Lets the endless answer fail once its call's context has ended, in addition to the failed
      // send.
      if (auto err = ctx.Err()) return base::Fail(*err);
      std::fill(buf.begin(), buf.end(), 'e');
      read_ += static_cast<int64_t>(buf.size());
      return buf.size();
    }
    void Close() override {}

   private:
    std::atomic<int64_t>& read_;
  };
  std::atomic<int64_t> answered_bytes{0};
  std::atomic<int> requests_over{0};
  auto pipe = NewInboundGrpcToOutboundHttp(
      [](const base::Context&, const pillar::log::Logger&, std::string_view, const base::Error&) {},
      [](const pillar::log::Logger&, std::string_view, const base::Error& err) { return err; },
      [&](const base::Context& ctx, const HttpRequest::Header& h, std::unique_ptr<pillar::httpclient::BodyReader> body)
          -> base::Result<pillar::httpclient::Response> {
        // Counts in its destructor, so each way out of the function is covered, including the
        // failed read of a body whose client went away.
        struct Over {
          std::atomic<int>& n;
          ~Over() { ++n; }
        } over{requests_over};
        // As an HTTP server would, the whole request first.
        auto all = pillar::httpclient::ReadAll(ctx, *body);
        if (!all) return base::Fail(all.error());
        pillar::httpclient::Response resp;
        resp.status_code = 200;
        resp.status_text = "OK";
        if (h.request().url_path() == "/endless") {
          resp.body = std::make_unique<Endless>(answered_bytes);
        } else {
          resp.body = pillar::httpclient::StringBody("fine");
        }
        return resp;
      });
  testsupport::GrpcTestServer grpc(
      {.middleware = {StreamServerLoggerInterceptor(pillar::log::Logger::Nop())}, .max_handler_threads = 2});
  // The stream is moved into `Serve`, so the handler's thread is free when this returns and the
  // exchange goes on with the stream on its own.
  grpc.server().HandleAsync(kMethod, [&pipe](pillar::rpc::ServerStream s) { pipe->Serve(std::move(s)); });
  grpc.Start();

  auto [stalled_ctx, cancel_stalled] = base::WithCancel(base::Context::Background());
  // The stalled clients' receive window stays at its initial size, as it does not grow with the
  // throughput: what an answer holds for them is then the window, the send queue and the next chunk.
  auto stalled_conn =
      pillar::rpc::Dial("127.0.0.1:" + std::to_string(grpc.port()), {.int_args = {{"grpc.http2.bdp_probe", 0}}}, {});
  std::vector<pillar::rpc::ClientStream> stalled;
  // Even numbers, 20 of them, get an endless answer that nobody reads. The 20 odd ones send
  // neither trailer nor close, so the HTTP function stays in its read of the body.
  for (int i = 0; i < kStalled; ++i) {
    auto s = stalled_conn.NewStream(stalled_ctx, kMethod);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    if (i % 2 == 0) {
      SendAll(*s, {Header("GET", "/endless"), Trailer()});
    } else {
      SendAll(*s, {Header("POST", "/upload"), Data(Pattern(1000, 'u'))}, /*close=*/false);
    }
    stalled.push_back(std::move(*s));
  }
  // Until the endless answers stop: their clients' queues and windows are full.
  for (int64_t before = -1; before != answered_bytes.load();) {
    before = answered_bytes.load();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GT(answered_bytes.load(), 0);
  // The total is shared by the 20 endless calls, so this bounds the average read for one stalled
  // client to less than 1 MiB.
  EXPECT_LT(answered_bytes.load() / (kStalled / 2), int64_t{1} << 20) << "read ahead of what a stalled client took";

  // Uses a connection of its own: HTTP/2 also limits the flow over a whole connection, so unread
  // answers on the stalled one could hold up this call as well.
  auto good_conn = grpc.TcpConn();
  auto [good_ctx, cancel_good] = base::WithTimeout(base::Context::Background(), 5s);
  auto good = good_conn.NewStream(good_ctx, kMethod);
  ASSERT_TRUE(good.has_value());
  const auto start = std::chrono::steady_clock::now();
  SendAll(*good, {Header("GET", "/fine"), Trailer()});
  Answer a = ReadAnswer(*good);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(a.end.has_value()) << a.end.error().Text();
  EXPECT_EQ(a.Body(), "fine");

  cancel_stalled();
  // Reads what was already delivered and then the end of each call, so that all clients are
  // finished before the server's side is checked.
  for (auto& s : stalled) (void)ReadAnswer(s);
  // The HTTP functions return on the server's threads at a time of their own, so the count is
  // polled, for up to 10 seconds. The extra one is the well-behaved request: 40 + 1 = 41.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       requests_over.load() < kStalled + 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(requests_over.load(), kStalled + 1) << "every request made for a stalled client ended with it";
  // Runs on another thread so that the test can put a limit on the wait; a graceful stop waits for
  // the calls still open.
  auto stopped = std::async(std::launch::async, [&grpc] { grpc.server().GracefulStop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "a stalled call outlived its client";
}

// The call's context ends (the server stopping) while the exchange waits only for its client: the call ends
// at once with Unavailable.
TEST(HttpPipeTest, TheEndOfTheCallsContextEndsAWaitForTheClient) {
  struct Case {
    std::string_view name;
    std::vector<HttpRequest> msgs;
  };
  // Two places where just the client can move the call on: before its first message, and after the
  // whole answer went out but the client has not closed its side.
  const Case kCases[] = {
      {"nothing_sent", {}},
      {"answered_but_never_half_closed", {Header("GET", "/"), Trailer()}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pipe = NewInboundGrpcToOutboundHttp(
        [](const base::Context&, const pillar::log::Logger&, std::string_view, const base::Error&) {},
        [](const pillar::log::Logger&, std::string_view, const base::Error& err) { return err; },
        [](const base::Context&, const HttpRequest::Header&, std::unique_ptr<pillar::httpclient::BodyReader>)
            -> base::Result<pillar::httpclient::Response> {
          pillar::httpclient::Response resp;
          resp.status_code = 204;
          resp.body = pillar::httpclient::StringBody("");
          return resp;
        });
    auto [stopping, stop] = base::WithCancel(base::Context::Background());
    // Declared before the server, whose finish hook refers to it.
    std::promise<base::Result<void>> ended;
    testsupport::GrpcTestServer grpc({.middleware = {StreamServerLoggerInterceptor(pillar::log::Logger::Nop()),
                                                     [&ended](pillar::rpc::ServerStream& s) -> base::Result<void> {
                                                       // The hook sees the status the stream is finished
                                                       // with, which is needed because `Serve` returns
                                                       // nothing. It is turned back into a result so that
                                                       // `ExpectStatus` can check it.
                                                       s.AddFinishHook([&ended](const grpc::Status& st) {
                                                         ended.set_value(st.ok() ? base::Result<void>()
                                                                                 : base::Fail(pillar::rpc::FromGrpcStatus(st)));
                                                       });
                                                       return base::Ok();
                                                     }},
                                      .joined_ctx = stopping});
    grpc.server().HandleAsync(kMethod, [&pipe](pillar::rpc::ServerStream s) { pipe->Serve(std::move(s)); });
    grpc.Start();
    auto conn = grpc.TcpConn();
    auto s = conn.NewStream(base::Context::Background(), kMethod);
    ASSERT_TRUE(s.has_value());
    SendAll(*s, c.msgs, /*close=*/false);
    // The answer's header shows that the HTTP request is over, so the stop cannot hit the exchange
    // while the request still runs.
    if (!c.msgs.empty()) {
      HttpResponse head;
      ASSERT_TRUE(s->Recv(head).has_value());
      EXPECT_EQ(head.header().response().status_code(), 204);
    }
    // Gives the exchange time to send the trailer and settle into its wait for the client before
    // the context ends.
    std::this_thread::sleep_for(100ms);
    stop();
    // Taking the future after the value may have been set is fine, as the promise keeps the value.
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    ExpectStatus(f.get(), base::StatusCode::kUnavailable, "unavailable");
  }
}

TEST(MetaValuesTest, CopiesBothWays) {
  pillar::rpc::Metadata md;
  md.Append("x-a", "1");
  md.Append("x-a", "2");
  md.Append("x-b", "3");
  ValuesMap m = MetaToValuesMap(md);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("x-a").value_size(), 2);
  // The two values of "x-a" must come back under one key and in their order for the metadata to
  // compare equal.
  EXPECT_EQ(ValuesMapToMeta(m), md);
  EXPECT_TRUE(MetaToValuesMap(pillar::rpc::Metadata()).empty());
  EXPECT_TRUE(ValuesMapToMeta(ValuesMap()).empty());
}

}  // namespace
}  // namespace agent_server::tool::grpctool
