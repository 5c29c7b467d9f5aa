#include <iostream>
#include <string>
#include <vector>

#include "agent-server/cmd/cmd.h"
#include "agent-server/cmd/ostrel/ostrelapp/app.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked signals.
  agent_server::cmd::BlockInterrupts();
  std::vector<std::string> args(argv, argv + argc);
  return agent_server::cmd::Run(std::move(args), agent_server::cmd::ostrel::ostrelapp::NewFromFlags, std::cerr);
}
