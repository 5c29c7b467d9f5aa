/*
 * Turns the bearer token of an incoming call into a context value that handlers can read. The
 * middleware passes one function to the context-augmenting interceptors; it parses the
 * authorization value, wraps the token and returns a derived context or an Unauthenticated error.
 * Readers find the value by a file-local key, so the middleware must run before a handler that
 * calls `AgentTokenFromContext`.
 */
#include "agent-server/internal/api/agent_md.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/status.h"

namespace agent_server::api {

namespace {

const base::ContextKey<AgentMD> kAgentMDKey("api.agent_md");

base::Error Unauthenticated(std::string message) {
  return pillar::rpc::NewStatusError(base::StatusCode::kUnauthenticated, std::move(message));
}

}  // namespace

base::Context InjectAgentMD(const base::Context& ctx, AgentMD md) { return base::WithValue(ctx, kAgentMDKey, std::move(md)); }

const AgentMD* AgentMDFromContext(const base::Context& ctx) { return ctx.Value(kAgentMDKey); }

const AgentToken& AgentTokenFromContext(const base::Context& ctx) {
  const AgentMD* md = AgentMDFromContext(ctx);
  if (md == nullptr) {
    std::fputs("*api.AgentMD not attached to context. Make sure you are using interceptors\n", stderr);
    std::abort();
  }
  // The reference points into the metadata the context holds, so it must not outlive that value.
  return md->token;
}

base::Result<std::string> BearerTokenFromContext(const base::Context& ctx) {
  const pillar::rpc::Metadata* md = pillar::rpc::IncomingMetadata(ctx);
  // The order of the tests matters: `front()` may only be called once the list is known to hold a
  // value.
  if (md == nullptr || md->Get("authorization").empty() || md->Get("authorization").front().empty()) {
    return std::unexpected(Unauthenticated("Request unauthenticated with bearer"));
  }
  const std::string& value = md->Get("authorization").front();
  auto blank = value.find(' ');
  if (blank == std::string::npos) return std::unexpected(Unauthenticated("Bad authorization string"));
  std::string_view scheme(value.data(), blank);
  // The size goes first: `scheme` has no terminator, so a shorter scheme would let the comparison
  // run on into the blank and the token.
  if (scheme.size() != 6 || strncasecmp(scheme.data(), "bearer", 6) != 0) {
    return std::unexpected(Unauthenticated("Request unauthenticated with bearer"));
  }
  // For "Bearer " the blank is at 6 and the size is 7, so `substr(7)` starts exactly at the end
  // and gives an empty token.
  return value.substr(blank + 1);
}

base::Result<AgentMD> AgentMDFromRawContext(const base::Context& ctx) {
  auto token = BearerTokenFromContext(ctx);
  if (!token) return std::unexpected(token.error());
  return AgentMD{.token = std::move(*token)};
}

namespace {

tool::grpctool::ContextAugmenter AgentMDAugmenter() {
  return [](const base::Context& ctx) -> base::Result<base::Context> {
    auto md = AgentMDFromRawContext(ctx);
    if (!md) return std::unexpected(md.error());
    return InjectAgentMD(ctx, std::move(*md));
  };
}

}  // namespace

pillar::rpc::ServerMiddleware UnaryServerAgentMDInterceptor() {
  return tool::grpctool::UnaryServerCtxAugmentingInterceptor(AgentMDAugmenter());
}

pillar::rpc::ServerMiddleware StreamServerAgentMDInterceptor() {
  return tool::grpctool::StreamServerCtxAugmentingInterceptor(AgentMDAugmenter());
}

}  // namespace agent_server::api
