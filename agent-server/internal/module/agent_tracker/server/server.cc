/*
 * Answers the API server's unary call for live agent connections by asking a `Querier`, by project
 * or by agent. The factory builds the module and registers a handler that holds it by plain
 * pointer, so the module must stay alive while the server can still call it. Requests share no
 * mutable state here: each one gathers its records in its own collector.
 */
#include "agent-server/internal/module/agent_tracker/server/server.h"

#include <utility>

#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "internal/module/agent_tracker/rpc/rpc.pb.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/status.h"

namespace agent_server::module::agent_tracker::server {
namespace {

using ::varnel::agent::agent_tracker::rpc::GetConnectedAgentsRequest;
using ::varnel::agent::agent_tracker::rpc::GetConnectedAgentsResponse;

class Module final : public modserver::Module {
 public:
  Module(modserver::API& api, Querier& agent_querier) : api_(api), agent_querier_(agent_querier) {}

  std::string_view Name() const override { return kModuleName; }
  base::Result<void> Run(const base::Context&) override { return base::Ok(); }

  // Requests have passed validation: one of the two IDs is set.
  base::Result<void> GetConnectedAgents(const base::Context& ctx, const GetConnectedAgentsRequest& req,
                                        GetConnectedAgentsResponse& resp) {
    const pillar::log::Logger& log = tool::grpctool::LoggerFromContext(ctx);
    ConnectedAgentInfoCollector collector;
    base::Result<void> r = base::Ok();
    std::string_view failure;
    switch (req.request_case()) {
      case GetConnectedAgentsRequest::kProjectId:
        r = agent_querier_.GetConnectionsByProjectId(ctx, req.project_id(), collector.Collect());
        failure = "GetConnectionsByProjectId() failed";
        break;
      case GetConnectedAgentsRequest::kAgentId:
        r = agent_querier_.GetConnectionsByAgentId(ctx, req.agent_id(), collector.Collect());
        failure = "GetConnectionsByAgentId() failed";
        break;
      // Reached only if neither ID is set, which validation normally refuses earlier; the check
      // keeps such a request from getting an empty success.
      default:
        return base::Fail(pillar::rpc::NewStatusError(base::StatusCode::kInvalidArgument,
                                                      "Unexpected field type: request not set"));
    }
    // The caller receives just the fixed text and a status of unavailable; the underlying error
    // goes to `HandleProcessingError`. Records collected before the failure are dropped, so no
    // partial answer is sent.
    if (!r) {
      api_.HandleProcessingError(ctx, log, failure, r.error());
      return base::Fail(pillar::rpc::NewStatusError(base::StatusCode::kUnavailable, std::string(failure)));
    }
    for (auto& info : collector.Records()) *resp.add_agents() = std::move(info);
    return base::Ok();
  }

 private:
  modserver::API& api_;
  Querier& agent_querier_;
};

}  // namespace

base::Result<std::unique_ptr<modserver::Module>> Factory::New(const modserver::Config& config) {
  // Static because the module keeps a reference to it after `New` returns.
  static NopTracker nop;
  auto m = std::make_unique<Module>(config.Api, AgentQuerier != nullptr ? *AgentQuerier : nop);
  config.ApiServer.HandleUnary<GetConnectedAgentsRequest, GetConnectedAgentsResponse>(
      kGetConnectedAgentsMethod,
      [m = m.get()](const base::Context& ctx, const GetConnectedAgentsRequest& req, GetConnectedAgentsResponse& resp) {
        return m->GetConnectedAgents(ctx, req, resp);
      });
  return std::unique_ptr<modserver::Module>(std::move(m));
}

}  // namespace agent_server::module::agent_tracker::server
