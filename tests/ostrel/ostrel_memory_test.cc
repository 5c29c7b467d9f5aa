// The built `ostrel` under an address-space limit: a burst of calls is served or refused, never aborted or
// left to its deadline, and the server serves again once the burst is over.
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "echotest/echo.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/metadata.h"
#include "tests/ostrel/logged_address.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

constexpr auto kTimeout = 60s;
// Far beyond what any call of the burst takes when served or refused, even with every test running at once.
constexpr auto kCallDeadline = 20s;
constexpr size_t kMiB = 1 << 20;
constexpr char kSecret[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n";
constexpr char kUnknownMethod[] = "/ostreltest.Nothing/Call";
constexpr char kGetConfiguration[] = "/varnel.agent.agent_configuration.rpc.AgentConfiguration/GetConfiguration";

// An `ostrel` built without the sanitizers, which reserve more address space than any limit would leave: this
// build's own when it has none, else the one `scripts/test` builds beside it.
std::string PlainOstrel() {
#ifndef VARNEL_SANITIZED
  return OSTREL_PATH;
#else
  const char* plain = std::getenv("VARNEL_PLAIN_OSTREL");
  return plain != nullptr ? plain : "";
#endif
}

// A number of `/proc/<pid>/status`, or 0.
size_t StatusField(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}

size_t VmSizeBytes(int pid) { return StatusField(pid, "VmSize:") * 1024; }

// What a server that refuses for want of memory holds, for the message of a failure.
std::string Holding(int pid) {
  return "address space " + std::to_string(VmSizeBytes(pid) / (1024 * 1024)) + " MiB, " +
         std::to_string(StatusField(pid, "Threads:")) + " threads";
}

// How the calls of a burst ended, by status code; `late` counts those that ran into their deadline.
struct Outcomes {
  std::array<std::atomic<int>, 17> by_code{};
  std::atomic<int> late{0};

  void Add(const base::Result<void>& r, std::chrono::steady_clock::duration took) {
    const int code = r ? 0 : static_cast<int>(r.error().Code().value_or(base::StatusCode::kUnknown));
    by_code[code < 17 ? code : 2].fetch_add(1);
    if (took >= kCallDeadline - 1s) late.fetch_add(1);
  }
  int Count(base::StatusCode code) const { return by_code[static_cast<int>(code)].load(); }
  std::string Summary() const {
    std::string out;
    for (size_t c = 0; c < by_code.size(); ++c) {
      if (by_code[c].load() != 0) out += " code " + std::to_string(c) + ": " + std::to_string(by_code[c].load());
    }
    return out + ", late " + std::to_string(late.load());
  }
};

class OstrelMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel_ = PlainOstrel();
    if (ostrel_.empty()) {
      GTEST_SKIP() << "needs an ostrel built without the sanitizers: set VARNEL_PLAIN_OSTREL (scripts/test does)";
    }
    testsupport::WriteFile(tmp_.Join("varnel-secret"), kSecret);
    // The web application is not there: an agent's call is answered Unavailable after a refused connection,
    // which still runs the module's handler.
    testsupport::WriteFile(tmp_.Join("ostrel.yaml"),
                           "varnel:\n  address: http://127.0.0.1:9\n  authentication_secret_file: " +
                               tmp_.Join("varnel-secret") +
                               "\nobservability:\n  listen:\n    address: 127.0.0.1:0\n"
                               "agent:\n  listen:\n    address: 127.0.0.1:0\n");
  }

  std::unique_ptr<Process> Start(std::vector<std::string> prefix) {
    prefix.insert(prefix.end(), {ostrel_, "--configuration-file", tmp_.Join("ostrel.yaml")});
    return std::make_unique<Process>(std::move(prefix), std::vector<std::string>{}, tmp_.Path());
  }

  static std::string AgentAddress(Process& p) {
    if (!p.WaitForStderr("Ferrow API endpoint is up", kTimeout)) return "";
    return ostreltest::LoggedAddress(p.Stderr(), "Ferrow API endpoint is up");
  }

  // 5,000 calls from 50 threads over 10 connections: unary calls of an unknown method, and agents' configuration
  // streams.
  static void Burst(const std::string& address, Outcomes& out) {
    std::vector<pillar::rpc::ClientConn> conns;
    for (int i = 0; i < 10; ++i) conns.push_back(pillar::rpc::Dial(address, {}, {}));
    std::vector<std::thread> threads;
    for (int t = 0; t < 50; ++t) {
      threads.emplace_back([&conns, &out, t] {
        pillar::rpc::ClientConn& conn = conns[t % conns.size()];
        for (int i = 0; i < 100; ++i) {
          auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCallDeadline);
          const auto start = std::chrono::steady_clock::now();
          echotest::EchoResponse resp;
          base::Result<void> r = base::Ok();
          if (i % 2 == 0) {
            r = conn.Invoke(ctx, kUnknownMethod, echotest::EchoRequest(), resp);
          } else if (auto stream = conn.NewStream(
                         pillar::rpc::AppendToOutgoingMetadata(ctx, "authorization", "Bearer agent-token"),
                         kGetConfiguration);
                     !stream) {
            r = base::Fail(stream.error());
          } else {
            r = stream->Send(echotest::EchoRequest());
            if (r) r = stream->CloseSend();
            while (r) r = stream->Recv(resp);
          }
          out.Add(r, std::chrono::steady_clock::now() - start);
        }
      });
    }
    for (auto& t : threads) t.join();
  }

  testsupport::TempDir tmp_;
  std::string ostrel_;
};

TEST_F(OstrelMemoryTest, ABurstUnderAnAddressSpaceLimitIsServedOrRefusedNeverAbortedOrHung) {
  // The server's own footprint on this machine (its threads' stacks, mostly), under a limit it never nears:
  // a limit changes how much a thread takes.
  size_t idle = 0;
  {
    auto p = Start({"/usr/bin/prlimit", "--as=" + std::to_string(size_t{64} << 30)});
    ASSERT_FALSE(AgentAddress(*p).empty()) << p->Stderr();
    idle = VmSizeBytes(p->pid());
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(kTimeout).value_or(-1), 0) << p->Stderr();
  }
  ASSERT_GT(idle, 0u);

  // From a limit where most of the burst is refused to one where most is served; each repeated, as the
  // faults this guards against showed in one run out of several.
  int refused_when_tight = 0;
  constexpr size_t kTight = 80 * kMiB;
  for (size_t room : {kTight, 144 * kMiB, 272 * kMiB}) {
    for (int round = 0; round < 4; ++round) {
      const size_t limit = idle + room;
      SCOPED_TRACE(testing::Message() << "limit " << limit / kMiB << " MiB (idle " << idle / kMiB
                                      << " MiB), round " << round);
      auto p = Start({"/usr/bin/prlimit", "--as=" + std::to_string(limit)});
      const std::string address = AgentAddress(*p);
      ASSERT_FALSE(address.empty()) << p->Stderr();

      Outcomes out;
      Burst(address, out);
      ASSERT_FALSE(p->Wait(0ms).has_value()) << "the server ended during the burst: " << out.Summary() << "\n"
                                             << p->Stderr();
      EXPECT_EQ(out.late.load(), 0) << out.Summary();
      // Answered by the handler (an unknown method, a web application out of reach) or refused.
      EXPECT_EQ(out.Count(base::StatusCode::kUnimplemented) + out.Count(base::StatusCode::kUnavailable) +
                    out.Count(base::StatusCode::kResourceExhausted),
                5000)
          << out.Summary();
      if (room == kTight) refused_when_tight += out.Count(base::StatusCode::kResourceExhausted);

      // Once the burst is over, the server serves again; at the tightest limit the threads the burst made may
      // keep it short of the room it wants, and it may go on refusing, which is all it must do.
      pillar::rpc::ClientConn conn = pillar::rpc::Dial(address, {}, {});
      base::Result<void> r = base::Ok();
      const auto until = std::chrono::steady_clock::now() + (room == kTight ? 0s : 30s);
      do {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCallDeadline);
        echotest::EchoResponse resp;
        r = conn.Invoke(ctx, kUnknownMethod, echotest::EchoRequest(), resp);
        if (!r && r.error().Code() == base::StatusCode::kResourceExhausted) std::this_thread::sleep_for(100ms);
      } while (!r && r.error().Code() == base::StatusCode::kResourceExhausted && std::chrono::steady_clock::now() < until);
      ASSERT_FALSE(r.has_value());
      if (room != kTight || r.error().Code() != base::StatusCode::kResourceExhausted) {
        EXPECT_EQ(r.error().Code(), base::StatusCode::kUnimplemented) << r.error().Text() << " (" << Holding(p->pid())
                                                                     << ")";
      }

      p->Signal(SIGTERM);
      EXPECT_EQ(p->Wait(kTimeout).value_or(-1), 0) << p->Stderr();
    }
  }
  // The tightest limit does make the server refuse.
  EXPECT_GT(refused_when_tight, 0);
}

}  // namespace
