#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "agent-server/internal/tool/mathz/mathz.h"
#include "agent-server/internal/tool/retry/retry.h"
#include "base/context.h"
#include "base/error.h"
#include "pillar/rpc/worker_pool.h"

namespace agent_server::module::modserver {

// How far the lifetime of a polled stream is spread, either way, so that agents that connected together
// do not all come back at once.
inline constexpr int64_t kMaxConnectionAgeJitterPercent = 5;

// One stream's polling loop, as `API::PollWithBackoff` runs it, for streams that wait between polls.
struct StreamPoll {
  // The stream's context: its end ends the loop with success.
  base::Context Ctx;
  // Spread by plus or minus `kMaxConnectionAgeJitterPercent`; its end ends the loop with success.
  std::chrono::nanoseconds MaxConnectionAge{};
  // The wait after `Continue`.
  std::chrono::nanoseconds Interval{};
  // When set, asked for the wait after each `Continue` instead of `Interval` (streams that share reads keep
  // to the schedule of the read they were served from). Called between attempts, never concurrently.
  std::function<std::chrono::nanoseconds()> NextInterval;
  // The wait after `Backoff`, measured from the end of the attempt that asked for it. Called between
  // attempts, never concurrently.
  std::function<std::chrono::nanoseconds()> NextBackoff;
  // One attempt; it runs to its end even when the loop's time is up meanwhile.
  tool::retry::PollWithBackoffFunc Attempt;
  // Called once with the loop's outcome: the error of an attempt that returned `Done` (or success), or
  // success when the stream's context or lifetime ended. Runs on a worker: it may block briefly.
  std::move_only_function<void(base::Result<void>)> Done;
};

// Runs the polling loops of waiting streams: each attempt runs on one of a few shared worker threads, and
// between attempts a stream waits on a timer, holding no thread. So thousands of streams that poll every
// few seconds cost memory, not threads.
//
// Thread-safe. The destructor waits for the attempts and outcomes in progress; loops must have ended by
// then (their streams' contexts end when the servers stop).
class StreamPoller {
 public:
  // At most `max_threads` attempts run at once; the others wait in a queue.
  explicit StreamPoller(size_t max_threads, tool::mathz::Rand& rand = tool::mathz::Default());
  ~StreamPoller();
  StreamPoller(const StreamPoller&) = delete;
  StreamPoller& operator=(const StreamPoller&) = delete;

  // Starts a loop; its first attempt runs as soon as a worker is free.
  void Start(StreamPoll poll);

  // Worker threads alive now.
  size_t ThreadCount() { return workers_.ThreadCount(); }

 private:
  class Loop;
  tool::mathz::Rand& rand_;
  pillar::rpc::WorkerPool workers_;
};

}  // namespace agent_server::module::modserver
