#include "pillar/rpc/core_call_internal.h"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <thread>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace pillar::rpc::internal {

namespace {

// Completions in the order they were put off. Each is an operation's tag, in flight once, so the lists need
// no memory of their own and are bounded by the operations in flight.
struct PutOffList {
  PutOff* head = nullptr;
  PutOff* tail = nullptr;

  void Append(PutOff* p) {
    p->next = nullptr;
    if (tail == nullptr) {
      head = p;
    } else {
      tail->next = p;
    }
    tail = p;
  }
  PutOff* Take() {
    PutOff* p = head;
    if (p != nullptr) {
      head = p->next;
      if (head == nullptr) tail = nullptr;
      p->next = nullptr;
    }
    return p;
  }
};

struct ThisThread {
  bool taking = false;
  PutOffList list;
};
thread_local ThisThread this_thread;

// Takes the completions that threads which are no pollers of ours put off: the thread that started an
// operation (or cancelled a call) may hold locks of its own, and must not run someone else's callback.
struct CompletionThread {
  base::Mutex mu;
  base::CondVar changed;
  PutOffList list ABSL_GUARDED_BY(mu);
  bool idle ABSL_GUARDED_BY(mu) = false;

  void Loop() {
    SetTakingPutOff(true);
    for (;;) {
      PutOff* p;
      {
        base::MutexLock lock(&mu);
        idle = true;
        changed.Wait(lock, [&] { return list.head != nullptr; });
        idle = false;
        p = list.Take();
      }
      p->resume(p, p->ok);
      RunPutOff();
    }
  }
  void Add(PutOff* p) {
    bool wake;
    {
      base::MutexLock lock(&mu);
      list.Append(p);
      wake = idle;
    }
    if (wake) changed.Signal();
  }
};

// Put-off completions are short and never block, as a poller's are: two threads carry them, as two of a
// server's pollers would. A call's completions mostly go to one of them.
constexpr size_t kCompletionThreads = 2;

struct Inline {
  grpc_completion_queue* cq = nullptr;
  std::array<CompletionThread*, kCompletionThreads> threads{};
  size_t count = 0;
};

// A process that cannot start a thread for them (or has no memory for one) completes its in-process calls on
// the client queues and the servers' pollers instead; one thread carries them if the second could not start.
Inline MakeInline() {
  Inline in;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  for (; in.count < kCompletionThreads; ++in.count) {
    auto* thread = new (std::nothrow) CompletionThread();
    if (thread == nullptr) break;
    try {
      std::thread([thread] {
        base::SetThreadName("rpc-completions");
        thread->Loop();
      }).detach();
    } catch (const std::exception&) {
      delete thread;
      break;
    }
    in.threads[in.count] = thread;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (in.count > 0) {
    // Never shut down, so its shutdown is never told.
    static grpc_completion_queue_functor never{};
    never.functor_run = [](grpc_completion_queue_functor*, int) {};
    in.cq = grpc_completion_queue_create_for_callback(&never, nullptr);
  }
  return in;
}

// Made once, never destroyed: calls may complete until the process ends.
const Inline& TheInline() {
  static const Inline made = MakeInline();
  return made;
}

}  // namespace

void StartBatch(grpc_call* call, const grpc_op* ops, size_t n, void* tag) {
  if (grpc_call_error err = grpc_call_start_batch(call, ops, n, tag, nullptr); err != GRPC_CALL_OK) {
    std::fprintf(stderr, "grpc: start a call's operation: error %d\n", static_cast<int>(err));
    std::abort();
  }
}

void AddInitialMetadataOp(const OutMetadata* md, grpc_op* ops, size_t& n) {
  grpc_op& op = ops[n++];
  op = grpc_op{};
  op.op = GRPC_OP_SEND_INITIAL_METADATA;
  if (md != nullptr) {
    op.data.send_initial_metadata.count = md->array.size();
    op.data.send_initial_metadata.metadata = const_cast<grpc_metadata*>(md->array.data());
  }
}

void PutOffCompletion(PutOff* p, bool ok) {
  p->ok = ok;
  if (this_thread.taking) {
    this_thread.list.Append(p);
    return;
  }
  const Inline& in = TheInline();
  // By the call's tags, which lie together.
  in.threads[(reinterpret_cast<uintptr_t>(p) >> 10) % in.count]->Add(p);
}

void RunPutOff() {
  while (PutOff* p = this_thread.list.Take()) p->resume(p, p->ok);
}

bool HasPutOff() { return this_thread.list.head != nullptr; }

bool SetTakingPutOff(bool taking) {
  bool was = this_thread.taking;
  this_thread.taking = taking;
  return was;
}

grpc_completion_queue* InlineQueue() { return TheInline().cq; }

}  // namespace pillar::rpc::internal
