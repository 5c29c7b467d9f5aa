#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "pillar/httpclient/http.h"
#include "pillar/tracing/recording_tracer.h"

namespace pillar::tracing::impl {

// The process that reports: its service name and tags.
struct Process {
  std::string service_name;
  std::vector<std::pair<std::string, TagValue>> tags;
};

// A batch as the tracing backend's collector and agent take it.
struct Batch {
  Process process;
  std::vector<FinishedSpan> spans;
};

// The batch as the collector's HTTP endpoint takes it: a Batch struct in the Thrift binary protocol.
std::string EncodeCollectorBatch(const Process& process, std::span<const FinishedSpan> spans);
// The batch as the agent's UDP port takes it: a oneway "emitBatch" call in the Thrift compact protocol.
std::string EncodeAgentBatch(const Process& process, std::span<const FinishedSpan> spans);
// The reverse of the two, for peers in tests. Times keep microseconds; span service names are the batch's.
base::Result<Batch> DecodeCollectorBatch(std::string_view data);
base::Result<Batch> DecodeAgentBatch(std::string_view data);

// Delivers batches of finished spans to the backend. Called from one reporter task at a time.
class Sender {
 public:
  virtual ~Sender() = default;
  // Sends every span or fails; returns how many spans it had to drop while succeeding otherwise (spans too
  // large to send).
  virtual base::Result<size_t> Send(const base::Context& ctx, std::span<const FinishedSpan> spans) = 0;
};

// POSTs each batch to the collector's endpoint URL with the content type "application/x-thrift", with basic
// authentication when a user or password is given; an answer other than 2xx is a failure.
std::unique_ptr<Sender> NewHttpSender(Process process, base::Url endpoint,
                                      std::shared_ptr<httpclient::RoundTripperInterface> transport,
                                      std::string user = "", std::string password = "");
// Sends each batch as UDP datagrams of at most 65,000 bytes to the agent at "host:port", splitting batches
// to fit; a span that does not fit alone is dropped.
std::unique_ptr<Sender> NewUdpSender(Process process, std::string host_port);

struct ReporterOptions {
  // Finished spans waiting to be sent; beyond it new spans are dropped.
  size_t queue_size = 1000;
  // Spans sent at once.
  size_t batch_size = 100;
  // How long a span may wait for a full batch.
  std::chrono::milliseconds flush_interval{1000};
  // How long one send may take.
  std::chrono::milliseconds send_timeout{10'000};
  // How long `Close` gives what is queued to go out.
  std::chrono::milliseconds close_timeout{5'000};
  // How often a failing send is logged at most.
  std::chrono::milliseconds error_log_interval{60'000};
};

// Hands finished spans to a sender from a task of its own, in batches. `Report` never blocks and never
// makes the queue grow beyond its bound: a span that finds it full is dropped and counted, and so are the
// spans of a failed send. Send failures are logged on the process-wide plain logger, at most once per
// interval with the count of spans dropped meanwhile. Thread-safe.
class RemoteReporter : public SpanReporter {
 public:
  // Fails when its task cannot be started.
  static base::Result<std::shared_ptr<RemoteReporter>> Start(std::unique_ptr<Sender> sender,
                                                             ReporterOptions options = {});
  // Closes.
  ~RemoteReporter() override;

  void Report(FinishedSpan span) override;
  // Sends what is queued, within the close timeout (then the send in progress is abandoned and the rest is
  // dropped), and stops the task. Spans reported afterwards are dropped. Safe to call more than once.
  void Close();

  // Spans sent, and spans dropped (queue full, failed or abandoned sends, reported after closing).
  uint64_t Sent() const { return sent_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }

  RemoteReporter(std::unique_ptr<Sender> sender, ReporterOptions options);

 private:
  void Run();
  void Drop(size_t n, const base::Error* err);

  const std::unique_ptr<Sender> sender_;
  const ReporterOptions options_;
  const std::pair<base::Context, base::CancelFunc> ctx_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> dropped_{0};

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<FinishedSpan> queue_ ABSL_GUARDED_BY(mu_);
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  // Spans dropped since the last failure logged, and when that was.
  uint64_t unlogged_drops_ ABSL_GUARDED_BY(mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> last_error_log_ ABSL_GUARDED_BY(mu_);
  std::jthread task_;
};

}  // namespace pillar::tracing::impl
