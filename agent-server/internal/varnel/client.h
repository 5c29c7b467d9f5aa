#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-server/internal/api/agent_info.h"
#include "agent-server/internal/tool/httpz/rate_limiting_round_tripper.h"
#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "pillar/httpclient/http.h"
#include "pillar/log/logger.h"

namespace pillar::tracing {
class Tracer;
}

// The agent server's client of the web application's API.
namespace agent_server::varnel {

// What kind of answer a response handler refused.
enum ErrorKind : int {
  ErrorKindOther = 0,
  ErrorKindForbidden = 1,
  ErrorKindUnauthorized = 2,
};

// The payload of the error of an answer whose status the handler refused; find it with
// `err.As<ClientError>()`.
struct ClientError final : base::ErrorPayload {
  ErrorKind Kind = ErrorKindOther;
  int StatusCode = 0;

  // "error kind: <kind>; status: <status>".
  std::string Error() const;
};

// The error for a refused `status`: kind forbidden for 403, unauthorized for 401, other otherwise.
base::Error NewClientError(int status);

// Whether the error is, or wraps, a `ClientError` of that kind.
bool IsForbidden(const base::Error& err);
bool IsUnauthorized(const base::Error& err);

// Decides what an answer means. Called once per request, on the caller's task.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // The request's Accept header; empty: none.
  virtual std::string Accept() const = 0;
  // The call's result from the answer, or from the transport's error when there is no answer. `ctx` is the
  // request's: it bounds reading the answer's body.
  virtual base::Result<void> Handle(const base::Context& ctx, base::Result<pillar::httpclient::Response> response) = 0;
};

// A handler made of its two parts.
class ResponseHandlerStruct final : public ResponseHandler {
 public:
  using HandleFunc =
      std::function<base::Result<void>(const base::Context& ctx, base::Result<pillar::httpclient::Response> response)>;

  ResponseHandlerStruct(std::string accept_header, HandleFunc handle)
      : AcceptHeader(std::move(accept_header)), Func(std::move(handle)) {}

  std::string Accept() const override { return AcceptHeader; }
  base::Result<void> Handle(const base::Context& ctx, base::Result<pillar::httpclient::Response> response) override {
    return Func(ctx, std::move(response));
  }

  std::string AcceptHeader;
  HandleFunc Func;
};

// Accept "application/json"; a 200 JSON answer is read whole and parsed, and `decode` fills the caller's
// value from it. Any other status is a `ClientError`; a 200 answer of another Content-Type fails with
// "unexpected Content-Type in response: \"<type>\"", unparsable JSON or a failing `decode` with
// "WithJsonResponseHandler: json.Unmarshal: <reason>".
std::shared_ptr<ResponseHandler> JsonResponseHandler(std::function<base::Result<void>(const nlohmann::json&)> decode);

// The same, decoding into `*target` through its `from_json`. `target` must outlive the call.
template <class T>
std::shared_ptr<ResponseHandler> JsonResponseHandler(T* target) {
  return JsonResponseHandler([target](const nlohmann::json& j) -> base::Result<void> {
    try {
      j.get_to(*target);
    } catch (const nlohmann::json::exception& e) {
      return base::Fail(e.what());
    }
    return base::Ok();
  });
}

// No Accept header; 200 and 204 succeed (up to 8 KiB of the body are read and dropped, so the connection
// can be reused); any other status is a `ClientError`.
std::shared_ptr<ResponseHandler> NoContentResponseHandler();

// No Accept header; stores the answer of any status in `*slot` and succeeds. The caller reads and closes
// its body. `slot` must outlive the call.
std::shared_ptr<ResponseHandler> NakedResponseHandler(std::optional<pillar::httpclient::Response>* slot);

// One request's settings, filled by the request options in the order they are given.
struct DoConfig {
  std::string Method = "GET";
  // Replaces the path of the request below the base URL's own path.
  std::string Path = "/";
  base::Values Query;
  std::optional<pillar::httpclient::Header> Header;
  std::shared_ptr<pillar::httpclient::BodyReader> Body;
  // -1: unknown (sent chunked).
  int64_t BodyLength = -1;
  std::shared_ptr<ResponseHandler> Handler;
  bool JWT = false;
};

// Edits one request's settings; an error ends the call before anything is sent.
using DoOption = std::function<base::Result<void>(DoConfig& config)>;

DoOption WithMethod(std::string method);
DoOption WithPath(std::string path);
DoOption WithQuery(base::Values query);
// Each name of `header` (kept as given) replaces that name's values; other names stay.
DoOption WithHeader(pillar::httpclient::Header header);
// Whether the request carries a signed token in "Varnel-Ostrel-Api-Request".
DoOption WithJWT(bool jwt);
// "Authorization: Bearer <token>".
DoOption WithAgentToken(std::string token);
// "Job-Token: <token>".
DoOption WithJobToken(std::string token);
// A streamed body of `length` bytes (-1: unknown); a non-empty `content_type` sets "Content-Type".
DoOption WithRequestBody(std::shared_ptr<pillar::httpclient::BodyReader> body, std::string content_type,
                         int64_t length = -1);
DoOption WithRequestBody(std::string body, std::string content_type);
// `value` as JSON with "Content-Type: application/json".
DoOption WithJsonRequestBody(const nlohmann::json& value);
// Sets the handler, and "Accept" when the handler names one.
DoOption WithResponseHandler(std::shared_ptr<ResponseHandler> handler);

// What every user of the web application's API holds.
class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  // Sends one request described by `options` and returns what its response handler decides. Fails
  // without sending when an option fails or no handler is set ("missing response handler"). When the
  // transport fails because `ctx` ended, the context's own error is returned.
  virtual base::Result<void> Do(const base::Context& ctx, const std::vector<DoOption>& options) = 0;
};

// Construction settings of `Client`.
struct ClientConfig {
  // Null: the process-wide tracer at the time of construction.
  std::shared_ptr<pillar::tracing::Tracer> Tracer;
  pillar::log::Logger Log = pillar::log::Logger::Nop();
  // Trusted roots for HTTPS; empty: the system's.
  std::string CaCertificateFile;
  // Null: no limit.
  std::shared_ptr<agent_server::tool::httpz::Limiter> RateLimiter;
  std::string CorrelationClientName;
  std::string UserAgent;
  // How long to wait for an answer's head once the request is written.
  std::chrono::nanoseconds ResponseHeaderTimeout = std::chrono::seconds(20);
  // Null: the libcurl transport. Tests put a transport of their own under the client's layers.
  std::shared_ptr<pillar::httpclient::RoundTripperInterface> Transport;
  // Wall-clock time for the tokens' time claims.
  std::function<std::chrono::system_clock::time_point()> Now = std::chrono::system_clock::now;
};
using ClientOption = std::function<void(ClientConfig& config)>;

ClientOption WithTracer(std::shared_ptr<pillar::tracing::Tracer> tracer);
ClientOption WithLogger(pillar::log::Logger log);
ClientOption WithTLSConfig(std::string ca_certificate_file);
ClientOption WithRateLimiter(std::shared_ptr<agent_server::tool::httpz::Limiter> limiter);
ClientOption WithCorrelationClientName(std::string name);
ClientOption WithUserAgent(std::string user_agent);

// The web application's API client. Each request is traced, then marked with the correlation ID and the
// client name, then waits on the rate limiter, and goes out through one shared libcurl transport (proxies
// from the environment, no redirects followed, 30 s to connect, 20 s for the answer's head; the
// request's context bounds the rest). With the JWT flag, a fresh HS256 token signed with the shared
// secret, for audience "varnel" from issuer "varnel-ostrel", valid 5 s either side of now.
//
// Immutable after construction and thread-safe; every call builds its own request.
class Client final : public ClientInterface {
 public:
  // `backend` is the web application's base URL; requests go to its path (when it has one) followed by
  // the request's path.
  Client(base::Url backend, std::string auth_secret, std::vector<ClientOption> options = {});

  base::Result<void> Do(const base::Context& ctx, const std::vector<DoOption>& options) override;

  const base::Url& Backend() const { return backend_; }

 private:
  Client(base::Url backend, std::string auth_secret, ClientConfig config);
  base::Result<std::string> SignJwt() const;

  const base::Url backend_;
  const std::string auth_secret_;
  const std::string user_agent_;
  const std::function<std::chrono::system_clock::time_point()> now_;
  std::shared_ptr<pillar::httpclient::RoundTripperInterface> transport_;
};

// Helpers for `from_json` of the web application's answers, which leave out keys or send null for
// values they do not have. `RequireObject` throws nlohmann's type error when `j` is not an object;
// `GetIfPresent` reads `key` into `out` unless it is missing or null, and throws on a type mismatch.
void RequireObject(const nlohmann::json& j);
template <class T>
void GetIfPresent(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Records of the web application's answers that describe where a repository is stored.
struct TavrinInfo {
  std::string Address;
  std::string Token;
  std::map<std::string, std::string> Features;

  api::TavrinInfo ToTavrinInfo() const;
};
void from_json(const nlohmann::json& j, TavrinInfo& info);

struct TavrinRepository {
  std::string StorageName;
  std::string RelativePath;
  std::string VnRepository;
  std::string VnProjectPath;

  // The protocol's record with these four fields set and every other one empty.
  ::tavrin::Repository ToProtoRepository() const;
};
void from_json(const nlohmann::json& j, TavrinRepository& repo);

}  // namespace agent_server::varnel
