#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "agent-server/internal/tool/grpctool/paced_send.h"
#include "agent-server/internal/tool/mathz/mathz.h"
#include "agent-server/internal/tool/retry/retry.h"
#include "base/context.h"
#include "base/error.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/worker_pool.h"

namespace agent_server::module::modserver {

// How far the lifetime of a polled stream is spread, either way, so that agents that connected together
// do not all come back at once.
inline constexpr int64_t kMaxConnectionAgeJitterPercent = 5;

// Hands a step of a waiting stream's work to the poller's workers; false when they refused it (the task is
// then dropped unrun).
using PostFunc = tool::grpctool::PostFunc;

// One waiting stream's side of its polling loop, held by the loop until its outcome. Its calls never
// overlap.
class StreamPollJob {
 public:
  using Outcome = std::pair<std::optional<base::Error>, tool::retry::AttemptResult>;
  using AttemptDone = std::move_only_function<void(Outcome outcome)>;

  virtual ~StreamPollJob() = default;
  // One attempt; it runs to its end even when the loop's time is up meanwhile. Runs on a worker and hands
  // its outcome to `done`, once: before it returns, or later from a worker when the attempt waits for its
  // peer (a full send queue) without holding one; `post` runs such later steps there.
  virtual void Attempt(const PostFunc& post, AttemptDone done) = 0;
  // The wait after `Continue`.
  virtual std::chrono::nanoseconds NextInterval() = 0;
  // The wait after `Backoff`, measured from the end of the attempt that asked for it.
  virtual std::chrono::nanoseconds NextBackoff() = 0;
  // Called once with the loop's outcome: the error of an attempt that returned `Done` (or success), or
  // success when the stream's context or lifetime ended. Runs on a worker: it may block briefly.
  virtual void Done(base::Result<void> result) = 0;
};

// One stream's polling loop given as functions, as `API::PollWithBackoff` runs it.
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
  // As `StreamPollJob::NextBackoff`. Called between attempts, never concurrently.
  std::function<std::chrono::nanoseconds()> NextBackoff;
  // As `StreamPollJob::Attempt`.
  tool::retry::PollWithBackoffFunc Attempt;
  // As `StreamPollJob::Done`.
  std::move_only_function<void(base::Result<void>)> Done;
};

// Runs the polling loops of waiting streams: each attempt runs on one of a few shared worker threads, and
// between attempts a stream waits on a timer, holding no thread; an attempt that waits for its agent to read
// holds none either. So thousands of streams that poll every few seconds cost memory, not threads, and a
// stream whose agent stalls costs only itself.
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

  // Starts a loop for `job` that ends with `ctx` or after `max_connection_age` (spread by plus or minus
  // `kMaxConnectionAgeJitterPercent`); its first attempt runs as soon as a worker is free.
  void Start(const base::Context& ctx, std::chrono::nanoseconds max_connection_age, std::shared_ptr<StreamPollJob> job);
  void Start(StreamPoll poll);

  // Worker threads alive now.
  size_t ThreadCount() { return workers_.ThreadCount(); }

 private:
  class Loop;
  tool::mathz::Rand& rand_;
  pillar::rpc::WorkerPool workers_;
  const PostFunc post_;
};

// Paced sending of an answer on a waiting stream (see `tool::grpctool::SendPaced`).
using tool::grpctool::PacedEnd;
using tool::grpctool::PacedSend;
using tool::grpctool::SendPaced;

// How a polled stream backs off after failed attempts (see `tool::retry::ExponentialBackoffManager`).
struct BackoffSettings {
  std::chrono::nanoseconds Initial{};
  std::chrono::nanoseconds Max{};
  std::chrono::nanoseconds Reset{};
  double Factor = 0;
  double Jitter = 0;
};

// A polled server stream that first receives its one request: what the modules that send agents what
// their polls find have in common. Backs off with its own jittered exponential back-off, and finishes its
// stream with the loop's outcome.
class ReceivingPollJob : public StreamPollJob {
 public:
  ReceivingPollJob(pillar::rpc::ServerStream stream, const BackoffSettings& backoff);

  std::chrono::nanoseconds NextBackoff() override { return backoff_.NextDelay(); }
  void Done(base::Result<void> result) override { stream.Finish(result); }
  // Called once the request has arrived, before the first attempt.
  virtual void Received() {}

  pillar::rpc::ServerStream stream;

 private:
  tool::retry::ExponentialBackoffManager backoff_;
};

// Receives `request` (a part of `job`) on the job's stream without holding a thread, then polls `job` on
// `poller` until the stream's context ends or `max_connection_age` passes. A failed receive finishes the
// stream with its error.
void ReceiveAndPoll(StreamPoller& poller, std::shared_ptr<ReceivingPollJob> job, google::protobuf::Message* request,
                    std::chrono::nanoseconds max_connection_age);

// As above, for a job whose request is its member `req`.
template <class Job>
  requires std::derived_from<Job, ReceivingPollJob>
void ReceiveAndPoll(StreamPoller& poller, std::shared_ptr<Job> job, std::chrono::nanoseconds max_connection_age) {
  google::protobuf::Message* request = &job->req;
  ReceiveAndPoll(poller, std::shared_ptr<ReceivingPollJob>(std::move(job)), request, max_connection_age);
}

}  // namespace agent_server::module::modserver
