/*
 * Accepts agents' tunnel streams and passes each to the tunnel handler once the agent is known.
 * `New` registers the method, so the work happens in the server's callbacks, while `Run` returns
 * at once. `Connect` looks the agent up by its token under an age limit and then gives the stream
 * away.
 */
#include "agent-server/internal/module/reverse_tunnel/server/server.h"

#include <utility>

#include "agent-server/internal/api/agent_md.h"
#include "agent-server/internal/tool/mathz/mathz.h"
#include "agent-server/internal/tool/validator/validator.h"
#include "pillar/rpc/server.h"

namespace agent_server::module::reverse_tunnel::server {

namespace {

class Module final : public modserver::Module {
 public:
  Module(modserver::API& api, std::chrono::nanoseconds max_connection_age, tunnel::TunnelHandler& tunnel_handler)
      : api_(api), max_connection_age_(max_connection_age), tunnel_handler_(tunnel_handler) {}

  std::string_view Name() const override { return kModuleName; }
  base::Result<void> Run(const base::Context&) override { return base::Ok(); }

  // Runs on a worker only while the agent is looked up; the tunnel then waits without a thread.
  void Connect(pillar::rpc::ServerStream stream) {
    const base::Context& ctx = stream.Context();
    const api::AgentToken& token = api::AgentTokenFromContext(ctx);
    // Bounds only how long the tunnel waits idle; it ends with the stream at the latest.
    auto [limited, cancel] =
        base::WithTimeout(ctx, tool::mathz::Default().DurationWithJitter(max_connection_age_, 5));
    // The lookup already counts against the limit, which is drawn for each stream: 1800 s with 5
    // per cent gives 1710 to 1890 s.
    auto info = api_.GetAgentInfo(limited, token);
    if (!info) {
      // Nothing waits on the limit on this path, so its timer is released now.
      cancel();
      stream.Finish(base::Result<void>(base::Fail(info.error())));
      return;
    }
    // From here the handler owns the stream and has to finish it.
    tunnel_handler_.HandleTunnel(limited, *info, std::move(stream));
  }

 private:
  modserver::API& api_;
  const std::chrono::nanoseconds max_connection_age_;
  tunnel::TunnelHandler& tunnel_handler_;
};

}  // namespace

base::Result<std::unique_ptr<modserver::Module>> Factory::New(const modserver::Config& config) {
  // Keeps the concrete type, because `Connect` is not part of `modserver::Module`.
  auto m = std::make_unique<Module>(config.Api,
                                    tool::validator::DurationNanos(config.Config.agent().listen().max_connection_age()),
                                    *TunnelHandler);
  // The callback holds a plain pointer, so the module must live as long as the server can call it.
  config.AgentServer.HandleAsync(kConnectMethod, [m = m.get()](pillar::rpc::ServerStream stream) {
    m->Connect(std::move(stream));
  });
  return std::unique_ptr<modserver::Module>(std::move(m));
}

}  // namespace agent_server::module::reverse_tunnel::server
