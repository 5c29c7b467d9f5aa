// What the continuous-profiling agent costs the program it runs in: CPU time while it waits for the
// service's next request and while it takes CPU profiles at 100 Hz, and the memory it holds. Each phase is
// measured in rounds that alternate with the same phase without the agent, in one process.
//
//   build-rel/bench/profiler_agent_bench [seconds per round, default 10] [rounds, default 3]

#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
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

double Seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One thread of steady CPU work, as a busy program has: the CPU profile has something to sample. Counts its
// work and exposes its own CPU clock, so that what the profile costs can be told apart from how much CPU the
// machine happened to give it.
class Workload {
 public:
  Workload() : thread_([this] {
      uint64_t x = 1;
      while (!stop_.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        rounds_.fetch_add(1, std::memory_order_relaxed);
      }
      sink_ = x;
    }) {
    pthread_getcpuclockid(thread_.native_handle(), &clock_);
  }
  ~Workload() {
    stop_ = true;
    thread_.join();
  }
  uint64_t Rounds() const { return rounds_.load(); }
  double CpuSeconds() const { return Seconds(clock_); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> rounds_{0};
  std::atomic<uint64_t> sink_{0};
  clockid_t clock_{};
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

struct Share {
  // CPU of every thread but the workload's, as a share of one core.
  double others;
  // The workload's work per second of its own CPU time.
  double work_rate;
};

// Measures while `during` runs (a sleep, or a whole profile from the service's request to the upload).
Share Measure(const Workload& work, const std::function<void()>& during) {
  const double cpu = ProcessCpuSeconds(), work_cpu = work.CpuSeconds();
  const uint64_t rounds = work.Rounds();
  const auto start = std::chrono::steady_clock::now();
  during();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double spent = work.CpuSeconds() - work_cpu;
  return {((ProcessCpuSeconds() - cpu) - spent) / wall, static_cast<double>(work.Rounds() - rounds) / spent};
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

  // Idle: the agent waits in the service's held request. The baseline is the same process before the agent
  // starts (the fake service idle too).
  std::printf("before the agent: process CPU %.3f%% of one core\n", 100 * CoreShare(round));
  const long rss_before = RssKiB(), heap_before = HeapKiB();
  std::unique_ptr<pillar::profiler::ProfilerAgent> agent = pillar::profiler::NewAgent();
  if (auto r = agent->Start({.Service = "bench", .MutexProfiling = true, .CredentialsFile = key}); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().Text().c_str());
    return 1;
  }
  while (service.Creates().empty()) std::this_thread::sleep_for(10ms);
  std::printf("idle agent: process CPU, %% of one core (no workload):\n");
  for (int i = 0; i < rounds; ++i) std::printf("  round %d: %.3f%%\n", i + 1, 100 * CoreShare(round));

  const long rss_idle = RssKiB(), heap_idle = HeapKiB();

  // Profiling: CPU profiles over whole rounds, against rounds of the same workload without one. Two parts:
  // the CPU of every thread but the workload's (the agent, the HTTP client, the fake service), and the
  // time the profiler's signal handler takes from the profiled thread, seen as less work per CPU second.
  Workload work;
  std::printf("CPU profiling at 100 Hz (one thread busy):\n");
  for (int i = 0; i < rounds; ++i) {
    Share without = Measure(work, [&] { std::this_thread::sleep_for(round); });
    // From the service's request to the upload: the profile, its symbols, compression and upload.
    bool uploaded = false;
    Share with = Measure(work, [&] {
      service.AnswerProfile("CPU", std::chrono::duration_cast<std::chrono::milliseconds>(round));
      uploaded = service.WaitForUploads(static_cast<size_t>(i + 1), 60s);
    });
    if (!uploaded) {
      std::fprintf(stderr, "no upload\n");
      return 1;
    }
    std::printf("  round %d: other threads %.3f%% -> %.3f%% of one core; profiled thread's work per CPU second "
                "%.2f%% lower\n",
                i + 1, 100 * without.others, 100 * with.others, 100 * (1 - with.work_rate / without.work_rate));
  }
  service.AnswerProfile("CONTENTION", 1000ms);
  if (pillar::profiler::HeapProfileAvailable()) service.AnswerProfile("HEAP", 0ms);
  std::this_thread::sleep_for(3s);
  std::printf("memory: started and idle RSS +%ld KiB, heap +%ld KiB; after %zu profiles RSS +%ld KiB, heap +%ld KiB "
              "(against the process before the agent started)\n",
              rss_idle - rss_before, heap_idle - heap_before, service.Uploads().size(), RssKiB() - rss_before,
              HeapKiB() - heap_before);
  return 0;
}
