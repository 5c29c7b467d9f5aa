/*
 * Builds a modserver Config for tests out of parts that one ModuleDeps object holds. The
 * constructor creates the client, the API on top of it and two RPC servers; ConfigFor then gathers
 * these with the public members as they stand at the call. The short ConfigFor passes the object's
 * own servers to the long one, which does the work.
 */
#include "tests/support/module_deps.h"

#include "agent-server/internal/module/modserver/server_api.h"
#include "agent-server/internal/tool/logz/logz.h"
#include "pillar/rpc/channel.h"

namespace testsupport {

// The API is built from `tracker` and `*client_`, so the header must keep both declared before
// `api_`. `varnel_url` must parse, since the result is dereferenced at once.
ModuleDeps::ModuleDeps(std::string varnel_url)
    : client_(std::make_unique<agent_server::varnel::Client>(
          *base::Url::Parse(varnel_url), "0123456789abcdef0123456789abcdef",
          std::vector<agent_server::varnel::ClientOption>{
              agent_server::varnel::WithUserAgent("varnel-ostrel/v17.1.0/5e1f0a2")})),
      api_(agent_server::module::modserver::NewAPI(*client_, tracker, std::chrono::seconds(300),
                                                   std::chrono::seconds(60))),
      agent_server_(std::make_unique<pillar::rpc::Server>(pillar::rpc::ServerOptions{})),
      api_server_(std::make_unique<pillar::rpc::Server>(pillar::rpc::ServerOptions{})) {}

ModuleDeps::~ModuleDeps() = default;

agent_server::module::modserver::Config ModuleDeps::ConfigFor(std::string_view module_name, pillar::log::Logger log) {
  return ConfigFor(module_name, std::move(log), *agent_server_, *api_server_);
}

agent_server::module::modserver::Config ModuleDeps::ConfigFor(std::string_view module_name, pillar::log::Logger log,
                                                              pillar::rpc::Server& agent_server,
                                                              pillar::rpc::Server& api_server) {
  // `AgentConn` leads to the object's own `agent_server_`, whichever servers the caller passed.
  // The version and commit repeat those in the constructor's User-Agent, so change them together.
  return agent_server::module::modserver::Config{
      .Log = log.With({agent_server::tool::logz::ModuleName(std::string(module_name))}),
      .Api = *api_,
      .Config = configuration,
      .VarnelClient = *client_,
      .Registerer = registry,
      .UsageTracker = usage,
      .AgentServer = agent_server,
      .ApiServer = api_server,
      .RegisterAgentApi = [](const google::protobuf::ServiceDescriptor*) {},
      .AgentConn = pillar::rpc::InProcessConn(*agent_server_, {}),
      .Tavrin = *pool,
      .OstrelName = "varnel-ostrel",
      .Version = "v17.1.0",
      .CommitId = "5e1f0a2",
  };
}

}  // namespace testsupport
