#include "agent-server/internal/tool/grpctool/interceptors.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent-server/internal/tool/logz/logz.h"
#include "agent-server/internal/tool/validator/validator.h"
#include "base/mutex.h"
#include "pillar/rpc/status.h"

namespace agent_server::tool::grpctool {

namespace {

// A call's service and method as log fields, with the logger they are added to: made once per method and
// shared by the method's calls.
struct MethodFields {
  pillar::log::Logger base;
  pillar::log::Field service;
  pillar::log::Field method;
};

// The request loggers' method fields by full method name. A server runs its middleware only for the methods
// it serves, so the table grows no larger than the server's list of methods.
class MethodTable {
 public:
  explicit MethodTable(pillar::log::Logger base) : base_(std::move(base)) {}

  std::shared_ptr<const MethodFields> For(const std::string& full_method) {
    {
      base::ReaderLock lock(&mu_);
      if (auto it = by_method_.find(full_method); it != by_method_.end()) return it->second;
    }
    auto [service, method] = SplitGrpcMethod(full_method);
    auto fields = std::make_shared<const MethodFields>(
        MethodFields{base_, logz::GrpcService(std::move(service)), logz::GrpcMethod(std::move(method))});
    base::WriterLock lock(&mu_);
    return by_method_.try_emplace(full_method, std::move(fields)).first->second;
  }

 private:
  const pillar::log::Logger base_;
  base::RwMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const MethodFields>> by_method_ ABSL_GUARDED_BY(mu_);
};

// The logger a context carries: one given whole, or a call's request logger, which is built on first use. Most
// calls of a long-lived stream never log, and a built logger costs each of them about half a kilobyte for as
// long as it stays open.
class ContextLogger {
 public:
  explicit ContextLogger(pillar::log::Logger logger)
      : origin_(base::Context::Background()), built_(std::move(logger)) {}
  // `origin` is the call's context as the middleware found it: the correlation id is read from it, not from
  // whatever context later asks for the logger.
  ContextLogger(base::Context origin, std::shared_ptr<const MethodFields> fields)
      : origin_(std::move(origin)), fields_(std::move(fields)) {}
  // Moved only on its way into a context, before any thread can use it; the once flag cannot move.
  ContextLogger(ContextLogger&& other) noexcept
      : origin_(std::move(other.origin_)), fields_(std::move(other.fields_)), built_(std::move(other.built_)) {}

  const pillar::log::Logger& Get() const {
    if (fields_ == nullptr) return *built_;
    std::call_once(once_, [this] {
      built_.emplace(fields_->base.With(
          {logz::CorrelationIdFromContext(origin_), fields_->service, fields_->method}));
    });
    return *built_;
  }

 private:
  base::Context origin_;
  std::shared_ptr<const MethodFields> fields_;
  mutable std::once_flag once_;
  mutable std::optional<pillar::log::Logger> built_;
};

const base::ContextKey<ContextLogger> kLoggerKey("grpctool.logger");

pillar::rpc::ServerMiddleware LoggerMiddleware(pillar::log::Logger logger) {
  return [table = std::make_shared<MethodTable>(std::move(logger))](
             pillar::rpc::ServerStream& stream) -> base::Result<void> {
    base::Context origin = stream.Context();
    ContextLogger request_logger(origin, table->For(stream.Method()));
    stream.SetContext(base::WithValue(origin, kLoggerKey, std::move(request_logger)));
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
  const ContextLogger* logger = ctx.Value(kLoggerKey);
  if (logger == nullptr) {
    std::fputs("logger not attached to context. Make sure you are using interceptors\n", stderr);
    std::abort();
  }
  return logger->Get();
}

base::Context InjectLogger(const base::Context& ctx, pillar::log::Logger logger) {
  return base::WithValue(ctx, kLoggerKey, ContextLogger(std::move(logger)));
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
