#include "pillar/httpserver/io_internal.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace pillar::httpserver {
namespace {

namespace net = boost::asio;

struct Shared {
  base::Mutex mu;
  net::io_context* io ABSL_GUARDED_BY(mu) = nullptr;
  // Keeps `run` from returning while there is nothing to do.
  net::executor_work_guard<net::io_context::executor_type>* work ABSL_GUARDED_BY(mu) = nullptr;
  size_t threads ABSL_GUARDED_BY(mu) = 0;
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

void RunForever(net::io_context* io) {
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

}  // namespace

base::Result<net::io_context*> IoContext() {
  Shared& s = State();
  base::MutexLock lock(&s.mu);
  if (s.io == nullptr) {
    s.io = new net::io_context(static_cast<int>(WantedThreads()));
    s.work = new net::executor_work_guard<net::io_context::executor_type>(s.io->get_executor());
  }
  for (size_t want = WantedThreads(); s.threads < want; ++s.threads) {
    try {
      std::thread(RunForever, s.io).detach();
    } catch (const std::system_error&) {
      break;
    }
  }
  if (s.threads == 0) return base::Fail("http: cannot start an I/O thread");
  return s.io;
}

size_t IoThreadCount() {
  Shared& s = State();
  base::MutexLock lock(&s.mu);
  return s.threads;
}

}  // namespace pillar::httpserver
