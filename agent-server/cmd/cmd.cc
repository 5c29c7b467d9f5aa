/*
 * Takes a server process from its command line to its exit status. `Run` blocks the interrupt
 * signals, starts a watcher thread on a cancellable context, lets the factory build the
 * application and turns the result into 0 or 1. A signal reaches the application only as the end
 * of that context: the watcher reads it from a descriptor and calls the cancel function. The
 * signals must be blocked before the watcher starts, or they would take their default action
 * instead of waiting on the descriptor.
 */
#include "agent-server/cmd/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent-server/internal/tool/mathz/mathz.h"
#include "base/scoped_fd.h"
#include "base/thread_name.h"

namespace agent_server::cmd {

namespace {

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// A cancellation or a deadline anywhere in the chain; text alone never counts.
bool IsCancellation(const base::Error& err) {
  return base::Is(err, base::kCanceled) || base::Is(err, base::kDeadlineExceeded);
}

base::Result<void> RunWithContext(const base::Context& ctx, const std::vector<std::string>& args,
                                  const RunnableFactory& factory, std::ostream& err) {
  const std::string program = args.empty() ? std::string() : args[0];
  const std::string name = std::filesystem::path(program).filename().string();
  FlagSet flags(name, err);
  bool version = false;
  // Declared before the factory parses, or --version would be refused as unknown. It is looked at
  // only after the factory succeeds, so a bad option beside --version still ends in an error.
  flags.BoolVar(&version, "version", false, "Print version and exit");
  std::span<const std::string> rest;
  // Taking `subspan(1)` of an empty span is undefined, so without arguments `rest` stays empty.
  if (args.size() > 1) rest = std::span<const std::string>(args).subspan(1);
  auto app = factory(flags, program, rest);
  if (!app) return base::Fail(std::move(app).error());
  if (version) {
    err << fmt::format("{} version: {}, commit: {}, built: {}\n", name, Version(), Commit(), BuildTime());
    err.flush();
    return base::Ok();
  }
  return (*app)->Run(ctx);
}

}  // namespace

// Members are destroyed last to first, so the thread and the registration go before the
// descriptors they use.
struct InterruptWatcher::Impl {
  base::ScopedFd signal_fd;
  base::ScopedFd wake_fd;
  base::DoneRegistration on_done;
  std::jthread thread;
};

InterruptWatcher::InterruptWatcher(const base::Context& ctx, base::CancelFunc cancel)
    : impl_(std::make_unique<Impl>()) {
  sigset_t set = InterruptSignals();
  impl_->signal_fd = base::ScopedFd(signalfd(-1, &set, SFD_CLOEXEC));
  impl_->wake_fd = base::ScopedFd(eventfd(0, EFD_CLOEXEC));
  int wake = impl_->wake_fd.Get();
  impl_->on_done = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  });
  impl_->thread = std::jthread([sig = impl_->signal_fd.Get(), wake, cancel = std::move(cancel)] {
    base::SetThreadName("signal-watcher");
    pollfd fds[2] = {{.fd = sig, .events = POLLIN, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}};
    for (;;) {
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      // A signal counts even when both descriptors are ready; a wake-up alone ends the thread
      // without calling `cancel`.
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        (void)!read(sig, &info, sizeof info);
        cancel();
      }
      return;
    }
  });
}

InterruptWatcher::~InterruptWatcher() {
  impl_->on_done.Stop();
  // Wakes a thread still waiting in `poll`, which has no timeout; assigning an empty jthread below
  // then joins it.
  uint64_t one = 1;
  (void)!write(impl_->wake_fd.Get(), &one, sizeof one);
  impl_->thread = std::jthread();
}

std::unique_ptr<InterruptWatcher> CancelOnInterrupt(const base::Context& ctx, base::CancelFunc cancel) {
  return std::make_unique<InterruptWatcher>(ctx, std::move(cancel));
}

void BlockInterrupts() {
  sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int Run(std::vector<std::string> args, const RunnableFactory& factory, std::ostream& err) {
  BlockInterrupts();
  // The process-wide source is seeded with the start time in nanoseconds when first used: use it now.
  (void)tool::mathz::Int63();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Outlives the block below, so that the watcher's thread is joined before the result is
  // reported.
  base::Result<void> result;
  {
    auto watcher = CancelOnInterrupt(ctx, cancel);
    result = RunWithContext(ctx, args, factory, err);
    cancel();
  }
  if (result) return 0;
  const base::Error& e = result.error();
  if (IsCancellation(e) || base::Is(e, kErrHelp)) return 0;
  err << fmt::format("Program aborted: {}\n", e.Text());
  err.flush();
  return 1;
}

base::Result<void> RunStages(const base::Context& ctx, const std::vector<StageFunc>& stages) {
  std::unique_ptr<tool::stager::Stager> stager = tool::stager::New();
  for (const StageFunc& fill : stages) fill(stager->NextStage());
  return stager->Run(ctx);
}

}  // namespace agent_server::cmd
