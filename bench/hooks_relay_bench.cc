// The time the hook relay adds to one hook run: the built `tavrin-hooks` relaying a pre-receive hook to a
// fake storage service on a unix socket, beside a hook that is a shell `cat`. Both start through the same
// shell, so the difference is what the relay costs.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "repository-tools/internal/git/hooks_payload.h"
#include "tests/hooks/fake_hook_service.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr char kInput[] = "0000000000000000000000000000000000000000 1111111111111111111111111111111111111111 refs/heads/main\n";

void RunHook(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "w");
    if (p == nullptr) {
      state.SkipWithError("popen failed");
      return;
    }
    std::fputs(kInput, p);
    if (::pclose(p) != 0) {
      state.SkipWithError("hook failed");
      return;
    }
  }
}

void BM_ShellCatHook(benchmark::State& state) { RunHook(state, "cat >/dev/null"); }

// Runs the relay's pre-receive hook against the fake; `requested` is the payload's set of requested hooks.
void RunRelay(benchmark::State& state, repository_tools::git::Hook requested) {
  testsupport::TempDir dir;
  hookstest::FakeHookService service(dir.Path(), "token");
  std::string socket = dir.Join("internal.sock");
  service.Serve(socket);
  repository_tools::git::HooksPayload p;
  p.repo.set_storage_name("default");
  p.repo.set_relative_path("project.git");
  p.internal_socket = socket;
  p.internal_socket_token = "token";
  p.requested_hooks = requested;
  RunHook(state, "env " + p.Env().value() + " " + TAVRIN_HOOKS_BIN + " pre-receive >/dev/null");
}

void BM_RelayHook(benchmark::State& state) { RunRelay(state, repository_tools::git::kPreReceiveHook); }

// The program's start and end alone: a hook the payload does not request ends before any call is made.
// What BM_RelayHook takes beyond this is the call: the RPC library's start, the connection and the relay.
void BM_RelayHookNotRequested(benchmark::State& state) {
  RunRelay(state, repository_tools::git::kPostReceiveHook);
}

BENCHMARK(BM_ShellCatHook)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayHook)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayHookNotRequested)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
