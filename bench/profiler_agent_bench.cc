// What the continuous-profiling agent costs the program it runs in: CPU time while it waits for the
// service's next request and while it takes CPU profiles at 100 Hz, and the memory it holds. Each phase is
// measured in rounds that alternate with the same phase without the agent, in one process.
//
//   build-rel/bench/profiler_agent_bench [seconds per round, default 10] [rounds, default 3]

#include <malloc.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pillar/profiler/agent.h"
#include "pillar/profiler/collect.h"
#include "pillar/profiler/credentials.h"
#include "tests/support/fake_profiler.h"
#include "tests/support/temp_dir.h"

#ifndef VARNEL_NO_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace {

using namespace std::chrono_literals;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long RssKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long HeapKiB() {
#ifndef VARNEL_NO_TCMALLOC
  size_t bytes = 0;
  MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes);
  return static_cast<long>(bytes / 1024);
#else
  return static_cast<long>(mallinfo2().uordblks / 1024);
#endif
}

// One thread of steady CPU work, as a busy program has: the CPU profile has something to sample.
class Workload {
 public:
  Workload() : thread_([this] {
      uint64_t x = 1;
      while (!stop_.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      }
      sink_ = x;
    }) {}
  ~Workload() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sink_{0};
  std::thread thread_;
};

// CPU time of the whole process over `seconds`, as a share of one core.
double CoreShare(std::chrono::seconds seconds) {
  double cpu = ProcessCpuSeconds();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(seconds);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (ProcessCpuSeconds() - cpu) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds round(argc > 1 ? std::atoi(argv[1]) : 10);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  testsupport::TempDir dir;
  testsupport::FakeProfilerService service;
  const std::string key = dir.Join("key.json");
  testsupport::WriteFile(key, service.ServiceAccountKeyFile("bench"));
  setenv(pillar::profiler::kServiceAddressVariable, service.Url().c_str(), 1);

  // Idle: the agent waits in the service's held request.
  const long rss_before = RssKiB(), heap_before = HeapKiB();
  std::unique_ptr<pillar::profiler::ProfilerAgent> agent = pillar::profiler::NewAgent();
  if (auto r = agent->Start({.Service = "bench", .MutexProfiling = true, .CredentialsFile = key}); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().Text().c_str());
    return 1;
  }
  while (service.Creates().empty()) std::this_thread::sleep_for(10ms);
  // The agent cannot be paused, so the baseline is the same process before the agent runs a profile and the
  // fake's own idle threads; the idle agent is one more thread blocked in the HTTP client.
  std::printf("idle agent: process CPU, %% of one core (no workload):\n");
  for (int i = 0; i < rounds; ++i) std::printf("  round %d: %.3f%%\n", i + 1, 100 * CoreShare(round));

  // Profiling: back-to-back CPU profiles of `round` each, against the same workload without profiles.
  Workload work;
  std::printf("CPU profiling at 100 Hz: process CPU beyond the workload's one core, %% of one core:\n");
  for (int i = 0; i < rounds; ++i) {
    double without = CoreShare(round);
    service.AnswerProfile("CPU", std::chrono::duration_cast<std::chrono::milliseconds>(round) + 2000ms);
    std::this_thread::sleep_for(1s);  // the profile is under way
    double with = CoreShare(round);
    if (!service.WaitForUploads(static_cast<size_t>(i + 1), 60s)) {
      std::fprintf(stderr, "no upload\n");
      return 1;
    }
    std::printf("  round %d: without %.3f%%, with %.3f%%, difference %.3f%%\n", i + 1, 100 * (without - 1),
                100 * (with - 1), 100 * (with - without));
  }
  service.AnswerProfile("CONTENTION", 1000ms);
  if (pillar::profiler::HeapProfileAvailable()) service.AnswerProfile("HEAP", 0ms);
  std::this_thread::sleep_for(3s);
  std::printf("memory after %zu profiles: RSS +%ld KiB, heap in use +%ld KiB\n", service.Uploads().size(),
              RssKiB() - rss_before, HeapKiB() - heap_before);
  return 0;
}
