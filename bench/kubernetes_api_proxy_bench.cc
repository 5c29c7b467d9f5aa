// The Kubernetes API proxy against the cluster's API reached directly. A CI job's request takes the whole
// path a deployment gives it: the built `ostrel` (a process of its own, with Redis for its tunnel records)
// takes it on its proxy listener, its router finds the agent's tunnel record and dials the instance's own
// private API, which forwards the call through an idle reverse tunnel to a test agent, which makes the
// request against the Kubernetes API stand-in. Side by side: the same request sent straight to the
// stand-in, and the proxy module alone calling the agent's service over loopback gRPC (no router, no
// tunnel), which shows what the router and the tunnel add. Prints the latency of a small request at p50
// and p99 (and of an answer of a few KiB streamed without a length, on the direct and module paths), the
// throughput of a 100 MB answer and the CPU it costs per MB, each as a ratio of direct, and the server's
// threads and peak resident memory before and after the large answers. Every proxied request also
// asks the fake web application for the job's allowed agents: that exchange is timed on its own, beside the
// others, so that the ratios can be read without the fake's time; so is the test agent's call, made straight
// to it with the proxy's request. Beside them, the floor of the RPC library itself: a stream (open, the
// request's two messages, the answer's three) and a unary call of the same sizes between gRPC's own
// synchronous client and server over loopback, and that stream again through our RPC library's blocking
// client and handler, which the test agent's call is made of, so that what the agent's relay adds shows. And
// what one message costs to cross a hop and come back, over loopback and in process, through gRPC's own pair
// and through ours as the server's relays use it, back to back and a few milliseconds apart: a proxied request
// meets every hop after the threads on it have been idle since the request before.
//
// Then one small request at a time is traced through each proxied path: the time from the request's start
// at each point of the server it passes, the step from the point before, and the thread that passed it. The
// full path is traced through a second server built in this process, as the server's points are recorded
// in the process that passes them. A program of its own; run it in a Release build:
//   build/bench/kubernetes_api_proxy_bench [--throughput-only | small requests per path, default 2000]
// With --throughput-only it measures the large answers alone (for profiling them).
#include <curl/curl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent-server/cmd/ostrel/ostrelapp/app.h"
#include "agent-server/cmd/ostrel/ostrelapp/configured_app.h"
#include "agent-server/internal/module/kubernetes_api/server/server.h"
#include "base/mutex.h"
#include "base/probe.h"
#include "bench/ostrel_config.h"
#include "bench/server_child.h"
#include "bench/trace_breakdown.h"
#include "echotest/echo.grpc.pb.h"
#include "internal/tool/grpctool/grpctool.pb.h"
#include "pillar/log/sinks.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "tests/support/fake_varnel.h"
#include "tests/support/free_port.h"
#include "tests/support/grpc_server.h"
#include "tests/support/kube_api.h"
#include "tests/support/module_deps.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tunnel_agent.h"

namespace {

namespace kapi = agent_server::module::kubernetes_api::server;
using Clock = std::chrono::steady_clock;

constexpr char kJobToken[] = "bench-job-token";
constexpr char kAgentToken[] = "bench-agent-token";
constexpr int kIdleTunnels = 4;
constexpr int kDefaultSmallRequests = 2000;
constexpr size_t kLargeBytes = 100u * 1000 * 1000;
constexpr int kLargeRounds = 3;
constexpr int kTracedRequests = 500;
// An answer of a few KiB whose length the cluster does not give (streamed): past what the proxy holds back
// for a length of its own, so its head goes out before its body.
constexpr char kStreamedAnswerPath[] = "/bytes?n=5000";
// The sizes of the messages of the module's hop for `GET /version`: the request's head and trailer, the
// answer's head, body and trailer.
constexpr size_t kRequestHeadBytes = 160;
constexpr size_t kAnswerHeadBytes = 200;
constexpr size_t kAnswerBodyBytes = 260;
constexpr size_t kTrailerBytes = 2;
// The agent's messages of a large answer.
constexpr size_t kLargeMessageBytes = 32768;
// Asks the stock hop's stream to answer each message at once.
constexpr int64_t kEchoEach = 1;

// What a failed request prints before the program leaves.
std::function<void()> on_failure;

size_t Count(char*, size_t s, size_t n, void* ud) {
  *static_cast<size_t*>(ud) += s * n;
  return s * n;
}

// One keep-alive client; each `Get` returns how long the whole answer took and how many bytes it had.
class Client {
 public:
  explicit Client(bool with_auth, std::string extra_header = {}) : c_(curl_easy_init()) {
    if (with_auth) headers_ = curl_slist_append(headers_, fmt::format("Authorization: Bearer ci:42:{}", kJobToken).c_str());
    if (!extra_header.empty()) headers_ = curl_slist_append(headers_, extra_header.c_str());
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, &Count);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &bytes_);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(c_);
  }
  // The status of a GET of `url`, 0 when it got no answer.
  long Status(const std::string& url) {
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    long status = 0;
    if (curl_easy_perform(c_) == CURLE_OK) curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  std::pair<std::chrono::nanoseconds, size_t> Get(const std::string& url) {
    bytes_ = 0;
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    const auto start = Clock::now();
    CURLcode rc = curl_easy_perform(c_);
    const auto took = Clock::now() - start;
    long status = 0;
    curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      std::fprintf(stderr, "GET %s: curl %d (%s), status %ld after %.3f s\n", url.c_str(), rc, curl_easy_strerror(rc),
                   status, std::chrono::duration<double>(took).count());
      if (on_failure) on_failure();
      std::exit(1);
    }
    return {took, bytes_};
  }

 private:
  CURL* c_;
  curl_slist* headers_ = nullptr;
  size_t bytes_ = 0;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The "net_address" of the first JSON log line of `log` whose message is `msg`; empty when none.
std::string LoggedAddress(const std::string& log, const std::string& msg) {
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    auto j = nlohmann::json::parse(log.substr(at, end - at), nullptr, false);
    if (j.is_object() && j.value("msg", "") == msg) return j.value("net_address", "");
    at = end + 1;
  }
  return "";
}

struct Latency {
  double p50 = 0, p99 = 0;
};

// CPU seconds (user and system) this process has used so far.
double SelfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// CPU seconds (user and system) process `pid` has used so far.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The RPC library's own hop: gRPC's synchronous server, each call on a thread of its pool.
class StockHop final : public echotest::Echo::Service {
  grpc::Status Unary(grpc::ServerContext*, const echotest::EchoRequest*, echotest::EchoResponse* resp) override {
    resp->set_payload(std::string(kAnswerBodyBytes, 'a'));
    return grpc::Status::OK;
  }
  // As the agent answers the proxy: the request's messages to their end, then a head, a body and a trailer.
  // Or, asked by the first message, each message answered as it comes.
  grpc::Status Bidi(grpc::ServerContext*,
                    grpc::ServerReaderWriter<echotest::EchoResponse, echotest::EchoRequest>* stream) override {
    echotest::EchoRequest in;
    echotest::EchoResponse out;
    if (stream->Read(&in) && in.number() == kEchoEach) {
      do {
        out.set_payload(in.payload());
        if (!stream->Write(out)) break;
      } while (stream->Read(&in));
      return grpc::Status::OK;
    }
    while (stream->Read(&in)) {
    }
    for (size_t n : {kAnswerHeadBytes, kAnswerBodyBytes, kTrailerBytes}) {
      out.set_payload(std::string(n, 'a'));
      if (!stream->Write(out)) break;
    }
    return grpc::Status::OK;
  }
  // A large answer as the agent sends it: `number` bytes in messages of 32 KiB.
  grpc::Status ServerStream(grpc::ServerContext*, const echotest::EchoRequest* req,
                            grpc::ServerWriter<echotest::EchoResponse>* writer) override {
    echotest::EchoResponse out;
    out.set_payload(std::string(kLargeMessageBytes, 'a'));
    for (int64_t left = req->number(); left > 0; left -= static_cast<int64_t>(kLargeMessageBytes)) {
      if (left < static_cast<int64_t>(kLargeMessageBytes)) out.mutable_payload()->resize(static_cast<size_t>(left));
      if (!writer->Write(out)) break;
    }
    return grpc::Status::OK;
  }
};

// One call of each kind through a stock client: how long a stream and a unary call took.
class StockClient {
 public:
  explicit StockClient(int port)
      : StockClient(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials())) {}
  explicit StockClient(const std::shared_ptr<grpc::Channel>& channel) : stub_(echotest::Echo::NewStub(channel)) {}

  std::chrono::nanoseconds Stream() {
    const auto start = Clock::now();
    grpc::ClientContext ctx;
    auto stream = stub_->Bidi(&ctx);
    echotest::EchoRequest req;
    for (size_t n : {kRequestHeadBytes, kTrailerBytes}) {
      req.set_payload(std::string(n, 'r'));
      stream->Write(req);
    }
    stream->WritesDone();
    echotest::EchoResponse resp;
    int got = 0;
    while (stream->Read(&resp)) ++got;
    if (!stream->Finish().ok() || got != 3) Fail("stock stream");
    return Clock::now() - start;
  }

  // Round trips of one small message on a stream opened once: each is two crossings from one process's
  // thread to the other's, the least any hop of a relayed message costs.
  //
  // With a `gap`, each round trip starts that long after the one before, as a proxied request's messages
  // meet threads that have been idle since the request before.
  std::vector<double> PingPong(int n, std::chrono::microseconds gap = {}) {
    grpc::ClientContext ctx;
    auto stream = stub_->Bidi(&ctx);
    echotest::EchoRequest req;
    req.set_number(kEchoEach);
    req.set_payload(std::string(kRequestHeadBytes, 'r'));
    echotest::EchoResponse resp;
    std::vector<double> us;
    for (int i = 0; i < n + 10; ++i) {
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
      const auto start = Clock::now();
      if (!stream->Write(req) || !stream->Read(&resp)) Fail("stock ping-pong");
      // The first ones open the stream and warm it.
      if (i >= 10) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    stream->WritesDone();
    while (stream->Read(&resp)) {
    }
    if (!stream->Finish().ok()) Fail("stock ping-pong");
    return us;
  }

  // A stream of `bytes` in 32 KiB messages from the server; the bytes received.
  size_t Large(int64_t bytes) {
    grpc::ClientContext ctx;
    echotest::EchoRequest req;
    req.set_number(bytes);
    auto reader = stub_->ServerStream(&ctx, req);
    echotest::EchoResponse resp;
    size_t got = 0;
    while (reader->Read(&resp)) got += resp.payload().size();
    if (!reader->Finish().ok()) Fail("stock large stream");
    return got;
  }

  std::chrono::nanoseconds Unary() {
    const auto start = Clock::now();
    grpc::ClientContext ctx;
    echotest::EchoRequest req;
    req.set_payload(std::string(kRequestHeadBytes, 'r'));
    echotest::EchoResponse resp;
    if (!stub_->Unary(&ctx, req, &resp).ok()) Fail("stock unary call");
    return Clock::now() - start;
  }

 private:
  static void Fail(const char* what) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }

  std::unique_ptr<echotest::Echo::Stub> stub_;
};

// The RPC library's floor, served in this process only while it is measured: an idle server's threads take
// part in the library's polling and would wake for the proxied paths' messages (and ours for its).
class StockFloor {
 public:
  StockFloor() {
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&hop_);
    server_ = builder.BuildAndStart();
    client_.emplace(port);
    in_process_.emplace(server_->InProcessChannel(grpc::ChannelArguments()));
    for (int i = 0; i < 100; ++i) {
      client_->Stream();
      client_->Unary();
    }
  }
  ~StockFloor() {
    client_.reset();
    in_process_.reset();
    server_->Shutdown();
    server_->Wait();
  }
  StockClient& client() { return *client_; }
  // The same server through gRPC's in-process transport, as the server's own in-process connections.
  StockClient& in_process() { return *in_process_; }

 private:
  StockHop hop_;
  std::unique_ptr<grpc::Server> server_;
  std::optional<StockClient> client_;
  std::optional<StockClient> in_process_;
};

// Half-closes a stream whose request went out (`sent`), reads its answer to a clean end, and leaves the
// program unless it was `want` messages of `Resp`.
template <class Resp>
void ExpectAnswer(base::Result<pillar::rpc::ClientStream>& stream, bool sent, int want, const char* what) {
  bool ok = sent && stream->CloseSend();
  Resp resp;
  int got = 0;
  base::Result<void> r = base::Ok();
  while (ok && (r = stream->Recv(resp))) ++got;
  if (!ok || got != want || !base::Is(r.error(), pillar::rpc::kEOF)) {
    std::fprintf(stderr, "%s failed after %d messages\n", what, got);
    std::exit(1);
  }
}

// Our RPC library's hop of the same shape as the stock one: pillar::rpc's blocking client, and a blocking
// handler of its server, as the test agent's. Served, like the stock floor, only while it is measured.
class OurFloor {
 public:
  OurFloor() : in_process_server_(InlineOptions()) {
    Serve(server_);
    Serve(in_process_server_);
    server_.Start();
    in_process_server_.Start();
    conn_.emplace(server_.TcpConn());
    in_process_.emplace(in_process_server_.InProcessConn());
    for (int i = 0; i < 100; ++i) {
      Stream();
      Stream(true);
    }
  }

  // Over loopback, or in process as the server's modules reach its internal server (a server whose calls
  // complete on the threads that cause their completions, as that one's do).
  std::chrono::nanoseconds Stream(bool in_process = false) {
    const auto start = Clock::now();
    // The call's header goes out with its first message, as the proxy's does.
    auto stream = (in_process ? in_process_ : conn_)
                      ->NewStream(base::Context::Background(), "/echotest.Echo/Bidi",
                                  {.metadata_with_first_message = true});
    echotest::EchoRequest req;
    bool sent = stream.has_value();
    for (size_t n : {kRequestHeadBytes, kTrailerBytes}) {
      req.set_payload(std::string(n, 'r'));
      sent = sent && stream->Send(req);
    }
    ExpectAnswer<echotest::EchoResponse>(stream, sent, 3, "our library's stream");
    return Clock::now() - start;
  }

 private:
  static pillar::rpc::ServerOptions InlineOptions() {
    pillar::rpc::ServerOptions options;
    options.inline_completions = true;
    return options;
  }

  static void Serve(testsupport::GrpcTestServer& server) {
    server.server().Handle("/echotest.Echo/Bidi", [](pillar::rpc::ServerStream& stream) -> base::Result<void> {
      base::probe::Here("floor.handler");
      echotest::EchoRequest in;
      base::Result<void> r = base::Ok();
      while ((r = stream.Recv(in))) {
        base::probe::Here("floor.received");
      }
      base::probe::Here("floor.request_end");
      if (!base::Is(r.error(), pillar::rpc::kEOF) && !base::Is(r.error(), base::kEof)) return r;
      echotest::EchoResponse out;
      for (size_t n : {kAnswerHeadBytes, kAnswerBodyBytes, kTrailerBytes}) {
        out.set_payload(std::string(n, 'a'));
        if (auto sent = stream.Send(out); !sent) return sent;
        base::probe::Here("floor.sent");
      }
      return base::Ok();
    });
  }

  testsupport::GrpcTestServer server_;
  testsupport::GrpcTestServer in_process_server_;
  std::optional<pillar::rpc::ClientConn> conn_;
  std::optional<pillar::rpc::ClientConn> in_process_;
};

// Our RPC library's crossing as the server's relays meet it: a waiting-style handler that answers each
// message from the thread that received it, and a client that sends the next message from the thread that
// received the answer, so that no caller is woken on either side. Served only while it is measured, like the
// floors above.
class OurCrossing {
 public:
  OurCrossing() : server_(Options()), in_process_server_(Options(/*inline_completions=*/true)) {
    for (auto* server : {&server_, &in_process_server_}) {
      server->server().HandleAsync("/echotest.Echo/Bidi", [](pillar::rpc::ServerStream stream) {
        std::make_shared<Echo>(std::move(stream))->Next();
      });
      server->Start();
    }
    tcp_.emplace(server_.TcpConn());
    // As the server's internal and private API servers are reached.
    in_process_.emplace(in_process_server_.InProcessConn());
    PingPong(*tcp_, 100, {});
    PingPong(*in_process_, 100, {});
  }

  // Round trips of one small message on a stream opened once, over loopback or in process; with a `gap`,
  // each starts that long after the one before, from this thread.
  std::vector<double> PingPong(bool in_process, int n, std::chrono::microseconds gap = {}) {
    return PingPong(in_process ? *in_process_ : *tcp_, n, gap);
  }

 private:
  static pillar::rpc::ServerOptions Options(bool inline_completions = false) {
    pillar::rpc::ServerOptions options;
    options.waiting_calls_never_block = true;
    options.inline_completions = inline_completions;
    return options;
  }

  // Each message back as it comes; the call ends when the client's messages do.
  struct Echo : std::enable_shared_from_this<Echo> {
    explicit Echo(pillar::rpc::ServerStream s) : stream(std::move(s)) {}
    void Next() {
      stream.RecvAsync(&in, [self = shared_from_this()](base::Result<void> r) {
        if (!r) return self->stream.Finish(base::Is(r.error(), pillar::rpc::kEOF) ? base::Ok() : r);
        self->out.set_payload(self->in.payload());
        self->stream.SendAsync(self->out, [self](base::Result<void> sent) {
          if (!sent) return self->stream.Finish(sent);
          self->Next();
        });
      });
    }
    pillar::rpc::ServerStream stream;
    echotest::EchoRequest in;
    echotest::EchoResponse out;
  };

  static std::vector<double> PingPong(const pillar::rpc::ClientConn& conn, int n, std::chrono::microseconds gap) {
    auto stream = conn.NewStream(base::Context::Background(), "/echotest.Echo/Bidi");
    if (!stream) Fail();
    // Shared with the callbacks: a send's completion may come after the answer to it.
    struct Loop : std::enable_shared_from_this<Loop> {
      pillar::rpc::ClientStream* stream = nullptr;
      // Whether the next round trip starts on the thread that received the answer.
      bool chained = false;
      echotest::EchoRequest req;
      echotest::EchoResponse resp;
      std::vector<double> us;
      int left = 0;
      Clock::time_point start;
      base::Mutex mu;
      base::CondVar changed;
      int answered ABSL_GUARDED_BY(mu) = 0;
      bool done ABSL_GUARDED_BY(mu) = false;
      bool failed ABSL_GUARDED_BY(mu) = false;

      void End(bool ok) {
        base::MutexLock lock(&mu);
        done = true;
        failed = !ok;
        changed.SignalAll();
      }
      void Round() {
        start = Clock::now();
        stream->SendAsync(req, [self = shared_from_this()](base::Result<void> sent) {
          if (!sent) self->End(false);
        });
        stream->RecvAsync(&resp, [self = shared_from_this()](base::Result<void> r) {
          if (!r) return self->End(false);
          self->us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - self->start).count());
          if (--self->left == 0) return self->End(true);
          if (self->chained) return self->Round();
          base::MutexLock lock(&self->mu);
          ++self->answered;
          self->changed.SignalAll();
        });
      }
    };
    auto loop = std::make_shared<Loop>();
    loop->stream = &*stream;
    loop->chained = gap.count() == 0;
    loop->req.set_payload(std::string(kRequestHeadBytes, 'r'));
    // The first ones warm the stream.
    loop->left = n + 10;
    for (int round = 0;; ++round) {
      if (!loop->chained) std::this_thread::sleep_for(gap);
      loop->Round();
      base::MutexLock lock(&loop->mu);
      loop->changed.Wait(lock, [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return loop->done || loop->answered > round; });
      if (loop->failed) Fail();
      if (loop->done) break;
    }
    ExpectAnswer<echotest::EchoResponse>(stream, true, 0, "our library's crossing");
    return {loop->us.begin() + 10, loop->us.end()};
  }

  static void Fail() {
    std::fprintf(stderr, "our library's crossing failed\n");
    std::exit(1);
  }

  testsupport::GrpcTestServer server_;
  testsupport::GrpcTestServer in_process_server_;
  std::optional<pillar::rpc::ClientConn> tcp_;
  std::optional<pillar::rpc::ClientConn> in_process_;
};

// The test agent's part of a module-path request: the call the proxy makes for `GET /version`, made straight
// from here with a blocking client.
std::chrono::nanoseconds AgentCall(const pillar::rpc::ClientConn& conn) {
  const auto start = Clock::now();
  auto stream =
      conn.NewStream(base::Context::Background(), kapi::kMakeRequestMethod, {.metadata_with_first_message = true});
  ::varnel::agent::grpctool::HttpRequest req;
  auto* head = req.mutable_header()->mutable_request();
  head->set_method("GET");
  head->set_url_path("/version");
  ::varnel::agent::grpctool::HttpRequest trailer;
  trailer.mutable_trailer();
  ExpectAnswer<::varnel::agent::grpctool::HttpResponse>(stream, stream && stream->Send(req) && stream->Send(trailer),
                                                         3, "the agent's call");
  return Clock::now() - start;
}

// The RPC library's probe points.
constexpr std::string_view kLibraryPoints = "rpc.";

// `n` runs of `one` one after another, each traced.
template <class F>
benchsupport::TraceBreakdown TraceEach(int n, F one, std::string_view leave_out = {}) {
  base::probe::Start(static_cast<size_t>(n) * 256);
  for (int i = 0; i < n; ++i) {
    base::probe::Here(benchsupport::kRequestPoint);
    one();
    base::probe::Here(benchsupport::kAnsweredPoint);
  }
  return benchsupport::BreakDown(base::probe::Stop(), leave_out);
}

// `n` requests of `url` one after another, each traced.
benchsupport::TraceBreakdown Trace(Client& client, const std::string& url, int n, std::string_view leave_out = {}) {
  return TraceEach(n, [&] { client.Get(url); }, leave_out);
}

// The address logged with the first record of `msg` in `sink`, waiting up to a minute for it; empty when none.
std::string WaitForLoggedAddress(const pillar::log::TestSink& sink, const std::string& msg) {
  for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
    if (std::string address = LoggedAddress(sink.Text(), msg); !address.empty()) return address;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// Traces `n` requests through the whole path of a server built in this process, with tunnels of its own.
bool TraceFullPath(const std::string& varnel_url, const std::string& redis_address, pillar::rpc::ClientConn agent_conn,
                   int n) {
  namespace ostrelapp = agent_server::cmd::ostrel::ostrelapp;
  testsupport::TempDir tmp;
  auto written = benchsupport::WriteOstrelConfig(tmp, varnel_url, redis_address, "bench-trace", true);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().Text().c_str());
    return false;
  }
  // The server reads its own private API's URL from the environment.
  const std::string own_url = written->OwnPrivateApiUrlEnv();
  setenv("OWN_PRIVATE_API_URL", own_url.substr(own_url.find('=') + 1).c_str(), 1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto config = ostrelapp::LoadConfigurationFile(ctx, written->path);
  if (config) ostrelapp::ApplyDefaultsToOstrelConfigurationFile(*config);
  if (auto valid = config ? ostrelapp::ValidateCompleted(*config) : base::Result<void>(); !config || !valid) {
    std::fprintf(stderr, "configuration: %s\n", (config ? valid.error() : config.error()).Text().c_str());
    return false;
  }
  auto sink = std::make_shared<pillar::log::TestSink>();
  ostrelapp::ConfiguredApp app(pillar::log::NewTestLogger(sink, pillar::log::Level::kInfo),
                               std::make_shared<const ostrelapp::ConfigurationFile>(std::move(*config)));
  auto run = std::async(std::launch::async, [&app, c = ctx] { return app.Run(c); });
  struct Stop {
    base::CancelFunc cancel;
    ~Stop() { cancel(); }
  } stop{cancel};
  const std::string proxy = WaitForLoggedAddress(*sink, "Kubernetes API endpoint is up");
  const std::string agents = WaitForLoggedAddress(*sink, "Ferrow API endpoint is up");
  if (proxy.empty() || agents.empty()) {
    std::fprintf(stderr, "the traced server did not start:\n%s\n", sink->Text().c_str());
    return false;
  }
  testsupport::TunnelAgent tunnels(pillar::rpc::Dial(agents, {}, {}), kAgentToken, std::move(agent_conn),
                                   {{.name = "varnel.agent.kubernetes_api.rpc.KubernetesApi", .methods = {"MakeRequest"}}},
                                   kIdleTunnels);
  const std::string url = "http://" + proxy + "/k8s/version";
  Client client(true);
  for (auto deadline = Clock::now() + std::chrono::seconds(60); client.Status(url) != 200;) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "no answer through the traced server:\n%s\n", sink->Text().c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int i = 0; i < 100; ++i) client.Get(url);
  // Four calls pass the RPC library's points on this path: only the server's own points are shown.
  benchsupport::PrintBreakdown("proxy -> router -> tunnel -> agent (server in this process)",
                               Trace(client, url, n, kLibraryPoints));
  std::fflush(stdout);
  cancel();
  (void)run.get();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The test agent and the proxy module run in this process and pass the answers on through gRPC in large
  // read buffers, allocated and freed by different threads. With the allocator's defaults most freed buffers
  // go back to the kernel and the next read faults its pages in afresh, which costs the relay about two
  // thirds of its speed here. Keep freed memory for reuse, where the allocator's own thresholds settle once a
  // process has freed a block of some megabytes.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  const bool throughput_only = argc > 1 && std::string_view(argv[1]) == "--throughput-only";
  const int small_requests =
      throughput_only ? 0 : (argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultSmallRequests);
  curl_global_init(CURL_GLOBAL_ALL);
  auto redis = testsupport::RedisServer::Start();
  if (!redis) {
    std::fprintf(stderr, "redis: %s\n", redis.error().Text().c_str());
    return 1;
  }
  testsupport::FakeVarnel varnel(testsupport::kFakeVarnelSecret);
  testsupport::FakeJob job{.id = 1};
  job.allowed_agents.push_back({.id = 42});
  varnel.AddJob(kJobToken, job);
  varnel.AddAgent(kAgentToken, {.id = 42, .project_id = 7, .name = "bench-agent"});
  testsupport::KubeApiStandIn standin;
  testsupport::GrpcTestServer agent;
  testsupport::KubernetesApiAgentService service(agent.server(), standin.Url());
  agent.Start();

  // The proxy module alone, calling the agent's service straight over loopback gRPC.
  testsupport::ModuleDeps deps(varnel.Url());
  auto* section = deps.configuration.mutable_agent()->mutable_kubernetes_api();
  section->mutable_listen()->set_address("127.0.0.1:0");
  section->set_url_path_prefix("/k8s");
  auto sink = std::make_shared<pillar::log::TestSink>();
  auto config = deps.ConfigFor(kapi::kModuleName, pillar::log::NewTestLogger(sink, pillar::log::Level::kInfo));
  config.AgentConn = agent.TcpConn();
  kapi::Factory factory;
  auto module = factory.New(config);
  if (!module) {
    std::fprintf(stderr, "%s\n", module.error().Text().c_str());
    return 1;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] { return (*module)->Run(c); });
  // Every way out stops the module first: its run is joined when `run` goes.
  struct Stop {
    base::CancelFunc cancel;
    ~Stop() { cancel(); }
  } stop{cancel};
  const std::string module_address = WaitForLoggedAddress(*sink, "Kubernetes API endpoint is up");
  if (module_address.empty()) {
    std::fprintf(stderr, "the proxy module did not start\n");
    return 1;
  }

  // The whole server, its tunnels served by the test agent. Each request takes a tunnel of its own, and a
  // tunnel is a new call of the agent's token: the limit on those is lifted. Each request also asks the web
  // application for the job's allowed agents, and the server's one limiter of web application calls (10 a
  // second after a burst of 50 by default) would make every request past the burst wait its turn: it is
  // lifted too, as the module-only path has no limiter at all.
  testsupport::TempDir tmp;
  auto ostrel_config = benchsupport::WriteOstrelConfig(tmp, varnel.Url(), (*redis)->Address(), "bench", true);
  if (!ostrel_config) {
    std::fprintf(stderr, "%s\n", ostrel_config.error().Text().c_str());
    return 1;
  }
  testsupport::Process ostrel({OSTREL_PATH, "--configuration-file", ostrel_config->path}, {ostrel_config->OwnPrivateApiUrlEnv()},
                              tmp.Path());
  for (const char* msg : {"Kubernetes API endpoint is up", "Ferrow API endpoint is up", "Private API endpoint is up"}) {
    if (!ostrel.WaitForStderr(msg, std::chrono::seconds(60))) {
      std::fprintf(stderr, "ostrel did not start:\n%s\n", ostrel.Stderr().c_str());
      return 1;
    }
  }
  on_failure = [&ostrel] {
    const std::string log = ostrel.Stderr();
    std::fprintf(stderr, "the server's log ends:\n%s\n", log.substr(log.size() > 8000 ? log.size() - 8000 : 0).c_str());
  };
  const std::string server_address = LoggedAddress(ostrel.Stderr(), "Kubernetes API endpoint is up");
  testsupport::TunnelAgent tunnels(pillar::rpc::Dial(LoggedAddress(ostrel.Stderr(), "Ferrow API endpoint is up"), {}, {}),
                                   kAgentToken, agent.TcpConn(),
                                   {{.name = "varnel.agent.kubernetes_api.rpc.KubernetesApi", .methods = {"MakeRequest"}}},
                                   kIdleTunnels);

  const std::string direct = standin.Url();
  const std::string module_only = "http://" + module_address + "/k8s";
  const std::string routed = "http://" + server_address + "/k8s";
  Client straight(false), through_module(true), through_server(true);
  // What each proxied request asks the fake web application, as the server asks it.
  Client job_check(false, fmt::format("Job-Token: {}", kJobToken));
  const std::string job_check_url = varnel.Url() + "/api/v4/job/allowed_agents";
  // The router answers 502 until the agent's first tunnel record is in Redis.
  for (auto deadline = Clock::now() + std::chrono::seconds(60); through_server.Status(routed + "/version") != 200;) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "no answer through the server:\n%s\n", ostrel.Stderr().c_str());
      cancel();
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("tunnels advertised, %d calls carried\n", tunnels.Served());
  std::fflush(stdout);
  // The first answers warm every path.
  for (int i = 0; i < (throughput_only ? 3 : 100); ++i) {
    straight.Get(direct + "/version");
    through_module.Get(module_only + "/version");
    through_server.Get(routed + "/version");
  }

  auto us = [](std::chrono::nanoseconds t) { return std::chrono::duration<double, std::micro>(t).count(); };
  // Small requests, interleaved so that every path sees the same load on the machine: the proxied paths one
  // after another, the RPC library's floor in blocks between theirs, with its server up only for its block.
  std::vector<double> d, m, r, j, a, fs, fu, ping_pong, ping_pong_in_process, ours, ours_tcp, ours_in_process, sd, sm;
  // The stream of the module's shape in process, stock and ours: the whole price of an in-process hop.
  std::vector<double> fs_in_process, ours_stream_in_process;
  // The same crossings at the pace of the proxied requests: one round trip every few milliseconds.
  std::vector<double> paced_stock, paced_stock_in_process, paced_tcp, paced_in_process;
  constexpr auto kPace = std::chrono::microseconds(3000);
  const pillar::rpc::ClientConn agent_conn = agent.TcpConn();
  for (int i = 0; i < 100; ++i) AgentCall(agent_conn);
  constexpr int kBlocks = 10;
  for (int block = 0; block < kBlocks; ++block) {
    const int n = small_requests / kBlocks + (block < small_requests % kBlocks ? 1 : 0);
    if (n == 0) continue;
    {
      StockFloor stock;
      for (int i = 0; i < n; ++i) {
        fs.push_back(us(stock.client().Stream()));
        fu.push_back(us(stock.client().Unary()));
        fs_in_process.push_back(us(stock.in_process().Stream()));
      }
      for (double t : stock.client().PingPong(n)) ping_pong.push_back(t);
      for (double t : stock.in_process().PingPong(n)) ping_pong_in_process.push_back(t);
      for (double t : stock.client().PingPong(n / 4 + 1, kPace)) paced_stock.push_back(t);
      for (double t : stock.in_process().PingPong(n / 4 + 1, kPace)) paced_stock_in_process.push_back(t);
    }
    {
      OurFloor floor;
      for (int i = 0; i < n; ++i) {
        ours.push_back(us(floor.Stream()));
        ours_stream_in_process.push_back(us(floor.Stream(true)));
      }
    }
    {
      OurCrossing crossing;
      for (double t : crossing.PingPong(false, n)) ours_tcp.push_back(t);
      for (double t : crossing.PingPong(true, n)) ours_in_process.push_back(t);
      for (double t : crossing.PingPong(false, n / 4 + 1, kPace)) paced_tcp.push_back(t);
      for (double t : crossing.PingPong(true, n / 4 + 1, kPace)) paced_in_process.push_back(t);
    }
    for (int i = 0; i < n; ++i) {
      d.push_back(us(straight.Get(direct + "/version").first));
      m.push_back(us(through_module.Get(module_only + "/version").first));
      r.push_back(us(through_server.Get(routed + "/version").first));
      j.push_back(us(job_check.Get(job_check_url).first));
      a.push_back(us(AgentCall(agent_conn)));
      sd.push_back(us(straight.Get(direct + kStreamedAnswerPath).first));
      sm.push_back(us(through_module.Get(module_only + kStreamedAnswerPath).first));
    }
  }
  if (small_requests > 0) {
    auto latency = [](const std::vector<double>& v) { return Latency{Percentile(v, 0.5), Percentile(v, 0.99)}; };
    const Latency ld = latency(d), lm = latency(m), lr = latency(r), lj = latency(j), la = latency(a), lfs = latency(fs),
                  lfu = latency(fu);
    std::printf("GET /version, %d requests each, keep-alive:\n", small_requests);
    std::printf("  direct:                          p50 %.0f us, p99 %.0f us\n", ld.p50, ld.p99);
    std::printf("  proxy module -> agent:           p50 %.0f us, p99 %.0f us (ratio %.2f, %.2f)\n", lm.p50, lm.p99,
                lm.p50 / ld.p50, lm.p99 / ld.p99);
    std::printf("  proxy -> router -> tunnel -> agent: p50 %.0f us, p99 %.0f us (ratio %.2f, %.2f)\n", lr.p50,
                lr.p99, lr.p50 / ld.p50, lr.p99 / ld.p99);
    // The web application is outside the server: its answer is part of every proxied request's time.
    std::printf("  the fake web application's job check alone: p50 %.0f us, p99 %.0f us; without it the ratios at "
                "p50 are %.2f (module) and %.2f (full path)\n",
                lj.p50, lj.p99, (lm.p50 - lj.p50) / ld.p50, (lr.p50 - lj.p50) / ld.p50);
    // The module path's agent is a test agent of ours (the RPC library's blocking client and server, the HTTP
    // client into the stand-in): its call, with the hop to it, is timed on its own like the job check.
    std::printf("  the test agent's call alone (our client, loopback): p50 %.0f us, p99 %.0f us; the module path "
                "without it and the job check: p50 %.0f us (%.2f of direct)\n",
                la.p50, la.p99, lm.p50 - lj.p50 - la.p50, (lm.p50 - lj.p50 - la.p50) / ld.p50);
    // The full path's tunnel agent makes that same call to the test agent; what is left is the server's and
    // the tunnel agent's own relay, a blocking stand-in with two threads per tunnel.
    std::printf("  the full path without the job check and the test agent's call: p50 %.0f us (%.2f of direct)\n",
                lr.p50 - lj.p50 - la.p50, (lr.p50 - lj.p50 - la.p50) / ld.p50);
    std::printf("  the RPC library's own hop (stock synchronous client and server, loopback): a stream of the "
                "module's shape p50 %.0f us, p99 %.0f us (%.2f of direct); a unary call p50 %.0f us, p99 %.0f us\n",
                lfs.p50, lfs.p99, lfs.p50 / ld.p50, lfu.p50, lfu.p99);
    const Latency lours = latency(ours);
    std::printf("  our RPC library's hop of the same shape (its blocking client and a blocking handler, as the test "
                "agent's): p50 %.0f us, p99 %.0f us (%.2f of the stock stream); the test agent's call without it: "
                "p50 %.0f us (%.2f of direct)\n",
                lours.p50, lours.p99, lours.p50 / lfs.p50, la.p50 - lours.p50, (la.p50 - lours.p50) / ld.p50);
    const double lfsi = Percentile(fs_in_process, 0.5), loursi = Percentile(ours_stream_in_process, 0.5);
    std::printf("  the same stream in process (as the modules reach the internal server and the router its own "
                "private API): stock p50 %.0f us, ours p50 %.0f us (%.2f of stock)\n",
                lfsi, loursi, loursi / lfsi);
    // What one message costs to cross from a thread of one process to a thread of another: every relay hop
    // on a proxied path pays it once per message it forwards, in each direction.
    const double round_trip = Percentile(ping_pong, 0.5);
    std::printf("  one small message across an open stock stream and back: p50 %.0f us, %.0f us a crossing\n",
                round_trip, round_trip / 2);
    // The server's own relays cross in process too (the modules to the internal server, the router to its own
    // private API), and both ends of theirs answer on the thread that received the message.
    const double round_trip_in_process = Percentile(ping_pong_in_process, 0.5);
    const double ours_tcp_trip = Percentile(ours_tcp, 0.5), ours_in_process_trip = Percentile(ours_in_process, 0.5);
    std::printf("  the same in process, stock: p50 %.0f us, %.0f us a crossing; our library, both ends answering "
                "on the thread that received the message (as the server's relays): loopback p50 %.0f us (%.0f a "
                "crossing, %.2f of stock), in process p50 %.0f us (%.0f a crossing, %.2f of stock)\n",
                round_trip_in_process, round_trip_in_process / 2, ours_tcp_trip, ours_tcp_trip / 2,
                ours_tcp_trip / round_trip, ours_in_process_trip, ours_in_process_trip / 2,
                ours_in_process_trip / round_trip_in_process);
    // Between two requests the threads of a hop sleep, and waking a thread whose processor went idle costs far
    // more on this machine than waking one that is running: this is the crossing a proxied request meets.
    const double ps = Percentile(paced_stock, 0.5), psi = Percentile(paced_stock_in_process, 0.5),
                 pt = Percentile(paced_tcp, 0.5), pi = Percentile(paced_in_process, 0.5);
    std::printf("  the same round trips %lld us apart, as a proxied request meets them: stock loopback p50 %.0f us "
                "(%.0f a crossing), stock in process %.0f us (%.0f); ours loopback %.0f us (%.0f, %.2f of stock), "
                "ours in process %.0f us (%.0f, %.2f of stock)\n",
                static_cast<long long>(kPace.count()), ps, ps / 2, psi, psi / 2, pt, pt / 2, pt / ps, pi, pi / 2,
                pi / psi);
    const Latency lsd = latency(sd), lsm = latency(sm);
    std::printf("GET %s (a streamed answer of 5,000 bytes), %d requests each:\n", kStreamedAnswerPath, small_requests);
    std::printf("  direct p50 %.0f us, p99 %.0f us; proxy module -> agent p50 %.0f us, p99 %.0f us (ratio %.2f, %.2f)\n",
                lsd.p50, lsd.p99, lsm.p50, lsm.p99, lsm.p50 / lsd.p50, lsm.p99 / lsd.p99);
    std::fflush(stdout);

    benchsupport::PrintBreakdown("direct", Trace(straight, direct + "/version", kTracedRequests));
    benchsupport::PrintBreakdown("proxy module -> agent", Trace(through_module, module_only + "/version", kTracedRequests));
    {
      // Where our library's own stream spends its time against the stock pair's: the hops of its pollers and
      // of the blocking handler's worker.
      OurFloor floor;
      benchsupport::PrintBreakdown("our RPC library's stream of the module's shape (blocking client and handler)",
                                   TraceEach(kTracedRequests, [&] { floor.Stream(); }));
    }
    std::fflush(stdout);
    if (!TraceFullPath(varnel.Url(), (*redis)->Address(), agent.TcpConn(), kTracedRequests)) return 1;
  }

  std::fflush(stdout);
  const benchsupport::ProcStatus before = benchsupport::ReadProcStatus(ostrel.pid());
  const long bench_before = PeakRssKb();
  double best_d = 0, best_m = 0, best_r = 0;
  // CPU seconds per path over every large answer: this process serves the direct path (client and
  // stand-in) and the module path (client, proxy module, agent, stand-in); the full path adds the server's.
  double cpu_d = 0, cpu_m = 0, cpu_r = 0, cpu_s = 0, best_s = 0;
  auto timed_cpu = [](double& sum, auto fetch) {
    const double before = SelfCpuSeconds();
    auto got = fetch();
    sum += SelfCpuSeconds() - before;
    return got;
  };
  const std::string bytes_path = fmt::format("/bytes?n={}", kLargeBytes);
  auto mbps = [](std::pair<std::chrono::nanoseconds, size_t> got) {
    if (got.second != kLargeBytes) {
      std::fprintf(stderr, "short answer: %zu bytes\n", got.second);
      std::exit(1);
    }
    return static_cast<double>(got.second) / std::chrono::duration<double>(got.first).count() / 1e6;
  };
  for (int i = 0; i < kLargeRounds; ++i) {
    best_d = std::max(best_d, mbps(timed_cpu(cpu_d, [&] { return straight.Get(direct + bytes_path); })));
    best_m = std::max(best_m, mbps(timed_cpu(cpu_m, [&] { return through_module.Get(module_only + bytes_path); })));
    const double server_before = ProcessCpuSeconds(ostrel.pid());
    best_r = std::max(best_r, mbps(timed_cpu(cpu_r, [&] { return through_server.Get(routed + bytes_path); })));
    cpu_r += ProcessCpuSeconds(ostrel.pid()) - server_before;
  }
  {
    // The RPC library's part of the module path: one stock stream carrying the answer in the agent's messages,
    // both ends in this process.
    StockFloor stock;
    for (int i = 0; i < kLargeRounds; ++i) {
      best_s = std::max(best_s, mbps(timed_cpu(cpu_s, [&] {
                          const auto start = Clock::now();
                          const size_t got = stock.client().Large(static_cast<int64_t>(kLargeBytes));
                          return std::pair<std::chrono::nanoseconds, size_t>(Clock::now() - start, got);
                        })));
    }
  }
  const benchsupport::ProcStatus after = benchsupport::ReadProcStatus(ostrel.pid());
  std::printf("GET of a 100 MB answer, best of %d:\n", kLargeRounds);
  std::printf("  direct %.0f MB/s; proxy module -> agent %.0f MB/s (ratio %.2f); proxy -> router -> tunnel -> agent "
              "%.0f MB/s (ratio %.2f)\n",
              best_d, best_m, best_m / best_d, best_r, best_r / best_d);
  const double mb = static_cast<double>(kLargeBytes) * kLargeRounds / 1e6;
  std::printf("  CPU per MB: direct %.2f ms; proxy module -> agent %.2f ms (ratio %.2f); proxy -> router -> tunnel "
              "-> agent %.2f ms (ratio %.2f)\n",
              cpu_d / mb * 1e3, cpu_m / mb * 1e3, cpu_m / cpu_d, cpu_r / mb * 1e3, cpu_r / cpu_d);
  std::printf("  the RPC library alone, one stock stream of 32 KiB messages: %.0f MB/s, CPU per MB %.2f ms (%.2f of "
              "direct); the module path without it: %.2f ms (%.2f of direct)\n",
              best_s, cpu_s / mb * 1e3, cpu_s / cpu_d, (cpu_m - cpu_s) / mb * 1e3, (cpu_m - cpu_s) / cpu_d);
  // The module path is two HTTP exchanges (the client's with the proxy, the agent's with the cluster), each
  // what the direct path is, joined by one stream: less than that it cannot cost.
  const double floor_m = 2 * cpu_d + cpu_s;
  std::printf("  the module path's floor (two HTTP exchanges as direct's and the library's stream): %.2f ms (%.2f of "
              "direct); above it: %.2f ms per MB\n",
              floor_m / mb * 1e3, floor_m / cpu_d, (cpu_m - floor_m) / mb * 1e3);
  std::printf("  ostrel: %d threads, peak resident memory %.0f KB before, %.0f KB after; the bench process "
              "(module, agent, stand-in): %ld KB before, %ld KB after\n",
              after.threads, before.peak_rss_kb, after.peak_rss_kb, bench_before, PeakRssKb());
  std::printf("  calls carried through tunnels: %d\n", tunnels.Served());
  on_failure = nullptr;
  cancel();
  (void)run.get();
  ostrel.Signal(SIGTERM);
  (void)ostrel.Wait(std::chrono::seconds(30));
  curl_global_cleanup();
  return 0;
}
