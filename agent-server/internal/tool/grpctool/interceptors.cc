#include "agent-server/internal/tool/grpctool/interceptors.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "agent-server/internal/tool/logz/logz.h"
#include "agent-server/internal/tool/validator/validator.h"
#include "pillar/rpc/status.h"

namespace agent_server::tool::grpctool {

namespace {

const base::ContextKey<pillar::log::Logger> kLoggerKey("grpctool.logger");
pillar::rpc::ServerMiddleware LoggerMiddleware(pillar::log::Logger logger) {
  return [logger = std::move(logger)](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    auto [service, method] = SplitGrpcMethod(stream.Method());
    pillar::log::Logger request_logger =
        logger.With({logz::CorrelationIdFromContext(stream.Context()), logz::GrpcService(std::move(service)),
                     logz::GrpcMethod(std::move(method))});
    stream.SetContext(InjectLogger(stream.Context(), std::move(request_logger)));
    return base::Ok();
  };
}

pillar::rpc::ServerMiddleware AugmentingMiddleware(ContextAugmenter augmenter) {
  return [augmenter = std::move(augmenter)](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    auto ctx = augmenter(stream.Context());
    if (!ctx) return std::unexpected(ctx.error());
    stream.SetContext(std::move(*ctx));
    return base::Ok();
  };
}

pillar::rpc::ServerMiddleware LimitingMiddleware(ServerLimiter& limiter) {
  return [&limiter](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    if (!limiter.Allow(stream.Context())) {
      return std::unexpected(pillar::rpc::NewStatusError(
          base::StatusCode::kResourceExhausted, "new connection rate limit exhausted for this agent, try again later"));
    }
    return base::Ok();
  };
}

pillar::rpc::ServerMiddleware ServerValidatingMiddleware(MessageValidator validate) {
  return [validate = std::move(validate)](pillar::rpc::ServerStream& stream) -> base::Result<void> {
    stream.AddRecvHook([validate](const google::protobuf::Message& msg) -> base::Result<void> {
      if (auto r = validate(msg); !r) {
        return std::unexpected(pillar::rpc::NewStatusError(base::StatusCode::kInvalidArgument, r.error().Text()));
      }
      return base::Ok();
    });
    return base::Ok();
  };
}

pillar::rpc::ClientMiddleware ClientLimitingMiddleware(ClientLimiter& limiter) {
  return [&limiter](pillar::rpc::ClientCall& call) -> base::Result<void> {
    // The wait's own error is dropped: the caller learns that the limiter refused, whatever the reason.
    if (!limiter.Wait(call.Context())) {
      return std::unexpected(pillar::rpc::NewStatusError(
          base::StatusCode::kResourceExhausted,
          fmt::format("{} is rejected by rpclimiter middleware, please retry later", call.Method())));
    }
    return base::Ok();
  };
}

pillar::rpc::ClientMiddleware ClientValidatingMiddleware(MessageValidator validate) {
  return [validate = std::move(validate)](pillar::rpc::ClientCall& call) -> base::Result<void> {
    call.AddRecvHook([validate](const google::protobuf::Message& msg) -> base::Result<void> {
      if (auto r = validate(msg); !r) {
        return std::unexpected(pillar::rpc::NewStatusError(base::StatusCode::kInvalidArgument,
                                                           "invalid server response: " + r.error().Text()));
      }
      return base::Ok();
    });
    return base::Ok();
  };
}

}  // namespace

MessageValidator DefaultValidator() {
  return [](const google::protobuf::Message& msg) { return validator::Validate(msg); };
}

pillar::rpc::ServerMiddleware UnaryServerLoggerInterceptor(pillar::log::Logger logger) {
  return LoggerMiddleware(std::move(logger));
}
pillar::rpc::ServerMiddleware StreamServerLoggerInterceptor(pillar::log::Logger logger) {
  return LoggerMiddleware(std::move(logger));
}

pillar::rpc::ServerMiddleware UnaryServerCtxAugmentingInterceptor(ContextAugmenter augmenter) {
  return AugmentingMiddleware(std::move(augmenter));
}
pillar::rpc::ServerMiddleware StreamServerCtxAugmentingInterceptor(ContextAugmenter augmenter) {
  return AugmentingMiddleware(std::move(augmenter));
}

pillar::rpc::ServerMiddleware UnaryServerLimitingInterceptor(ServerLimiter& limiter) {
  return LimitingMiddleware(limiter);
}
pillar::rpc::ServerMiddleware StreamServerLimitingInterceptor(ServerLimiter& limiter) {
  return LimitingMiddleware(limiter);
}

pillar::rpc::ServerMiddleware UnaryServerValidatingInterceptor(MessageValidator validate) {
  return ServerValidatingMiddleware(std::move(validate));
}
pillar::rpc::ServerMiddleware StreamServerValidatingInterceptor(MessageValidator validate) {
  return ServerValidatingMiddleware(std::move(validate));
}

pillar::rpc::ClientMiddleware UnaryClientLimitingInterceptor(ClientLimiter& limiter) {
  return ClientLimitingMiddleware(limiter);
}
pillar::rpc::ClientMiddleware StreamClientLimitingInterceptor(ClientLimiter& limiter) {
  return ClientLimitingMiddleware(limiter);
}

pillar::rpc::ClientMiddleware UnaryClientValidatingInterceptor(MessageValidator validate) {
  return ClientValidatingMiddleware(std::move(validate));
}
pillar::rpc::ClientMiddleware StreamClientValidatingInterceptor(MessageValidator validate) {
  return ClientValidatingMiddleware(std::move(validate));
}

const pillar::log::Logger& LoggerFromContext(const base::Context& ctx) {
  const pillar::log::Logger* logger = ctx.Value(kLoggerKey);
  if (logger == nullptr) {
    std::fputs("logger not attached to context. Make sure you are using interceptors\n", stderr);
    std::abort();
  }
  return *logger;
}

base::Context InjectLogger(const base::Context& ctx, pillar::log::Logger logger) {
  return base::WithValue(ctx, kLoggerKey, std::move(logger));
}

ContextAugmenter JoinContexts(base::Context aux) {
  return [aux = std::move(aux)](const base::Context& ctx) -> base::Result<base::Context> {
    // Nothing ends the child but its two parents: the request ends it when the call completes.
    return base::WithCancelJoined(ctx, aux).first;
  };
}

bool RequestCanceled(const base::Error& err) {
  if (base::Is(err, base::kCanceled) || base::Is(err, base::kDeadlineExceeded)) return true;
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (!pillar::rpc::IsStatusError(*e)) continue;
    base::StatusCode code = pillar::rpc::StatusCodeOf(*e);
    if (code == base::StatusCode::kCanceled || code == base::StatusCode::kDeadlineExceeded) return true;
  }
  return false;
}

bool IsStatusError(const base::Error& err) { return pillar::rpc::IsStatusError(err); }

std::pair<std::string, std::string> SplitGrpcMethod(std::string_view full_method) {
  if (full_method.starts_with('/')) full_method.remove_prefix(1);
  auto slash = full_method.rfind('/');
  if (slash == std::string_view::npos) return {"unknown", std::string(full_method)};
  return {std::string(full_method.substr(0, slash)), std::string(full_method.substr(slash + 1))};
}

}  // namespace agent_server::tool::grpctool
