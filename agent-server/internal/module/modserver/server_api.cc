/*
 * Carries out the shared calls that modules make on the core: agent lookups, error handling and
 * polling with an age limit. A lookup enters through either public overload, meets in one
 * template, passes through the per-token cache to a single request to the web application, and has
 * its failure reduced to one of three fixed RPC statuses on the way out. Logging and reporting sit
 * inside the fetch, below the cache, while the translation to a status sits above it, so the cache
 * keeps the original error and each caller gets the translated one. Error handling is handed on to
 * the grpctool helpers.
 */
#include "agent-server/internal/module/modserver/server_api.h"

#include <algorithm>
#include <string>
#include <utility>

#include "agent-server/internal/tool/cache/cache.h"
#include "agent-server/internal/tool/errz/errz.h"
#include "agent-server/internal/tool/grpctool/handle_errors.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "agent-server/internal/module/modserver/stream_poller.h"
#include "agent-server/internal/varnel/client.h"
#include "pillar/rpc/status.h"

namespace agent_server::module::modserver {
namespace {

// The web application's answer to the agent lookup.
struct GetAgentInfoResponse {
  int64_t ProjectId = 0;
  int64_t AgentId = 0;
  std::string AgentName;
  varnel::TavrinInfo TavrinInfo;
  varnel::TavrinRepository TavrinRepository;
};

// Found by nlohmann::json through argument-dependent lookup, so it must stay a free function in
// the same namespace as the struct.
void from_json(const nlohmann::json& j, GetAgentInfoResponse& r) {
  using varnel::GetIfPresent;
  varnel::RequireObject(j);
  GetIfPresent(j, "project_id", r.ProjectId);
  GetIfPresent(j, "agent_id", r.AgentId);
  GetIfPresent(j, "agent_name", r.AgentName);
  GetIfPresent(j, "tavrin_info", r.TavrinInfo);
  GetIfPresent(j, "tavrin_repository", r.TavrinRepository);
}

// Takes no lock of its own: the members are set once by the constructor, and concurrent calls meet
// only in the cache, the random source and the referenced services.
class ServerAPI final : public API {
 public:
  ServerAPI(varnel::ClientInterface& client, pillar::errortracking::Tracker& tracker, std::chrono::nanoseconds ttl,
            std::chrono::nanoseconds error_ttl, base::Clock& clock, tool::mathz::Rand& rand)
      : client_(client), tracker_(tracker), ttl_(ttl), cache_(ttl, error_ttl, clock), rand_(rand) {}

  void Capture(const base::Error& err, std::vector<pillar::errortracking::CaptureOption> options) override {
    tracker_.Capture(err, std::move(options));
  }

  base::Result<api::AgentInfo> GetAgentInfo(const base::Context& ctx, const pillar::log::Logger& log,
                                            const api::AgentToken& agent_token) override {
    // Without the explicit return type the lambda would return a copy of the logger.
    return GetAgentInfoLogged(ctx, [&log]() -> const pillar::log::Logger& { return log; }, agent_token);
  }

  base::Result<api::AgentInfo> GetAgentInfo(const base::Context& ctx, const api::AgentToken& agent_token) override {
    return GetAgentInfoLogged(
        ctx, [&ctx]() -> const pillar::log::Logger& { return tool::grpctool::LoggerFromContext(ctx); },
        agent_token);
  }

  void HandleProcessingError(const base::Context& ctx, const pillar::log::Logger& log, std::string_view msg,
                             const base::Error& err) override {
    tool::grpctool::HandleProcessingError(ctx, log, tracker_, msg, err);
  }

  base::Error HandleSendError(const pillar::log::Logger& log, std::string_view msg, const base::Error& err) override {
    return tool::grpctool::HandleSendError(log, msg, err);
  }

  base::Result<void> PollWithBackoff(const base::Context& ctx, tool::retry::BackoffManager& backoff, bool sliding,
                                     std::chrono::nanoseconds max_connection_age, std::chrono::nanoseconds interval,
                                     const tool::retry::PollWithBackoffFunc& attempt) override {
    // The timeout is derived from `ctx`, so whichever ends first stops the loop. With the
    // interface's 5% spread, an age of 1 hour becomes something between 57 and 63 minutes, which
    // keeps connections opened together from all ending together.
    auto [age_ctx, cancel] =
        base::WithTimeout(ctx, rand_.DurationWithJitter(max_connection_age, kMaxConnectionAgeJitterPercent));
    auto result = tool::retry::PollWithBackoff(age_ctx, backoff, sliding, interval, attempt);
    // Releases the timeout now instead of at its deadline; `result` is already settled, so this
    // cannot change it.
    cancel();
    // Only the end of the waiting time counts as success. An error returned by `attempt` itself
    // goes to the caller unchanged.
    if (!result && base::Is(result.error(), tool::retry::ErrWaitTimeout)) return base::Ok();
    return result;
  }

 private:
  static base::Error Status(base::StatusCode code, std::string text) {
    return pillar::rpc::NewStatusError(code, std::move(text));
  }

  // `log` gives the logger only when a failure is to be logged.
  template <class LogFn>
  base::Result<api::AgentInfo> GetAgentInfoLogged(const base::Context& ctx, const LogFn& log,
                                                  const api::AgentToken& agent_token) {
    // The request runs under the context it is passed, while logging and reporting use the context
    // and logger of the caller whose fetch this is. A lookup cut short by its context is neither
    // logged nor reported, as it says nothing about the web application.
    auto fetch = [&](const base::Context& fetch_ctx) -> base::Result<api::AgentInfo> {
      auto info = GetAgentInfoDirect(fetch_ctx, agent_token);
      // Logged here, once per request made: callers served the cached failure stay quiet.
      if (!info && !tool::errz::ContextDone(info.error())) LogAndCapture(ctx, log(), "GetAgentInfo()", info.error());
      return info;
    };
    // A zero lifetime calls `fetch` directly, so concurrent callers then make one request each
    // instead of sharing one.
    auto info = ttl_.count() == 0 ? fetch(ctx) : cache_.GetItem(ctx, agent_token, fetch);
    if (info) return info;
    const base::Error& err = info.error();
    // Gives the same status as the last line of this method, so a caller cannot tell from the
    // status alone whether its context ended or the lookup failed.
    if (tool::errz::ContextDone(err)) return base::Fail(Status(base::StatusCode::kUnavailable, "unavailable"));
    if (varnel::IsForbidden(err)) return base::Fail(Status(base::StatusCode::kPermissionDenied, "forbidden"));
    if (varnel::IsUnauthorized(err)) {
      return base::Fail(Status(base::StatusCode::kUnauthenticated, "unauthenticated"));
    }
    // Whatever is neither forbidden nor unauthorized ends here, such as a 500 answer, a redirect
    // or a failed connection.
    return base::Fail(Status(base::StatusCode::kUnavailable, "unavailable"));
  }

  void LogAndCapture(const base::Context& ctx, const pillar::log::Logger& log, std::string_view msg,
                     const base::Error& err) {
    // The log line keeps message and error in separate fields, while the report joins them into
    // one text, such as "GetAgentInfo(): error kind: 1; status: 403".
    log.Error(msg, {pillar::log::Field::Err(err)});
    tracker_.Capture(base::Wrap(err, std::string(msg)), {pillar::errortracking::WithContext(ctx)});
  }

  // Makes one request, with no caching, logging or status translation, and returns the client's
  // error as it came so that the caller can still tell forbidden from unauthorized.
  base::Result<api::AgentInfo> GetAgentInfoDirect(const base::Context& ctx, const api::AgentToken& agent_token) {
    // The response handler writes into this local through a pointer, so it must live until `Do`
    // has returned.
    GetAgentInfoResponse response;
    auto done = client_.Do(ctx, {
                                    varnel::WithPath(std::string(kAgentInfoApiPath)),
                                    varnel::WithAgentToken(agent_token),
                                    varnel::WithJWT(true),
                                    varnel::WithResponseHandler(varnel::JsonResponseHandler(&response)),
                                });
    if (!done) return base::Fail(done.error());
    return api::AgentInfo{
        .Id = response.AgentId,
        .ProjectId = response.ProjectId,
        .Name = std::move(response.AgentName),
        .TavrinInfo = response.TavrinInfo.ToTavrinInfo(),
        .Repository = response.TavrinRepository.ToProtoRepository(),
    };
  }

  varnel::ClientInterface& client_;
  pillar::errortracking::Tracker& tracker_;
  // Compared with zero to decide whether to bypass the cache; the cache is given the same value
  // for its own expiry.
  const std::chrono::nanoseconds ttl_;
  tool::cache::CacheWithErr<api::AgentToken, api::AgentInfo> cache_;
  tool::mathz::Rand& rand_;
};

}  // namespace

ProcessingErrorHandler BindProcessingErrorHandler(API& api) {
  // Holds `api` by reference, so the returned function must not be called after the `API` is gone.
  return [&api](const base::Context& ctx, const pillar::log::Logger& log, std::string_view msg,
                const base::Error& err) { api.HandleProcessingError(ctx, log, msg, err); };
}

SendErrorHandler BindSendErrorHandler(API& api) {
  return [&api](const pillar::log::Logger& log, std::string_view msg, const base::Error& err) {
    return api.HandleSendError(log, msg, err);
  };
}

std::unique_ptr<API> NewAPI(varnel::ClientInterface& client, pillar::errortracking::Tracker& tracker,
                            std::chrono::nanoseconds agent_info_cache_ttl,
                            std::chrono::nanoseconds agent_info_cache_error_ttl, base::Clock& clock,
                            tool::mathz::Rand& rand) {
  return std::make_unique<ServerAPI>(client, tracker, agent_info_cache_ttl, agent_info_cache_error_ttl, clock, rand);
}

}  // namespace agent_server::module::modserver
