/*
 * Adapts the profiling agent to the server's module interface. The factory picks the agent and
 * binds it to the configuration, service name and version; running the module then either does
 * nothing or hands these to the agent as settings, and the agent's result becomes the module's.
 */
#include "agent-server/internal/module/google_profiler/google_profiler.h"

namespace agent_server::module::google_profiler {
namespace {

class Module final : public modserver::Module {
 public:
  Module(const ::varnel::agent::ostrelcfg::GoogleProfilerCF& cfg, std::string service, std::string version,
         ProfilerAgent& agent, pillar::log::Logger log)
      : cfg_(cfg), service_(std::move(service)), version_(std::move(version)), agent_(agent), log_(std::move(log)) {}

  std::string_view Name() const override { return kModuleName; }

  // Returns at once: the agent runs on its own, and the module's context ending does not stop it.
  base::Result<void> Run(const base::Context&) override {
    // Disabled counts as success, and the agent is never touched.
    if (!cfg_.enabled()) return base::Ok();
    return agent_.Start(AgentSettings{
        .Service = service_,
        .ServiceVersion = version_,
        .MutexProfiling = true,
        .ProjectId = cfg_.project_id(),
        .CredentialsFile = cfg_.credentials_file(),
        .Log = log_,
    });
  }

 private:
  // A reference, not a copy: the configuration section must outlive the module, as must the agent.
  const ::varnel::agent::ostrelcfg::GoogleProfilerCF& cfg_;
  const std::string service_;
  const std::string version_;
  ProfilerAgent& agent_;
  const pillar::log::Logger log_;
};

}  // namespace

void ApplyDefaults(::varnel::agent::ostrelcfg::ConfigurationFile& config) {
  config.mutable_observability()->mutable_google_profiler();
}

base::Result<std::unique_ptr<modserver::Module>> Factory::New(const modserver::Config& config) {
  ProfilerAgent& agent = Agent != nullptr ? *Agent : pillar::profiler::ProcessAgent();
  // If the section is absent, protobuf's const accessors yield a default instance with `enabled`
  // false, so the module stays idle.
  return std::make_unique<Module>(config.Config.observability().google_profiler(), config.OstrelName, config.Version,
                                  agent, config.Log);
}

}  // namespace agent_server::module::google_profiler
