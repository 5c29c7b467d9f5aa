#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "agent-server/internal/api/agent_md.h"
#include "agent-server/internal/module/modserver/modserver.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "pillar/log/sinks.h"
#include "tests/support/fake_varnel.h"
#include "tests/support/grpc_server.h"
#include "tests/support/module_deps.h"

namespace testsupport {

// The secret of the module dependencies' web application client.
inline constexpr char kModuleDepsVarnelSecret[] = "0123456789abcdef0123456789abcdef";

// Tests of one module served on an agent-facing server of its own, with that server's agent metadata, a
// request logger writing to `sink_` and request validation; the module looks agents up at the fake web
// application `varnel_`. Set `deps_.configuration` before `StartModule`. Link `agent_server::api`,
// `agent_server::tool::grpctool`, `testsupport_modules` and `testsupport_varnel`.
class AgentFacingModuleTest : public ::testing::Test {
 protected:
  // Builds the module with `factory` and starts the agent-facing server.
  void StartModule(agent_server::module::modserver::Factory& factory) {
    pillar::rpc::ServerOptions options;
    options.middleware = {
        agent_server::api::StreamServerAgentMDInterceptor(),
        agent_server::tool::grpctool::StreamServerLoggerInterceptor(pillar::log::NewTestLogger(sink_)),
        agent_server::tool::grpctool::StreamServerValidatingInterceptor(),
    };
    agent_server_ = std::make_unique<GrpcTestServer>(std::move(options));
    auto m = factory.New(
        deps_.ConfigFor(factory.Name(), pillar::log::Logger::Nop(), agent_server_->server(), api_server_.server()));
    EXPECT_TRUE(m) << m.error().Text();
    if (!m) return;
    module_ = std::move(*m);
    agent_server_->Start();
  }

  FakeVarnel varnel_{kModuleDepsVarnelSecret};
  std::shared_ptr<pillar::log::TestSink> sink_ = std::make_shared<pillar::log::TestSink>();
  ModuleDeps deps_{varnel_.Url()};
  GrpcTestServer api_server_;
  // Before the server: the server stops (and its calls end) before the module whose handlers they run goes,
  // as in `ostrel`; a call still receiving would otherwise reach a module that is gone.
  std::unique_ptr<agent_server::module::modserver::Module> module_;
  std::unique_ptr<GrpcTestServer> agent_server_;
};

}  // namespace testsupport
