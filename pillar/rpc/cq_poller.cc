#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "pillar/rpc/cq_poller_internal.h"

namespace pillar::rpc::internal {

namespace {

thread_local grpc::CompletionQueue* current_queue = nullptr;
// Whether `current_queue` is one of the process's client queues.
thread_local bool polls_client_queue = false;

std::thread StartThread(grpc::CompletionQueue* cq, bool client) {
  // The new thread takes the mask of the thread that starts it: block everything around the start.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread thread([cq, client] {
    polls_client_queue = client;
    PollQueue(cq);
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

class ClientQueues {
 public:
  ClientQueues() {
    // A few: each is one thread, and one thread keeps up with many streams as long as nothing blocks on it.
    const int n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 8);
    for (int i = 0; i < n; ++i) {
      auto& cq = queues_.emplace_back(std::make_unique<grpc::CompletionQueue>());
      StartThread(cq.get(), /*client=*/true).detach();
    }
  }

  grpc::CompletionQueue* Next() {
    return queues_[next_.fetch_add(1, std::memory_order_relaxed) % queues_.size()].get();
  }

 private:
  std::vector<std::unique_ptr<grpc::CompletionQueue>> queues_;
  std::atomic<size_t> next_{0};
};

ClientQueues& Queues() {
  // Never destroyed: their threads poll until the process ends.
  static ClientQueues& queues = *new ClientQueues();
  return queues;
}

}  // namespace

void PollQueue(grpc::CompletionQueue* cq) {
  auto* const outer = std::exchange(current_queue, cq);
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) static_cast<CqTag*>(tag)->Proceed(ok);
  current_queue = outer;
}

grpc::CompletionQueue* CurrentQueue() { return current_queue; }

grpc::CompletionQueue* ClientQueue() {
  if (polls_client_queue && current_queue != nullptr) return current_queue;
  return Queues().Next();
}

std::thread StartPollerThread(grpc::CompletionQueue* cq) { return StartThread(cq, /*client=*/false); }

}  // namespace pillar::rpc::internal
