#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent-server/internal/module/modserver/modserver.h"
#include "base/error.h"

// Lets agents reach the web application's per-module endpoints through the agent server: an agent streams
// an HTTP request over gRPC, the server makes it with the agent's token and its own JWT, and streams the
// answer back whatever its status.
namespace agent_server::module::varnel_access::server {

inline constexpr std::string_view kModuleName = "varnel_access";
inline constexpr char kMakeRequestMethod[] = "/varnel.agent.varnel_access.rpc.VarnelAccess/MakeRequest";
// Where the per-module endpoints live; the escaped module name and the agent's path follow.
inline constexpr std::string_view kModulesApiPath = "/api/v4/internal/kubernetes/modules/";

// Whether an agent's path may be appended below its module's endpoint. The request carries the server's
// JWT, so a path must not climb out of it: it must begin with "/" and hold no "." or ".." segment, written
// plainly or percent-encoded. Fails with InvalidArgument saying why.
base::Result<void> CheckUrlPath(std::string_view url_path);

// Whether `module_name` names one segment below the per-module endpoints: not empty, not "." or "..",
// without "/". Fails with InvalidArgument saying why.
base::Result<void> CheckModuleName(std::string_view module_name);

// The path below `kModulesApiPath` that an agent's request for `module_name` at `url_path` goes to, once
// both pieces and the path they make, as resolved, stay within that module's endpoint. Fails with
// InvalidArgument saying why.
base::Result<std::string> ModuleRequestPath(std::string_view module_name, std::string_view url_path);

// Makes the module and registers its service on the agent-facing server.
class Factory final : public modserver::Factory {
 public:
  std::string_view Name() const override { return kModuleName; }
  base::Result<std::unique_ptr<modserver::Module>> New(const modserver::Config& config) override;
};

}  // namespace agent_server::module::varnel_access::server
