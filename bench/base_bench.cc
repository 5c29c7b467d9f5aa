#include <benchmark/benchmark.h>

#include <array>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/pipe.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "base/url.h"

namespace {

const base::ContextKey<int> kKey("bench");

void BM_ContextWithCancelAndCancel(benchmark::State& state) {
  auto [root, cancel_root] = base::WithCancel(base::Context::Background());
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithCancel(root);
    cancel();
    benchmark::DoNotOptimize(ctx.Done());
  }
  cancel_root();
}
BENCHMARK(BM_ContextWithCancelAndCancel);

void BM_ContextValueLookup(benchmark::State& state) {
  base::Context ctx = base::WithValue(base::Context::Background(), kKey, 1);
  for (int i = 0; i < 8; ++i) ctx = base::WithCancel(ctx).first;
  for (auto _ : state) benchmark::DoNotOptimize(ctx.Value(kKey));
}
BENCHMARK(BM_ContextValueLookup);

void BM_ErrorWrap(benchmark::State& state) {
  const base::Error sentinel("not found");
  for (auto _ : state) {
    base::Error e = base::Wrap(base::Wrap(sentinel, "read"), "load");
    benchmark::DoNotOptimize(base::Is(e, sentinel));
  }
}
BENCHMARK(BM_ErrorWrap);

// One value handed from a sender task to this thread per iteration (unbuffered) or queued (buffered).
void BM_ChanSendRecv(benchmark::State& state) {
  base::Chan<int> ch(static_cast<size_t>(state.range(0)));
  base::TaskGroup group(base::Context::Background());
  group.Go([&](const base::Context& ctx) -> base::Result<void> {
    for (int i = 0;; ++i) {
      if (auto sent = ch.Send(ctx, i); !sent) return base::Ok();
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(ch.Recv(base::Context::Background()));
  group.Cancel();
}
BENCHMARK(BM_ChanSendRecv)->Arg(0)->Arg(64)->UseRealTime();

// A two-case select fed by one sender task.
void BM_Select(benchmark::State& state) {
  base::Chan<int> a(64);
  base::Chan<int> idle;
  base::TaskGroup group(base::Context::Background());
  group.Go([&](const base::Context& ctx) -> base::Result<void> {
    for (int i = 0;; ++i) {
      if (auto sent = a.Send(ctx, i); !sent) return base::Ok();
    }
  });
  int sum = 0;
  for (auto _ : state) {
    (void)base::Select(base::Context::Background(), base::OnRecv(a, [&](std::optional<int> v) { sum += *v; }),
                       base::OnRecv(idle, [](std::optional<int>) {}));
  }
  benchmark::DoNotOptimize(sum);
  group.Cancel();
}
BENCHMARK(BM_Select)->UseRealTime();

// Bytes through the synchronous pipe, written in chunks of range(0) bytes and read with a 32 KiB buffer.
void BM_PipeThroughput(benchmark::State& state) {
  auto [r, w] = base::NewPipe();
  const std::string chunk(static_cast<size_t>(state.range(0)), 'x');
  base::TaskGroup group(base::Context::Background());
  group.Go([&](const base::Context& ctx) -> base::Result<void> {
    for (;;) {
      if (auto done = w.Write(ctx, chunk); !done) return base::Ok();
    }
  });
  std::array<char, 32 * 1024> buf;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto n = r.Read(base::Context::Background(), buf);
    bytes += static_cast<int64_t>(n.value_or(0));
  }
  state.SetBytesProcessed(bytes);
  r.Close();
  group.Cancel();
}
BENCHMARK(BM_PipeThroughput)->Arg(512)->Arg(32 * 1024)->UseRealTime();

// One group per iteration running one trivial task: the cost of starting a task and waiting for it.
void BM_TaskGroupGoWait(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  for (auto _ : state) {
    base::TaskGroup group(base::Context::Background());
    for (int i = 0; i < tasks; ++i) group.Go([]() -> base::Result<void> { return base::Ok(); });
    benchmark::DoNotOptimize(group.Wait());
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_TaskGroupGoWait)->Arg(1)->Arg(4)->UseRealTime();

void BM_Quote(benchmark::State& state) {
  const std::string text = "refs/heads/feature-\u00e9t\u00e9\n\x01 and some more text of a usual length";
  for (auto _ : state) benchmark::DoNotOptimize(base::Quote(text));
}
BENCHMARK(BM_Quote);

void BM_ParseAndFormatDuration(benchmark::State& state) {
  for (auto _ : state) {
    auto d = base::ParseDuration("1h2m3.004005006s");
    benchmark::DoNotOptimize(base::FormatDuration(*d));
  }
}
BENCHMARK(BM_ParseAndFormatDuration);

void BM_UrlParseAndString(benchmark::State& state) {
  for (auto _ : state) {
    auto u = base::Url::Parse("https://user:secret@example.com:8443/api/v4/projects/a%2Fb?private_token=x&page=2#top");
    benchmark::DoNotOptimize(u->String());
  }
}
BENCHMARK(BM_UrlParseAndString);

// `base::Mutex` measures waits only when a contention profile runs; when none runs, it must cost what a
// plain `std::mutex` costs, free or contended (run with --benchmark_repetitions to alternate them).
void BM_StdMutexLockUnlock(benchmark::State& state) {
  static std::mutex mu;
  static int64_t counter = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_StdMutexLockUnlock)->Threads(1)->Threads(4)->UseRealTime();

void BM_BaseMutexLockUnlock(benchmark::State& state) {
  static base::Mutex mu;
  static int64_t counter = 0;
  for (auto _ : state) {
    base::MutexLock lock(&mu);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_BaseMutexLockUnlock)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
