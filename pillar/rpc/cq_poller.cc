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

#include "base/thread_name.h"

namespace pillar::rpc::internal {

void PollQueue(grpc::CompletionQueue* cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) static_cast<CqTag*>(tag)->Proceed(ok);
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
  std::vector<std::unique_ptr<grpc::CompletionQueue>> queues;
  std::optional<base::Error> error;
  std::atomic<size_t> next = 0;
};

ClientQueues& TheClientQueues() {
  // Never destroyed: calls may complete on them until the process ends.
  static ClientQueues& queues = *[] {
    auto* q = new ClientQueues();
    for (size_t i = 0; i < kClientQueues; ++i) {
      auto cq = std::make_unique<grpc::CompletionQueue>();
      auto poller = StartPollerThread(cq.get());
      if (!poller) {
        q->error = poller.error();
        break;
      }
      poller->detach();
      q->queues.push_back(std::move(cq));
    }
    return q;
  }();
  return queues;
}

}  // namespace

base::Result<grpc::CompletionQueue*> ClientQueue() {
  ClientQueues& q = TheClientQueues();
  if (q.queues.empty()) return std::unexpected(*q.error);
  return q.queues[q.next.fetch_add(1, std::memory_order_relaxed) % q.queues.size()].get();
}

}  // namespace pillar::rpc::internal
