#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "pillar/log/logger.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

// The request context of the agent server's gRPC calls and the middleware that fills it, refuses calls and
// checks responses. The runtime treats a unary call as a one-message stream, so each unary/stream pair of
// names below makes the same middleware.
namespace agent_server::tool::grpctool {

// Turns a request context into the one the handler runs under, or refuses the call with its error.
using ContextAugmenter = std::function<base::Result<base::Context>(const base::Context& ctx)>;

// Decides whether a call may start. The agent server's implementation is the per-token limiter in Redis.
// Thread-safe; shared by every call of a server.
class ServerLimiter {
 public:
  virtual ~ServerLimiter() = default;
  virtual bool Allow(const base::Context& ctx) = 0;
};

// Blocks until a call may proceed, or fails (when the context ends first, for one). Thread-safe.
class ClientLimiter {
 public:
  virtual ~ClientLimiter() = default;
  virtual base::Result<void> Wait(const base::Context& ctx) = 0;
};

// Checks a message against its declared rules.
using MessageValidator = std::function<base::Result<void>(const google::protobuf::Message& msg)>;
// The declared-rules validator of the agent server's schemas.
MessageValidator DefaultValidator();

// Puts the request logger into the call's context: `logger` with "correlation_id" (when the context has
// one), "grpc_service" and "grpc_method". It is built when first asked for, so a call that never logs never
// holds one.
pillar::rpc::ServerMiddleware UnaryServerLoggerInterceptor(pillar::log::Logger logger);
pillar::rpc::ServerMiddleware StreamServerLoggerInterceptor(pillar::log::Logger logger);

// Runs the call's context through `augmenter`; its error ends the call unchanged before the handler runs.
pillar::rpc::ServerMiddleware UnaryServerCtxAugmentingInterceptor(ContextAugmenter augmenter);
pillar::rpc::ServerMiddleware StreamServerCtxAugmentingInterceptor(ContextAugmenter augmenter);

// Refuses the call with ResourceExhausted "new connection rate limit exhausted for this agent, try again
// later" when `limiter` does not allow it. `limiter` must outlive the server.
pillar::rpc::ServerMiddleware UnaryServerLimitingInterceptor(ServerLimiter& limiter);
pillar::rpc::ServerMiddleware StreamServerLimitingInterceptor(ServerLimiter& limiter);

// Validates every received request message; a failure fails that receive with InvalidArgument and the
// validation error's text.
pillar::rpc::ServerMiddleware UnaryServerValidatingInterceptor(MessageValidator validate = DefaultValidator());
pillar::rpc::ServerMiddleware StreamServerValidatingInterceptor(MessageValidator validate = DefaultValidator());

// Waits on `limiter` before a call starts; when the wait fails the call fails with ResourceExhausted
// "<full method> is rejected by rpclimiter middleware, please retry later" and nothing is sent. `limiter`
// must outlive the connection.
pillar::rpc::ClientMiddleware UnaryClientLimitingInterceptor(ClientLimiter& limiter);
pillar::rpc::ClientMiddleware StreamClientLimitingInterceptor(ClientLimiter& limiter);

// Validates every received response message; a failure fails that receive with InvalidArgument
// "invalid server response: <validation error>". Call errors pass unchanged.
pillar::rpc::ClientMiddleware UnaryClientValidatingInterceptor(MessageValidator validate = DefaultValidator());
pillar::rpc::ClientMiddleware StreamClientValidatingInterceptor(MessageValidator validate = DefaultValidator());

// The request logger the logger interceptors stored, built on the first request from any thread; the reference
// lives as long as the context. A context without one is a programming error: the program stops.
const pillar::log::Logger& LoggerFromContext(const base::Context& ctx);
base::Context InjectLogger(const base::Context& ctx, pillar::log::Logger logger);

// An augmenter that makes the handler's context end also when `aux` ends: a cancellable child of the
// request context, with the request context's values. Holds no thread. Never fails.
ContextAugmenter JoinContexts(base::Context aux);

// Whether `err` means a cancelled or timed-out request: a context's cancellation or deadline anywhere in
// its chain, or an RPC status Canceled or DeadlineExceeded carried by the error or anything it wraps.
bool RequestCanceled(const base::Error& err);
// Whether the error value itself carries an RPC status (nothing it wraps counts).
bool IsStatusError(const base::Error& err);

// Splits "/package.Service/Method" into the service and the method; "unknown" is the service of a name
// without a "/" (after one leading "/" is dropped).
std::pair<std::string, std::string> SplitGrpcMethod(std::string_view full_method);

}  // namespace agent_server::tool::grpctool
