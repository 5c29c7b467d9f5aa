#pragma once

#include <memory>
#include <string_view>

#include "agent-server/internal/module/modserver/modserver.h"
#include "base/error.h"
#include "pkg/ostrelcfg/ostrelcfg.pb.h"

// The HTTP endpoint through which CI jobs reach the Kubernetes API of a cluster by way of its agent: a job
// names the agent and shows its job token, the web application says which agents the job may use, and the
// request travels to the agent over the internal connection, its answer streaming back.
namespace agent_server::module::kubernetes_api::server {

inline constexpr std::string_view kModuleName = "kubernetes_api";
inline constexpr char kMakeRequestMethod[] = "/varnel.agent.kubernetes_api.rpc.KubernetesApi/MakeRequest";
inline constexpr std::string_view kKubernetesApiService = "varnel.agent.kubernetes_api.rpc.KubernetesApi";
// The routing key that names the agent a call on the internal connection goes to.
inline constexpr std::string_view kRoutingAgentIdMetadataKey = "ostrel-hop-routing-agent-id";
inline constexpr std::string_view kRequestCountName = "k8s_api_proxy_request_count";
inline constexpr std::string_view kDefaultListenAddress = "0.0.0.0:8154";

// Creates a missing agent section; when it holds a kubernetes_api section, creates its missing listen
// section and sets its address to "0.0.0.0:8154" when empty.
void ApplyDefaults(::varnel::agent::ostrelcfg::ConfigurationFile& config);

// Makes the module. Without the kubernetes_api section the module does nothing: it listens nowhere,
// registers no usage counter and announces no agent service.
class Factory final : public modserver::Factory {
 public:
  std::string_view Name() const override { return kModuleName; }
  base::Result<std::unique_ptr<modserver::Module>> New(const modserver::Config& config) override;
};

}  // namespace agent_server::module::kubernetes_api::server
