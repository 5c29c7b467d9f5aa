/*
 * Tests the observability endpoint from outside: the server runs on a thread of its own behind a
 * real loopback socket, and the curl program is the client. The fixture owns the listener,
 * tracker, log sink and registry that `MetricServer` uses; `Start` runs `Run` in a future, and
 * `Stop` cancels its context and hands back its result, so requests belong between the two. The
 * module tests go through `ApplyDefaults` and `Factory` instead and cover the listen address. One
 * test checks the Prometheus text parser by itself, because the metrics test relies on it to
 * refuse bad output.
 */
#include "agent-server/internal/module/observability/observability.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <latch>
#include <thread>

#include "pillar/log/sinks.h"
#include "pillar/metrics/metrics.h"
#include "tests/support/module_deps.h"
#include "tests/support/prometheus_text.h"
#include "tests/support/run_program.h"

namespace agent_server::module::observability {
namespace {

using namespace std::chrono_literals;

// `DefaultsAndRun` expects the same text, but there it comes from the module's configuration and
// not from this constant.
const char kServerName[] = "varnel-ostrel/v17.1.0/5e1f0a2";

// What curl received: the status, the head's fields (last value per lower-case name) and the body.
struct Fetched {
  // Stays 0 when no status line was read, so a failed fetch cannot pass for an HTTP answer.
  int status = 0;
  // Reading a missing field with `[]` gives an empty string, which fails a comparison; absence
  // itself is checked with `contains`.
  std::map<std::string, std::string> headers;
  std::string body;
};

// Fetches `url` with the curl program: `extra` are further arguments. The head goes to standard error.
Fetched Curl(const std::string& url, const std::vector<std::string>& extra = {}) {
  // The head goes to another stream than the body, so the body can be compared byte for byte. `-s`
  // keeps the progress meter out of the head, and `--max-time` turns a hung server into a failed
  // test.
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "60", "-D", "/dev/stderr"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  testsupport::ProgramResult result = testsupport::RunProgram(argv);
  // Without `--fail`, curl exits with 0 for a 404 or 500 too, so a non-zero status means that the
  // transfer itself failed.
  EXPECT_EQ(result.status, 0) << url << ": " << result.err;
  Fetched out;
  out.body = std::move(result.out);
  size_t start = 0;
  // For "HTTP/1.1 200 OK\r\nServer: x\r\n" the first line sets status 200 and the second stores
  // headers["server"] = "x". A last line without '\n' is taken as well.
  while (start < result.err.size()) {
    size_t end = result.err.find('\n', start);
    if (end == std::string::npos) end = result.err.size();
    std::string l = result.err.substr(start, end - start);
    start = end + 1;
    while (!l.empty() && l.back() == '\r') l.pop_back();
    // A status line begins a new head, so after an interim answer only the final head's fields
    // remain.
    if (l.starts_with("HTTP/")) {
      // The text after the first space starts with the code, and `atoi` stops behind its digits.
      // Without a space, npos + 1 wraps to 0 and the status becomes 0.
      out.status = std::atoi(l.substr(l.find(' ') + 1).c_str());
      out.headers.clear();
      continue;
    }
    size_t colon = l.find(':');
    // The blank line that ends a head has no colon and is skipped here.
    if (colon == std::string::npos) continue;
    std::string name = l.substr(0, colon);
    // `tolower` is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // For a field with an empty value the search returns npos, which `substr` would answer with an
    // exception; `min` turns it into the line's length and so into an empty value.
    out.headers[name] = l.substr(std::min(l.size(), l.find_first_not_of(' ', colon + 1)));
  }
  return out;
}

// A readiness probe that fails like Redis that does not answer, or blocks until released.
struct TestProbe {
  base::Result<void> operator()(const base::Context&) const {
    // Signals before it blocks, so a test that has waited on `entered` knows that the request is
    // inside the probe. A latch must not be counted below zero, so one made with 1 allows one
    // request.
    if (entered) entered->count_down();
    if (release) release->wait();
    if (fail) return base::Fail("dial tcp 127.0.0.1:6379: connect: connection refused");
    return base::Ok();
  }
  bool fail = false;
  // Both pointers are borrowed, since `Probe` holds a copy of this struct and the copy must reach
  // the test's own latch and future. Null skips the step.
  std::latch* entered = nullptr;
  std::shared_future<void>* release = nullptr;
};

class ObservabilityTest : public ::testing::Test {
 protected:
  ObservabilityTest() : sink_(std::make_shared<pillar::log::TestSink>()), log_(pillar::log::NewTestLogger(sink_)) {
    // Port 0 lets the system pick a free port, and `Address` then names the real one. The tests
    // send requests right after `Start` without waiting, so the socket has to be open from here
    // on.
    auto listener = pillar::httpserver::Listener::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(listener);
    listener_ = std::move(*listener);
    url_ = "http://" + listener_.Address();

    requests_ = std::make_shared<pillar::metrics::CounterVec>("ostrel_test_requests_total", "Requests seen by the test.");
    EXPECT_TRUE(deps_.registry.Register(requests_));
    // The label value holds a quote, a backslash and a line feed, the characters the text format
    // must escape; the metrics test looks the sample up in its escaped form.
    requests_->Family().Add({{"path", "/a\"b\\c\nd"}}).Increment(3);
    requests_->Family().Add({{"path", "/"}}).Increment();
  }

  // Ends the server's thread before the members it uses are destroyed, also when an ASSERT left
  // the test early. After an explicit `Stop` it does nothing.
  ~ObservabilityTest() override { Stop(); }

  void Start(Probe readiness = NoopProbe) {
    // Kept in a member because the task works on it until `Stop`. The registry is both the source
    // and the place of registration, so the metrics route reports on itself.
    server_ = std::make_unique<MetricServer>(MetricServer{
        .Tracker = deps_.tracker,
        .Log = log_,
        .Name = kServerName,
        .Listener = listener_,
        .PrometheusUrlPath = "/metrics",
        .LivenessProbeUrlPath = "/liveness",
        .ReadinessProbeUrlPath = "/readiness",
        .Gatherer = deps_.registry,
        .Registerer = deps_.registry,
        .LivenessProbe = NoopProbe,
        .ReadinessProbe = std::move(readiness),
    });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The async policy forces a thread; a deferred task would not serve until `get`. `ctx = ctx`
    // gives the lambda its own context, as the local one ends with `Start`.
    run_ = std::async(std::launch::async, [this, ctx = ctx] { return server_->Run(ctx); });
  }

  base::Result<void> Stop() {
    if (!run_.valid()) return base::Ok();
    cancel_();
    // The wait is longer than the 15 s that `Run` grants requests in flight, so running out of
    // time points to a stuck stop. `get` then empties the future, which makes a second `Stop`
    // return success.
    EXPECT_EQ(run_.wait_for(60s), std::future_status::ready);
    return run_.get();
  }

  // Members are destroyed in reverse order: `server_` goes before `listener_` and `deps_`, to
  // which it holds references. `sink_` must stay ahead of `log_`, which is built from it.
  testsupport::ModuleDeps deps_;
  std::shared_ptr<pillar::log::TestSink> sink_;
  pillar::log::Logger log_;
  pillar::httpserver::Listener listener_;
  std::string url_;
  std::shared_ptr<pillar::metrics::CounterVec> requests_;
  std::unique_ptr<MetricServer> server_;
  base::CancelFunc cancel_;
  std::future<base::Result<void>> run_;
};

TEST_F(ObservabilityTest, ProbesAnswerWithTheServerName) {
  Start();
  Fetched live = Curl(url_ + "/liveness");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "");
  EXPECT_EQ(live.headers["server"], kServerName);
  // The probe route answers a POST just like a GET.
  Fetched ready = Curl(url_ + "/readiness", {"-X", "POST"});
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.headers["server"], kServerName);

  Fetched missing = Curl(url_ + "/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // Routes set this field, and no route took the request.
  EXPECT_FALSE(missing.headers.contains("server"));
  EXPECT_TRUE(sink_->Lines().empty());
  EXPECT_TRUE(Stop());
}

TEST_F(ObservabilityTest, FailingReadinessIsAnsweredLoggedAndCapturedPerRequest) {
  // The text grows on its way: the probe puts "redis: " before the cause for the body, and the
  // tracker's text gets "ReadinessProbe failed: " in front of that. The log keeps the two parts
  // apart as `msg` and `error`.
  Start(NewRedisReadinessProbe(TestProbe{.fail = true}));
  for (int i = 0; i < 2; ++i) {
    Fetched ready = Curl(url_ + "/readiness");
    EXPECT_EQ(ready.status, 500);
    EXPECT_EQ(ready.body, "redis: dial tcp 127.0.0.1:6379: connect: connection refused");
    EXPECT_EQ(ready.headers["server"], kServerName);
  }
  auto captured = deps_.tracker.captured();
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].text, "ReadinessProbe failed: redis: dial tcp 127.0.0.1:6379: connect: connection refused");
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"level":"error","msg":"ReadinessProbe failed","error":"redis: dial tcp 127.0.0.1:6379: connect: connection refused"})");
  // Liveness is not touched by the readiness failure.
  EXPECT_EQ(Curl(url_ + "/liveness").status, 200);
}

TEST_F(ObservabilityTest, MetricsParseAsPrometheusText) {
  Start();
  Fetched first = Curl(url_ + "/metrics");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(first.headers["server"], kServerName);
  auto samples = testsupport::ParsePrometheusText(first.body);
  ASSERT_TRUE(samples) << samples.error().Text() << "\n" << first.body;
  EXPECT_EQ(samples->at(R"(ostrel_test_requests_total{path="/a\"b\\c\nd"})"), 3);
  EXPECT_EQ(samples->at(R"(ostrel_test_requests_total{path="/"})"), 1);
  // The metrics are gathered while this very request is being answered, so it counts itself.
  EXPECT_EQ(samples->at("promhttp_metric_handler_requests_in_flight"), 1);

  // Compressed for a client that takes it; the route counts its own answers.
  Fetched second = Curl(url_ + "/metrics", {"--compressed"});
  // curl unpacks the body, so the parser gets plain text although the field still names the
  // encoding.
  EXPECT_EQ(second.headers["content-encoding"], "gzip");
  samples = testsupport::ParsePrometheusText(second.body);
  ASSERT_TRUE(samples) << samples.error().Text();
  // An answer is counted after it was gathered, so the second one shows only the first: 1, not 2.
  EXPECT_EQ(samples->at(R"(promhttp_metric_handler_requests_total{code="200"})"), 1);

  // The route's metrics leave the registry with the server.
  EXPECT_TRUE(Stop());
  auto families = deps_.registry.Collect();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "ostrel_test_requests_total");
}

TEST(PrometheusTextTest, RejectsMalformedLines) {
  // In order: a value that is no number, a name starting with a digit, an unquoted label value, an
  // unclosed quote, an unknown escape, an unknown type, no final line feed, a TYPE after the
  // metric's sample, and a bad timestamp.
  const char* bad[] = {
      "metric{a=\"1\"} x\n",
      "9metric 1\n",
      "metric{a=1} 1\n",
      "metric{a=\"1} 1\n",
      "metric{a=\"\\q\"} 1\n",
      "# TYPE metric bogus\n",
      "metric 1",
      "metric 1\n# TYPE metric counter\n",
      "metric 1 notatime\n",
  };
  for (const char* text : bad) EXPECT_FALSE(testsupport::ParsePrometheusText(text)) << text;
  // The counterpart to the list above: NaN as a value, a timestamp, and histogram samples whose
  // suffixes belong to the one declared name `h_seconds`.
  auto ok = testsupport::ParsePrometheusText(
      "# HELP h_seconds Latency.\n# TYPE h_seconds histogram\nh_seconds_bucket{le=\"+Inf\"} 2\nh_seconds_sum 0.5\n"
      "h_seconds_count 2\nup NaN 1700000000000\n");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->at("h_seconds_count"), 2);
}

TEST_F(ObservabilityTest, ProfilingRoutes) {
  Start();
  Fetched index = Curl(url_ + "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("profile"), std::string::npos);
  EXPECT_EQ(index.headers["server"], kServerName);

  // curl follows redirects only when told to, so the 301 itself is seen.
  EXPECT_EQ(Curl(url_ + "/debug/pprof").status, 301);

  Fetched heap = Curl(url_ + "/debug/pprof/heap");
#ifdef VARNEL_NO_TCMALLOC
  EXPECT_EQ(heap.status, 501);
#else
  EXPECT_EQ(heap.status, 200);
  EXPECT_EQ(heap.headers["content-disposition"], "attachment; filename=\"heap\"");
  EXPECT_FALSE(heap.body.empty());
#endif
  EXPECT_EQ(heap.headers["server"], kServerName);

  Fetched unknown = Curl(url_ + "/debug/pprof/goroutine");
  // This 404 comes from the profiling route, so unlike a path without a route it carries the
  // server's name and a text of its own.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Unknown profile\n");
  EXPECT_EQ(unknown.headers["server"], kServerName);

  Fetched cmdline = Curl(url_ + "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  // The process is this test program, so the check depends on the name the test is built under.
  EXPECT_NE(cmdline.body.find("agent_server_module_observability_test"), std::string::npos) << cmdline.body;

  EXPECT_EQ(Curl(url_ + "/debug/pprof/trace").status, 501);
  // Without `seconds` the default duration applies, which is refused as too long for the write
  // timeout; `CpuProfileOverOneSecond` asks for 1 instead.
  Fetched too_long = Curl(url_ + "/debug/pprof/profile");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body, "profile duration exceeds server's WriteTimeout\n");

  Fetched symbol = Curl(url_ + "/debug/pprof/symbol");
  // The number is no tally of the request: it is 1 without an address and stays 1 below, where two
  // are sent.
  EXPECT_EQ(symbol.body, "num_symbols: 1\n");
  char addr[32];
  // A C function has an unmangled symbol, so the expected name is the plain one.
  std::snprintf(addr, sizeof addr, "%#llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&::curl_version)));
  // '+' separates the addresses. The first gets a line with its name; 0x1 lies in no function and
  // gets none.
  Fetched named = Curl(url_ + "/debug/pprof/symbol", {"--data-binary", std::string(addr) + "+0x1"});
  EXPECT_EQ(named.body, "num_symbols: 1\n" + std::string(addr) + " curl_version\n");
}

TEST_F(ObservabilityTest, CpuProfileOverOneSecond) {
  Start();
  Fetched profile = Curl(url_ + "/debug/pprof/profile?seconds=1");
  ASSERT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(profile.headers["content-disposition"], "attachment; filename=\"profile\"");
  // The profiler's file starts with its header: the words 0 and 3 (header size), then the version 0.
  ASSERT_GE(profile.body.size(), 3 * sizeof(uintptr_t));
  uintptr_t words[3];
  // Copied because the body's bytes need not be aligned for `uintptr_t`; the size check above
  // keeps the read inside the body.
  std::memcpy(words, profile.body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
}

// The order makes the overlap certain: the request is inside the probe, then the context is
// cancelled, and only then may the probe return. If the stop cut open requests off, curl would
// fail.
TEST_F(ObservabilityTest, RequestInFlightFinishesAfterTheStop) {
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Start(TestProbe{.entered = &entered, .release = &released});
  auto fetch = std::async(std::launch::async, [this] { return Curl(url_ + "/readiness"); });
  entered.wait();
  cancel_();
  release.set_value();
  Fetched ready = fetch.get();
  EXPECT_EQ(ready.status, 200);
  // The probe points to `entered` and `released`, so the server has to be stopped before these
  // locals go.
  EXPECT_TRUE(Stop());
}

// Hands over the line that says the endpoint is up.
class SignallingSink : public pillar::log::TestSink {
 public:
  void Write(std::string_view record) override {
    TestSink::Write(record);
    // The quotes belong to the search, so only a whole JSON string matches.
    if (record.find("\"Observability endpoint is up\"") != std::string_view::npos) {
      std::string line(record);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      // A promise takes one value and throws on a second, so one sink serves one run of the
      // module.
      up.set_value(line);
    }
  }
  std::promise<std::string> up;
};

TEST(ObservabilityModuleTest, DefaultsAndRun) {
  testsupport::ModuleDeps deps;
  ApplyDefaults(deps.configuration);
  // Refers into the configuration, so the checks after the second `ApplyDefaults` see the new
  // state.
  const auto& o = deps.configuration.observability();
  EXPECT_EQ(o.listen().address(), "127.0.0.1:8151");
  EXPECT_EQ(o.listen().network(), ::varnel::agent::ostrelcfg::tcp);
  EXPECT_EQ(o.prometheus().url_path(), "/metrics");
  EXPECT_EQ(o.liveness_probe().url_path(), "/liveness");
  EXPECT_EQ(o.readiness_probe().url_path(), "/readiness");
  // `has_` tells an empty section from a missing one, which reading its fields cannot.
  EXPECT_TRUE(o.has_tracing());
  EXPECT_TRUE(o.has_sentry());
  EXPECT_TRUE(o.has_logging());
  EXPECT_FALSE(o.has_google_profiler());
  EXPECT_FALSE(o.has_usage_reporting_period());

  // Values already set stay.
  auto* listen = deps.configuration.mutable_observability()->mutable_listen();
  listen->set_address("127.0.0.1:0");
  deps.configuration.mutable_observability()->mutable_liveness_probe()->set_url_path("/healthz");
  ApplyDefaults(deps.configuration);
  EXPECT_EQ(o.listen().address(), "127.0.0.1:0");
  EXPECT_EQ(o.liveness_probe().url_path(), "/healthz");

  // The address it listens on is in its first log line.
  auto sink = std::make_shared<SignallingSink>();
  std::future<std::string> up = sink->up.get_future();
  Factory factory;
  factory.Gatherer = &deps.registry;
  EXPECT_EQ(factory.Name(), "observability");
  auto module = factory.New(deps.ConfigFor(factory.Name(), pillar::log::NewTestLogger(sink)));
  ASSERT_TRUE(module);
  EXPECT_EQ((*module)->Name(), "observability");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return (*module)->Run(ctx); });
  ASSERT_EQ(up.wait_for(60s), std::future_status::ready);
  // The system chose the port, so this line is how the test learns it. `value` gives "" for a
  // missing key, which fails the checks below.
  auto line = nlohmann::json::parse(up.get());
  EXPECT_EQ(line.value("net_network", ""), "tcp");
  EXPECT_EQ(line.value("mod_name", ""), "observability");
  const std::string address = line.value("net_address", "");
  ASSERT_FALSE(address.empty());
  Fetched live = Curl("http://" + address + "/healthz");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.headers["server"], "varnel-ostrel/v17.1.0/5e1f0a2");
  // The configured path replaces the default and is not served beside it.
  EXPECT_EQ(Curl("http://" + address + "/liveness").status, 404);
  cancel();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(run.get());
}

TEST(ObservabilityModuleTest, ListenFailureIsReturned) {
  auto taken = pillar::httpserver::Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  testsupport::ModuleDeps deps;
  ApplyDefaults(deps.configuration);
  // `taken` holds the port until the test ends, so binding it again must fail.
  deps.configuration.mutable_observability()->mutable_listen()->set_address(taken->Address());
  Factory factory;
  auto module = factory.New(deps.ConfigFor(factory.Name(), pillar::log::Logger::Nop()));
  // Making the module succeeds, because the address is opened only in `Run`.
  ASSERT_TRUE(module);
  auto run = (*module)->Run(base::Context::Background());
  EXPECT_FALSE(run);
}

}  // namespace
}  // namespace agent_server::module::observability
