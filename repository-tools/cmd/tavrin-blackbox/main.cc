/*
 * Runs the blackbox prober as a long-lived process: it reads one configuration file, sets up
 * logging and gauges from it, then stays in `Run`. A detached thread waits for termination signals
 * and ends the process with success, while a return from `Run` counts as a failure.
 */
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/thread_name.h"
#include "pillar/log/field.h"
#include "pillar/log/standard_logger.h"
#include "repository-tools/internal/blackbox/blackbox.h"
#include "repository-tools/internal/blackbox/config.h"
#include "repository-tools/internal/flag/flag.h"
#include "repository-tools/internal/log/configure.h"
#include "repository-tools/internal/log/loggers.h"
#include "repository-tools/internal/version/version.h"

namespace {

namespace blackbox = repository_tools::blackbox;

[[noreturn]] void Fatal(const base::Error& err) {
  pillar::log::Fatal(pillar::log::StandardLogger().Get(), "", {pillar::log::Field::Err(err)});
}

// The prober runs until it is told to stop; stopping loses nothing, so SIGINT and SIGTERM end it at once
// with success.
void ExitOnInterrupt() {
  // The signals are blocked before the thread starts, since `sigwait` needs them blocked and
  // threads created later inherit the mask; otherwise the default action could kill the process
  // with a signal status.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    base::SetThreadName("signal-watcher");
    int sig = 0;
    sigwait(&set, &sig);
    // `_Exit` runs no destructors and flushes no stdio buffers, so pending output is written out
    // first.
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  repository_tools::log::UseStandardOutput();
  const std::string program = argc > 0 ? argv[0] : "tavrin-blackbox";
  const std::string version_line = "Tavrin, version " + repository_tools::version::Version() + "\n";

  repository_tools::flag::FlagSet flags(program, repository_tools::flag::ErrorHandling::kExitOnError);
  bool* print_version = flags.Bool("version", false, "Print version and exit");
  flags.SetUsage([&] {
    std::cout << version_line << "Usage: " << program << " [OPTIONS] configfile\n" << std::flush;
    flags.PrintDefaults();
  });
  (void)flags.Parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));

  // Handled before the argument check, so the version can be printed without naming a
  // configuration file.
  if (*print_version) {
    std::cout << version_line << std::flush;
    return 0;
  }
  if (flags.NArg() != 1 || flags.Arg(0).empty()) {
    flags.Usage();
    return 1;
  }

  ExitOnInterrupt();
  base::Result<std::string> raw = base::ReadFile(flags.Arg(0));
  if (!raw) Fatal(raw.error());
  base::Result<blackbox::Config> config = blackbox::ParseConfig(*raw);
  if (!config) Fatal(config.error());
  repository_tools::log::Configure(repository_tools::log::Loggers(), config->Logging.format, config->Logging.level);
  blackbox::RegisterGauges();
  base::Result<void> run = blackbox::Run(*config);
  // Reached even when `Run` returns without an error, because a prober that has stopped serving
  // has failed; that case gets a text of its own.
  Fatal(run ? base::Error("metrics listener stopped") : run.error());
}
