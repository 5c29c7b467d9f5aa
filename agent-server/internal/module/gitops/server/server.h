#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent-server/internal/module/modserver/modserver.h"
#include "pkg/ostrelcfg/ostrelcfg.pb.h"

// The module that streams agents the manifest files of their GitOps projects, one snapshot per new commit.
namespace agent_server::module::gitops {

inline constexpr std::string_view kModuleName = "gitops";
inline constexpr std::string_view kGetObjectsToSynchronizeMethod =
    "/varnel.agent.gitops.rpc.Gitops/GetObjectsToSynchronize";
inline constexpr std::string_view kProjectInfoApiPath = "/api/v4/internal/kubernetes/project_info";

// Fills in agent.gitops: poll_period 20s, project_info_cache_ttl 300s and project_info_cache_error_ttl 60s
// when absent; max_manifest_file_size 5 MiB, max_total_manifest_file_size 20 MiB, max_number_of_paths 100
// and max_number_of_files 1000 when 0.
void ApplyDefaults(::varnel::agent::ostrelcfg::ConfigurationFile& config);

// The directory to list for a glob (its part before the first pattern character, up to the last "/"; "."
// when there is none) and whether to list it recursively (when the rest holds "[", "/" or "**").
std::pair<std::string, bool> GlobToTavrin(std::string_view glob);

// Whether the error is one the user can fix: a limit of the snapshot, a bad glob, a file selected twice,
// and a file that is missing, too big or not a file.
bool IsUserError(const base::Error& err);

class Factory final : public modserver::Factory {
 public:
  std::string_view Name() const override { return kModuleName; }
  base::Result<std::unique_ptr<modserver::Module>> New(const modserver::Config& config) override;
};

}  // namespace agent_server::module::gitops
