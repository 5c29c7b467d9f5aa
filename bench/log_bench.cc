// A JSON log entry with five fields, written to a sink that drops it: the cost of one log call. And the
// memory a child logger holds for as long as it is kept, as a server's request logger is kept by its call.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <vector>

#include "pillar/log/json_encoder.h"
#include "pillar/log/logger.h"
#include "pillar/log/sinks.h"

namespace {

using pillar::log::Field;

void BM_JsonEntryFiveFields(benchmark::State& state) {
  pillar::log::Logger logger(pillar::log::Level::kInfo, std::make_shared<pillar::log::JsonEncoder>(),
                             std::make_shared<pillar::log::DiscardSink>());
  for (auto _ : state) {
    logger.Info("Sending configuration to agent",
                {Field::Int64("agent_id", 12345), Field::String("project_id", "group/project"),
                 Field::String("commit_id", "0123456789abcdef0123456789abcdef01234567"),
                 Field::String("correlation_id", "01HQ8Z6Y3V9T2K5M7N4P0R1S2T"),
                 Field::Duration("elapsed", std::chrono::microseconds(1500))});
  }
}
BENCHMARK(BM_JsonEntryFiveFields);

void BM_DisabledEntry(benchmark::State& state) {
  pillar::log::Logger logger(pillar::log::Level::kInfo, std::make_shared<pillar::log::JsonEncoder>(),
                             std::make_shared<pillar::log::DiscardSink>());
  for (auto _ : state) logger.Debug("not written", {Field::Int64("agent_id", 1)});
}
BENCHMARK(BM_DisabledEntry);

// Heap bytes held per child with a request logger's three fields, counted by the allocator.
void BM_WithThreeFieldsHeldBytes(benchmark::State& state) {
  pillar::log::Logger logger(pillar::log::Level::kInfo, std::make_shared<pillar::log::JsonEncoder>(),
                             std::make_shared<pillar::log::DiscardSink>());
  constexpr int kKept = 10000;
  double held = 0;
  for (auto _ : state) {
    std::vector<pillar::log::Logger> kept;
    kept.reserve(kKept);
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kKept; ++i) {
      kept.push_back(logger.With({Field::String("correlation_id", "01HQ8Z6Y3V9T2K5M7N4P0R1S2T"),
                                  Field::String("grpc_service", "varnel.agent.reverse_tunnel.rpc.ReverseTunnel"),
                                  Field::String("grpc_method", "Connect")}));
    }
    held = static_cast<double>(mallinfo2().uordblks - before) / kKept;
  }
  state.counters["held_bytes"] = held;
}
BENCHMARK(BM_WithThreeFieldsHeldBytes)->Iterations(3);

}  // namespace
