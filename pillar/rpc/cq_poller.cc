#include "pillar/rpc/cq_poller_internal.h"

#include <pthread.h>
#include <signal.h>

#include <string>
#include <system_error>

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

}  // namespace pillar::rpc::internal
