// Pipelined HSET+PEXPIRE pairs through our Redis client's pool against redis-benchmark sending the same
// commands to the same redis-server, with the same number of connections and the same pipeline depth.
// redis-benchmark runs one command per invocation, so it runs HSET and PEXPIRE separately and their rates
// combine as the time both take together. Prints commands per second of both and the ratio (ours/theirs).
//
//   build/bench/redis_bench [connections=4] [pipeline=16] [commands=400000]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/context.h"
#include "pillar/redis/client.h"
#include "tests/support/redis_server.h"

namespace {

const std::string kValue(64, 'x');

// Commands per second of one redis-benchmark run of `command`.
double RedisBenchmark(int port, int connections, int pipeline, int commands, const std::string& command) {
  std::string cmdline = fmt::format("redis-benchmark -h 127.0.0.1 -p {} -c {} -P {} -n {} --csv {} 2>/dev/null",
                                    port, connections, pipeline, commands, command);
  FILE* p = ::popen(cmdline.c_str(), "r");
  if (p == nullptr) return 0;
  char line[4096];
  double rps = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    // "HSET ...","123456.79",...  (the header line has no number there)
    std::string s(line);
    size_t a = s.find("\",\"");
    if (a == std::string::npos) continue;
    double v = std::atof(s.c_str() + a + 3);
    if (v > 0) rps = v;
  }
  ::pclose(p);
  return rps;
}

double Ours(pillar::redis::Client& client, int connections, int pipeline, int commands) {
  const int pairs_per_batch = pipeline / 2;
  const int batches_per_thread = commands / connections / pipeline;
  std::vector<pillar::redis::Command> batch;
  for (int i = 0; i < pairs_per_batch; ++i) {
    batch.push_back({"HSET", "bench:h", "f", kValue});
    batch.push_back({"PEXPIRE", "bench:h", "60000"});
  }
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < connections; ++t) {
      threads.emplace_back([&] {
        for (int b = 0; b < batches_per_thread; ++b) {
          auto r = client.Pipeline(base::Context::Background(), batch);
          if (!r) {
            fmt::print(stderr, "pipeline: {}\n", r.error().Text());
            std::exit(1);
          }
        }
      });
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(batches_per_thread) * connections * pipeline / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 4;
  const int pipeline = argc > 2 ? std::atoi(argv[2]) : 16;
  const int commands = argc > 3 ? std::atoi(argv[3]) : 400000;
  auto server = testsupport::RedisServer::Start();
  if (!server) {
    fmt::print(stderr, "{}\n", server.error().Text());
    return 1;
  }
  pillar::redis::ClientOptions options;
  options.address = (*server)->Address();
  options.pool_size = static_cast<size_t>(connections);
  pillar::redis::Client client(options);

  double best_ours = 0;
  double best_theirs = 0;
  for (int round = 0; round < 3; ++round) {
    best_ours = std::max(best_ours, Ours(client, connections, pipeline, commands));
    const double hset = RedisBenchmark((*server)->Port(), connections, pipeline, commands / 2,
                                       fmt::format("HSET bench:h f {}", kValue));
    const double pexpire =
        RedisBenchmark((*server)->Port(), connections, pipeline, commands / 2, "PEXPIRE bench:h 60000");
    if (hset > 0 && pexpire > 0) best_theirs = std::max(best_theirs, 2.0 / (1.0 / hset + 1.0 / pexpire));
  }
  fmt::print("connections {}, pipeline depth {}, {} commands per run, best of 3\n", connections, pipeline, commands);
  fmt::print("our client:      {:12.0f} commands/s\n", best_ours);
  fmt::print("redis-benchmark: {:12.0f} commands/s\n", best_theirs);
  fmt::print("ratio:           {:12.2f}\n", best_theirs > 0 ? best_ours / best_theirs : 0.0);
  return 0;
}
