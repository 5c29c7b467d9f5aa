#pragma once

#include <memory>
#include <string_view>

#include "agent-server/internal/module/modserver/modserver.h"
#include "agent-server/internal/module/usage_metrics/usage_tracker.h"
#include "agent-server/internal/tavrin/pool_interface.h"
#include "agent-server/internal/varnel/client.h"
#include "pillar/metrics/metrics.h"
#include "pillar/rpc/server.h"
#include "pkg/ostrelcfg/ostrelcfg.pb.h"
#include "tests/support/recording_tracker.h"

namespace testsupport {

// Everything a module is built from, for tests that build one module: a configuration to edit before
// `ConfigFor`, a server API whose reports land in `tracker` (its web application client points at
// `varnel_url`, with the secret "0123456789abcdef0123456789abcdef" and the server's User-Agent
// "varnel-ostrel/v17.1.0/5e1f0a2"), a metrics registry, usage counters, two unstarted gRPC servers and a
// repository pool (`pool`: set it before `ConfigFor`; by default one that fails every dial). Owns all of it;
// must outlive the modules built from it.
class ModuleDeps {
 public:
  explicit ModuleDeps(std::string varnel_url = "http://127.0.0.1:1");
  ~ModuleDeps();

  agent_server::module::modserver::Config ConfigFor(std::string_view module_name, pillar::log::Logger log);
  // The same, with the agent-facing and API servers of the test's own (serving, with their middleware).
  agent_server::module::modserver::Config ConfigFor(std::string_view module_name, pillar::log::Logger log,
                                                    pillar::rpc::Server& agent_server, pillar::rpc::Server& api_server);

  ::varnel::agent::ostrelcfg::ConfigurationFile configuration;
  RecordingTracker tracker;
  pillar::metrics::Registry registry;
  agent_server::module::usage_metrics::UsageTracker usage;
  agent_server::tavrin::PoolInterface* pool = &empty_pool_;

 private:
  class EmptyPool : public agent_server::tavrin::PoolInterface {
   public:
    base::Result<std::unique_ptr<agent_server::tavrin::PathFetcherInterface>> PathFetcher(
        const base::Context&, const agent_server::api::TavrinInfo&) override {
      return base::Fail("no storage service in this test");
    }
    base::Result<std::unique_ptr<agent_server::tavrin::PollerInterface>> Poller(
        const base::Context&, const agent_server::api::TavrinInfo&) override {
      return base::Fail("no storage service in this test");
    }
  };

  std::unique_ptr<agent_server::varnel::Client> client_;
  std::unique_ptr<agent_server::module::modserver::API> api_;
  std::unique_ptr<pillar::rpc::Server> agent_server_;
  std::unique_ptr<pillar::rpc::Server> api_server_;
  EmptyPool empty_pool_;
};

}  // namespace testsupport
