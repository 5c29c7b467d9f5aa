#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/error.h"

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

}  // namespace
