#include <sys/resource.h>

#include <iostream>
#include <string>
#include <vector>

#include "agent-server/cmd/cmd.h"
#include "agent-server/cmd/ostrel/ostrelapp/app.h"
#include "pillar/monitoring/address_space.h"

namespace {

// Every agent holds a connection or more, and the system's default soft limit (often 1024) would cap the
// server far below what its memory allows: the soft limit goes up to the hard one.
void RaiseDescriptorLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  // Failing leaves the limit as it was, which the server still runs with.
  (void)setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  // Before the servers, so that their calls are refused while the process still has memory to refuse them.
  pillar::monitoring::WatchAddressSpace();
  // Before any thread exists, so that every thread inherits the blocked signals.
  agent_server::cmd::BlockInterrupts();
  std::vector<std::string> args(argv, argv + argc);
  return agent_server::cmd::Run(std::move(args), agent_server::cmd::ostrel::ostrelapp::NewFromFlags, std::cerr);
}
