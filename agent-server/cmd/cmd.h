#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent-server/cmd/flags.h"
#include "agent-server/internal/tool/stager/stager.h"
#include "base/context.h"
#include "base/error.h"

// The process level of the agent server: signals, the command line, the exit status, and the staged run
// of the application's long-lived work.
namespace agent_server::cmd {

// The build's identity, fixed when the program is built: "v1.2.3", seven hexadecimal digits of the source
// revision, and "YYYYMMDD.HHMMSS".
std::string_view Version();
std::string_view Commit();
std::string_view BuildTime();

// The application as built from the command line: runs until its work ends or `ctx` ends.
class Runnable {
 public:
  virtual ~Runnable() = default;
  [[nodiscard]] virtual base::Result<void> Run(const base::Context& ctx) = 0;
};

// Builds the application: may declare its own options on `flags`, and parses `args` (the arguments after
// the program name) with it. `program` is the first command-line argument unchanged.
using RunnableFactory = std::function<base::Result<std::unique_ptr<Runnable>>(
    FlagSet& flags, const std::string& program, std::span<const std::string> args)>;

// Fills one stage of the staged run: starts that stage's tasks on it.
using StageFunc = std::function<void(tool::stager::Stage& stage)>;

// The whole process: blocks SIGINT and SIGTERM and turns the first of them into the end of the run,
// parses the command line (`args[0]` is the program), prints the version line when asked, otherwise
// builds and runs the application. The exit status: 0 after success, a help request or a cancelled run
// (no message); 1 after any other failure, with "Program aborted: <error>" on `err`.
// Call it from `main` before any thread starts, so that every thread inherits the blocked signals.
int Run(std::vector<std::string> args, const RunnableFactory& factory, std::ostream& err);

// Watches for SIGINT and SIGTERM (which the calling thread and every thread made later must have blocked)
// on a thread of its own until the first arrives, which calls `cancel`, or until `ctx` ends. Later signals
// stay pending and do nothing, so the stop the first one began runs to its end. Destroying the watcher
// waits for its thread.
class InterruptWatcher {
 public:
  InterruptWatcher(const base::Context& ctx, base::CancelFunc cancel);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
std::unique_ptr<InterruptWatcher> CancelOnInterrupt(const base::Context& ctx, base::CancelFunc cancel);

// Blocks SIGINT and SIGTERM on the calling thread (and so on every thread it starts later).
void BlockInterrupts();

// Runs the stages: each function fills one new stage, in order (their tasks start at once), then the
// stages run until `ctx` ends or a task fails, and stop from the last to the first. Returns the first
// error met while stopping, in that order.
[[nodiscard]] base::Result<void> RunStages(const base::Context& ctx, const std::vector<StageFunc>& stages);

}  // namespace agent_server::cmd
