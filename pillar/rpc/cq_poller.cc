#include "pillar/rpc/cq_poller_internal.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "pillar/rpc/core_call_internal.h"

namespace pillar::rpc::internal {

#ifdef NDEBUG
namespace {
// The platform's build of the runtime's mutex library checks every lock the runtime takes against a graph
// of lock orders kept for the whole process under one global lock: a point every thread of the process
// meets on each lock, and 5-8% of the CPU of a relayed stream. Builds without NDEBUG (the tests') keep
// the check.
[[maybe_unused]] const bool lock_order_checks_off = [] {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return true;
}();
}  // namespace
#endif

void PollQueue(grpc::CompletionQueue* cq) {
  void* tag = nullptr;
  bool ok = false;
  // Completions of in-process calls that this thread caused run here, between the completions it polls, so
  // that a relayed message goes on from the thread that received it.
  const bool was_taking = SetTakingPutOff(true);
  while (cq->Next(&tag, &ok)) {
    static_cast<CqTag*>(tag)->Proceed(ok);
    RunPutOff();
  }
  RunPutOff();
  SetTakingPutOff(was_taking);
}

base::Result<std::thread> StartPollerThread(grpc::CompletionQueue* cq) {
  // The new thread takes the mask of the thread that starts it: block everything around the start.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  base::Result<std::thread> thread;
  try {
    thread = std::thread([cq] {
      base::SetThreadName("rpc-poller");
      PollQueue(cq);
    });
  } catch (const std::system_error& e) {
    thread = std::unexpected(base::Error(std::string("grpc: start a poller thread: ") + e.what()));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

namespace {

// Client calls beside no server call are few (a stream opened from a handler thread or a program's own), and
// their completions never block: two threads carry them, as two of a server's pollers would.
constexpr size_t kClientQueues = 2;

struct ClientQueues {
  base::Mutex mu;
  // Filled once, under `mu`; read without it once `ready` is set.
  std::vector<std::unique_ptr<grpc::CompletionQueue>> queues;
  std::atomic<bool> ready = false;
  std::atomic<size_t> next = 0;
};

// Never destroyed: calls may complete on the queues until the process ends.
ClientQueues& TheClientQueues() {
  static ClientQueues& queues = *new ClientQueues();
  return queues;
}

}  // namespace

base::Result<grpc::CompletionQueue*> ClientQueue() {
  ClientQueues& q = TheClientQueues();
  if (!q.ready.load(std::memory_order_acquire)) {
    base::MutexLock lock(&q.mu);
    // A start that could not make its threads (no memory for them, say) fails its call, and the next call
    // tries again.
    while (!q.ready.load(std::memory_order_relaxed)) {
      auto cq = std::make_unique<grpc::CompletionQueue>();
      auto poller = StartPollerThread(cq.get());
      if (!poller) {
        if (q.queues.empty()) return std::unexpected(poller.error());
        // One poller carries them meanwhile.
        q.ready.store(true, std::memory_order_release);
        break;
      }
      poller->detach();
      q.queues.push_back(std::move(cq));
      if (q.queues.size() == kClientQueues) q.ready.store(true, std::memory_order_release);
    }
  }
  return q.queues[q.next.fetch_add(1, std::memory_order_relaxed) % q.queues.size()].get();
}

}  // namespace pillar::rpc::internal
