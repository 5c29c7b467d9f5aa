#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "pillar/rpc/server.h"

namespace agent_server::api {

// An agent's secret bearer token as the agent sent it.
using AgentToken = std::string;

// The agent metadata of one request, put into its context by the agent-metadata middleware.
struct AgentMD {
  AgentToken token;
};

base::Context InjectAgentMD(const base::Context& ctx, AgentMD md);
// The stored agent metadata, or null.
const AgentMD* AgentMDFromContext(const base::Context& ctx);
// The stored agent's token. A context without agent metadata is a programming error: the program stops.
const AgentToken& AgentTokenFromContext(const base::Context& ctx);

// The bearer token of the incoming call: the first "authorization" value, split at its first blank into a
// scheme, which must be "bearer" in any case, and the token (everything after the blank, possibly empty).
// Fails with Unauthenticated "Request unauthenticated with bearer" when the value is missing, empty or of
// another scheme, and with Unauthenticated "Bad authorization string" when it holds no blank.
base::Result<std::string> BearerTokenFromContext(const base::Context& ctx);

// Agent metadata made from the incoming call's bearer token.
base::Result<AgentMD> AgentMDFromRawContext(const base::Context& ctx);

// Stores the agent metadata of every call in its context; a call without a usable bearer token ends with
// `AgentMDFromRawContext`'s error before later middleware or the handler runs.
pillar::rpc::ServerMiddleware UnaryServerAgentMDInterceptor();
pillar::rpc::ServerMiddleware StreamServerAgentMDInterceptor();

}  // namespace agent_server::api
