#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/server.h"

namespace hookstest {

// The storage service's hook calls as a fake answers them over real repositories under `storage_root`
// (storage "default"):
//   - PreReceiveHook refuses a push that updates a reference whose name contains "refused" (standard error
//     "GL-HOOK-ERR: ...", exit status 1) and otherwise answers "pre-receive ok" on standard output;
//   - UpdateHook, ReferenceTransactionHook and PostReceiveHook record what they got and answer with
//     exit status 0 (post-receive with a message on standard output);
//   - PackObjectsHook runs `git pack-objects` with the given arguments in the repository, fed with the
//     standard input it received, and streams the pack back.
// Every call must carry the v2 token of `token` (when not empty); every call is recorded. Thread-safe.
class FakeHookService {
 public:
  struct Call {
    std::string method;
    pillar::rpc::Metadata metadata;
    std::vector<std::string> environment;
    std::vector<std::string> push_options;
    std::vector<std::string> args;
    std::string stdin_data;
    std::string state;
  };

  FakeHookService(std::string storage_root, std::string token);
  ~FakeHookService();

  // Serves on the unix socket at `path` until the fake is destroyed.
  void Serve(const std::string& path);
  std::vector<Call> Calls() const;

 private:
  void Register();
  void Record(Call call);
  base::Result<void> CheckToken(const pillar::rpc::ServerStream& stream) const;
  std::string RepoPath(const std::string& relative) const;

  const std::string storage_root_;
  const std::string token_;
  mutable base::Mutex mu_;
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<pillar::rpc::Server> server_;
  std::jthread serving_;
};

}  // namespace hookstest
