// A JSON log entry with five fields, written to a sink that drops it: the cost of one log call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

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

}  // namespace
