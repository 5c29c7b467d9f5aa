#include "pillar/httpserver/io_internal.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace pillar::httpserver {
namespace {

namespace net = boost::asio;

// A context and the one thread that runs it.
struct Loop {
  net::io_context io{1};
  // Keeps `run` from returning while there is nothing to do.
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
};

struct Shared {
  base::Mutex mu;
  // Each with its thread running. A context shared by several threads hands what one thread polled to
  // another to run (a wake-up on the way of every request, measured at 50-100 us): one thread per context
  // keeps a connection's completions on the thread that polled them.
  std::vector<Loop*> loops ABSL_GUARDED_BY(mu);
  size_t next ABSL_GUARDED_BY(mu) = 0;
};

Shared& State() {
  // Never destroyed: the threads run for the life of the process.
  static auto* shared = new Shared;
  return *shared;
}

size_t WantedThreads() {
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  return std::clamp<size_t>(cores / 2, 2, 4);
}

void RunForever(Loop* loop) {
  net::io_context* io = &loop->io;
  base::SetThreadName("http-io");
  // Writes to a peer that went away must fail, not end the process.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  while (true) {
    try {
      io->run();
      return;
    } catch (...) {
      // A completion handler that failed to allocate: that operation is lost, the thread keeps serving
      // the others.
    }
  }
}

// Starts the loops that are missing; false when there is none.
bool StartLoopsLocked(Shared& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) {
  for (size_t want = WantedThreads(); s.loops.size() < want;) {
    Loop* loop = nullptr;
    try {
      loop = new Loop();
      std::thread(RunForever, loop).detach();
    } catch (const std::exception&) {
      // Never run: nothing else has it.
      delete loop;
      break;
    }
    s.loops.push_back(loop);
  }
  return !s.loops.empty();
}

}  // namespace

base::Result<net::io_context*> IoContext() {
  Shared& s = State();
  base::MutexLock lock(&s.mu);
  if (!StartLoopsLocked(s)) return base::Fail("http: cannot start an I/O thread");
  return &s.loops.front()->io;
}

net::io_context& NextIoContext(net::io_context& fallback) {
  Shared& s = State();
  base::MutexLock lock(&s.mu);
  if (s.loops.empty()) return fallback;
  return s.loops[s.next++ % s.loops.size()]->io;
}

size_t IoThreadCount() {
  Shared& s = State();
  base::MutexLock lock(&s.mu);
  return s.loops.size();
}

}  // namespace pillar::httpserver
