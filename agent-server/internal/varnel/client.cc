/*
 * Turns lists of options into HTTP requests and answers into results. The options run in order
 * over one DoConfig, then Client::Do builds the request from it, adds the token and user agent,
 * and sends it through a stack of round trippers put together once in the constructor. The answer,
 * or the transport's error, goes to the response handler the options chose, whose result is the
 * call's result. From then on the body belongs to that handler, which closes it or passes it on,
 * and this also ends the context the header timeout opened for the request.
 */
#include "agent-server/internal/varnel/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>

#include "agent-server/internal/api/jwt.h"
#include "agent-server/internal/tool/tracing/tracing.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/timer.h"
#include "pillar/correlation/instrumented_round_tripper.h"
#include "pillar/httpclient/curl_transport.h"
#include "pillar/tracing/tracer.h"

namespace agent_server::varnel {
namespace httpclient = pillar::httpclient;
namespace {

constexpr std::string_view kJwtAudience = "varnel";
constexpr std::string_view kJwtIssuer = "varnel-ostrel";
constexpr std::string_view kJwtApiRequestHeader = "Varnel-Ostrel-Api-Request";
// What the no-content handler reads and drops before closing, so that the connection can be reused.
constexpr size_t kMaxDrainBytes = 8192;

// Hands out a body that others share (an option may be applied to several requests' settings).
class SharedBody final : public httpclient::BodyReader {
 public:
  explicit SharedBody(std::shared_ptr<httpclient::BodyReader> body) : body_(std::move(body)) {}
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override { return body_->Read(ctx, buf); }
  void Close() override { body_->Close(); }
  bool CanTryRead() const override { return body_->CanTryRead(); }
  base::Result<std::optional<size_t>> TryRead(std::span<char> buf, std::function<void()> ready) override {
    return body_->TryRead(buf, std::move(ready));
  }

 private:
  std::shared_ptr<httpclient::BodyReader> body_;
};

// The media type of a Content-Type value, lower case, without parameters; empty when there is none.
std::string MediaType(std::string_view value) {
  // Without a semicolon, find gives npos and substr keeps the whole value. For example, "
  // Application/JSON ; charset=utf-8" is cut to " Application/JSON ", trimmed, and returned as
  // "application/json".
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string out;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 may have.
  for (char c : value) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// Fails a request whose answer's head has not arrived `timeout` after the request was written; the
// request's context bounds everything else. Sits right above the transport, so that the limiter's wait
// does not count.
class HeaderTimeoutRoundTripper final : public httpclient::RoundTripperInterface {
 public:
  HeaderTimeoutRoundTripper(std::shared_ptr<httpclient::RoundTripperInterface> delegate,
                            std::chrono::nanoseconds timeout)
      : delegate_(std::move(delegate)), timeout_(timeout) {}

  base::Result<httpclient::Response> RoundTrip(const base::Context& ctx, httpclient::Request request) override {
    // The request gets a child context so that the timer can stop this one exchange without ending
    // the caller's context.
    auto [req_ctx, cancel] = base::WithCancel(ctx);
    // Held by shared_ptr because the write callback and the timer keep references that may outlast
    // this call's stack frame.
    auto state = std::make_shared<State>();
    // The trace is copied before its callback is replaced, so a trace object the caller still
    // holds keeps its own callback. That callback is chained below as `outer`.
    auto trace = request.trace ? std::make_shared<httpclient::ClientTrace>(*request.trace)
                               : std::make_shared<httpclient::ClientTrace>();
    // The transfer task reports the end of the request; only then does the wait for the head begin.
    trace->wrote_request = [outer = std::move(trace->wrote_request), state, cancel = cancel,
                            timeout = timeout_](const std::optional<base::Error>& err) {
      // Runs before the lock is taken, so foreign code never runs while `mu` is held.
      if (outer) outer(err);
      base::MutexLock lock(&state->mu);
      // The delegate can return before the write is reported, for instance when a server answers
      // early. Starting a timer then would cancel a request whose body is still being read.
      if (state->head_arrived) return;
      state->timer = base::ScheduleAt(std::chrono::steady_clock::now() + timeout, [state, cancel] {
        // The flag is set before the cancel, so when the cancel makes the delegate fail, the code
        // after RoundTrip can tell a timeout from other errors.
        state->timed_out.store(true);
        cancel();
      });
    };
    request.trace = std::move(trace);

    auto response = delegate_->RoundTrip(req_ctx, std::move(request));
    base::TimerHandle timer;
    {
      // Setting the flag and taking the timer under one lock leaves two cases: the timer was
      // stored earlier and is cancelled here, or the write callback comes later, sees the flag and
      // starts none. The cancel itself happens after the lock is released, because it may block.
      base::MutexLock lock(&state->mu);
      state->head_arrived = true;
      timer = std::move(state->timer);
    }
    // Waits for a callback that is running, so `timed_out` is settled below.
    timer.Cancel();
    if (!response) {
      cancel();
      // If the caller's context has ended too, the delegate's error is kept and Client::Do
      // replaces it with the context's own error.
      if (state->timed_out.load() && !ctx.Done()) {
        return base::Fail("timeout awaiting response headers");
      }
      return response;
    }
    // The body is still read under `req_ctx`, so cancelling on return would cut it off. The
    // wrapper takes over the duty to cancel.
    response->body = std::make_unique<CancelOnClose>(std::move(response->body), cancel);
    return response;
  }

 private:
  struct State {
    base::Mutex mu;
    // Set once the delegate has returned, with an answer or with an error.
    bool head_arrived ABSL_GUARDED_BY(mu) = false;
    base::TimerHandle timer ABSL_GUARDED_BY(mu);
    // Atomic because the timer's callback writes it without taking `mu`.
    std::atomic<bool> timed_out{false};
  };

  // Ends the request's own context once its body is released: the parent context holds it until then.
  class CancelOnClose final : public httpclient::BodyReader {
   public:
    CancelOnClose(std::unique_ptr<httpclient::BodyReader> body, base::CancelFunc cancel)
        : body_(std::move(body)), cancel_(std::move(cancel)) {}
    // Covers a body dropped without Close. The inner body goes first, while its context is still
    // live. After an earlier Close the cancel runs a second time, so it has to tolerate repeats.
    ~CancelOnClose() override {
      body_.reset();
      cancel_();
    }
    base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override { return body_->Read(ctx, buf); }
    void Close() override {
      body_->Close();
      cancel_();
    }

   private:
    std::unique_ptr<httpclient::BodyReader> body_;
    base::CancelFunc cancel_;
  };

  const std::shared_ptr<httpclient::RoundTripperInterface> delegate_;
  const std::chrono::nanoseconds timeout_;
};

}  // namespace

// The kind appears as its number: a 403 gives "error kind: 1; status: 403".
std::string ClientError::Error() const {
  return "error kind: " + std::to_string(static_cast<int>(Kind)) + "; status: " + std::to_string(StatusCode);
}

// The message and the payload come from the same object. IsForbidden and IsUnauthorized look at
// the payload and not at the text, so rewording the message does not affect them.
base::Error NewClientError(int status) {
  auto payload = std::make_shared<ClientError>();
  payload->StatusCode = status;
  payload->Kind = status == 401 ? ErrorKindUnauthorized : status == 403 ? ErrorKindForbidden : ErrorKindOther;
  return base::Error(payload->Error()).WithPayload(payload);
}

bool IsForbidden(const base::Error& err) {
  const auto* e = err.As<ClientError>();
  return e != nullptr && e->Kind == ErrorKindForbidden;
}

bool IsUnauthorized(const base::Error& err) {
  const auto* e = err.As<ClientError>();
  return e != nullptr && e->Kind == ErrorKindUnauthorized;
}

// Each path that received an answer closes the body before returning. Exceptions thrown by
// `decode` are not caught here; the overload taking a target pointer converts nlohmann's
// exceptions itself.
std::shared_ptr<ResponseHandler> JsonResponseHandler(std::function<base::Result<void>(const nlohmann::json&)> decode) {
  return std::make_shared<ResponseHandlerStruct>(
      "application/json",
      [decode = std::move(decode)](const base::Context& ctx,
                                   base::Result<httpclient::Response> response) -> base::Result<void> {
        // The transport's error is passed on without added text, so callers see the context's
        // error as Client::Do set it.
        if (!response) return base::Fail(response.error());
        httpclient::BodyReader& body = *response->body;
        if (response->status_code != 200) {
          body.Close();
          return base::Fail(NewClientError(response->status_code));
        }
        const std::string content_type = response->header.Get("Content-Type");
        // Checked before reading, so an HTML page sent with status 200 is reported by its type and
        // not as a syntax error. The message quotes the header as received, parameters included.
        if (MediaType(content_type) != "application/json") {
          body.Close();
          return base::Fail("unexpected Content-Type in response: " + base::Quote(content_type));
        }
        auto data = httpclient::ReadAll(ctx, body);
        // Closed before the read's result is examined, which covers success and failure alike.
        body.Close();
        if (!data) return base::Fail(base::Wrap(data.error(), "response body read"));
        // With exceptions off, bad input gives a discarded value, which must be tested before
        // `decode` sees it. An empty body counts as bad input too.
        nlohmann::json doc = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
        base::Result<void> decoded = doc.is_discarded() ? base::Fail("syntax error: the body is not JSON") : decode(doc);
        if (!decoded) return base::Fail(base::Wrap(decoded.error(), "WithJsonResponseHandler: json.Unmarshal"));
        return base::Ok();
      });
}

std::shared_ptr<ResponseHandler> NoContentResponseHandler() {
  return std::make_shared<ResponseHandlerStruct>(
      "", [](const base::Context& ctx, base::Result<httpclient::Response> response) -> base::Result<void> {
        if (!response) return base::Fail(response.error());
        httpclient::BodyReader& body = *response->body;
        const int status = response->status_code;
        if (status == 200 || status == 204) {
          std::array<char, 1024> buf;
          // Full reads empty the limit in 8 rounds of 1024 bytes. After a short read of 500 bytes,
          // 7692 remain and the next round asks for 1024 again; `want` shrinks once less than a
          // buffer is left. A read error just ends the loop, since the status has already decided
          // that the call succeeds.
          for (size_t drained = 0; drained < kMaxDrainBytes;) {
            const size_t want = std::min(buf.size(), kMaxDrainBytes - drained);
            auto n = body.Read(ctx, std::span<char>(buf.data(), want));
            if (!n || *n == 0) break;
            drained += *n;
          }
          body.Close();
          return base::Ok();
        }
        body.Close();
        return base::Fail(NewClientError(status));
      });
}

std::shared_ptr<ResponseHandler> NakedResponseHandler(std::optional<httpclient::Response>* slot) {
  return std::make_shared<ResponseHandlerStruct>(
      "", [slot](const base::Context&, base::Result<httpclient::Response> response) -> base::Result<void> {
        // On a transport error the slot keeps whatever it held before. On success the body moves
        // into it still open, and the request's context lives until that body is closed or
        // destroyed.
        if (!response) return base::Fail(response.error());
        *slot = std::move(*response);
        return base::Ok();
      });
}

namespace {
// The header set is created on first use, so options that add one header work whether or not
// WithHeader came before them.
httpclient::Header& EnsureHeader(DoConfig& c) {
  if (!c.Header) c.Header.emplace();
  return *c.Header;
}
}  // namespace

// The captured value is copied into the settings, not moved, so one option object can be applied
// to several calls. The request options below follow the same rule.
DoOption WithMethod(std::string method) {
  return [method = std::move(method)](DoConfig& c) -> base::Result<void> {
    c.Method = method;
    return base::Ok();
  };
}

DoOption WithPath(std::string path) {
  return [path = std::move(path)](DoConfig& c) -> base::Result<void> {
    c.Path = path;
    return base::Ok();
  };
}

DoOption WithQuery(base::Values query) {
  return [query = std::move(query)](DoConfig& c) -> base::Result<void> {
    c.Query = query;
    return base::Ok();
  };
}

DoOption WithHeader(httpclient::Header header) {
  return [header = std::move(header)](DoConfig& c) -> base::Result<void> {
    if (!c.Header) {
      // With no headers so far, the whole set is taken over; otherwise the names are merged one by
      // one below, so headers set by earlier options survive unless named again.
      c.Header = header;
      return base::Ok();
    }
    for (const auto& [name, values] : header.Raw()) c.Header->Raw()[name] = values;
    return base::Ok();
  };
}

DoOption WithJWT(bool jwt) {
  return [jwt](DoConfig& c) -> base::Result<void> {
    c.JWT = jwt;
    return base::Ok();
  };
}

// The agent token and the job token travel in different headers, so one request can carry both.
DoOption WithAgentToken(std::string token) {
  return [token = std::move(token)](DoConfig& c) -> base::Result<void> {
    EnsureHeader(c).Set("Authorization", "Bearer " + token);
    return base::Ok();
  };
}

DoOption WithJobToken(std::string token) {
  return [token = std::move(token)](DoConfig& c) -> base::Result<void> {
    EnsureHeader(c).Set("Job-Token", token);
    return base::Ok();
  };
}

// The option shares its reader with the request. Applying it a second time hands over the same
// reader, which continues where the first request stopped; the string overload starts from the
// beginning each time.
DoOption WithRequestBody(std::shared_ptr<httpclient::BodyReader> body, std::string content_type, int64_t length) {
  return [body = std::move(body), content_type = std::move(content_type), length](DoConfig& c) -> base::Result<void> {
    c.Body = body;
    c.BodyLength = length;
    // An empty content type leaves a Content-Type set by an earlier option in place.
    if (!content_type.empty()) EnsureHeader(c).Set("Content-Type", content_type);
    return base::Ok();
  };
}

DoOption WithRequestBody(std::string body, std::string content_type) {
  return [body = std::move(body), content_type = std::move(content_type)](DoConfig& c) -> base::Result<void> {
    // A fresh reader per application: the option's own copy of the bytes stays intact.
    c.Body = httpclient::StringBody(body);
    c.BodyLength = static_cast<int64_t>(body.size());
    if (!content_type.empty()) EnsureHeader(c).Set("Content-Type", content_type);
    return base::Ok();
  };
}

// The value is serialized right away, so it need not outlive this call. dump throws on strings
// that are not valid UTF-8; as a DoOption is the only thing returned here, the failure is stored
// in one and comes out when Client::Do applies it.
DoOption WithJsonRequestBody(const nlohmann::json& value) {
  std::string text;
  std::optional<std::string> failure;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    failure = e.what();
  }
  if (failure) {
    return [failure = *failure](DoConfig&) -> base::Result<void> {
      return base::Fail("WithJsonRequestBody: json.Marshal: " + failure);
    };
  }
  return WithRequestBody(std::move(text), "application/json");
}

DoOption WithResponseHandler(std::shared_ptr<ResponseHandler> handler) {
  return [handler = std::move(handler)](DoConfig& c) -> base::Result<void> {
    c.Handler = handler;
    // The handler is called at once, so it must not be null. An empty Accept leaves the header as
    // earlier options set it.
    if (std::string accept = handler->Accept(); !accept.empty()) EnsureHeader(c).Set("Accept", std::move(accept));
    return base::Ok();
  };
}

ClientOption WithTracer(std::shared_ptr<pillar::tracing::Tracer> tracer) {
  return [tracer = std::move(tracer)](ClientConfig& c) { c.Tracer = tracer; };
}
ClientOption WithLogger(pillar::log::Logger log) {
  return [log = std::move(log)](ClientConfig& c) { c.Log = log; };
}
ClientOption WithTLSConfig(std::string ca_certificate_file) {
  return [ca = std::move(ca_certificate_file)](ClientConfig& c) { c.CaCertificateFile = ca; };
}
ClientOption WithRateLimiter(std::shared_ptr<tool::httpz::Limiter> limiter) {
  return [limiter = std::move(limiter)](ClientConfig& c) { c.RateLimiter = limiter; };
}
ClientOption WithCorrelationClientName(std::string name) {
  return [name = std::move(name)](ClientConfig& c) { c.CorrelationClientName = name; };
}
ClientOption WithUserAgent(std::string user_agent) {
  return [user_agent = std::move(user_agent)](ClientConfig& c) { c.UserAgent = user_agent; };
}

namespace {
ClientConfig ApplyClientOptions(const std::vector<ClientOption>& options) {
  ClientConfig config;
  for (const auto& option : options) option(config);
  // Looked up after the options have run, so passing a null tracer also ends up with the global
  // one.
  if (!config.Tracer) config.Tracer = pillar::tracing::GlobalTracer();
  return config;
}

// The layers are wrapped from the inside out, so a request meets them in reverse order of this
// code: tracing, correlation, limiter if set, header timeout, transport. Tracing therefore
// encloses the time spent waiting for the limiter.
std::shared_ptr<httpclient::RoundTripperInterface> BuildTransport(ClientConfig config) {
  // A transport given in the settings is used as it is; the CA file then has no effect, since it
  // is read only when the libcurl transport is made.
  std::shared_ptr<httpclient::RoundTripperInterface> rt = config.Transport;
  if (!rt) {
    // Every answer of the web application is read with blocking reads by the thread that asked (the handlers
    // below and their callers): that thread sends the request and receives the answer itself.
    rt = httpclient::NewCurlTransport(httpclient::CurlTransportOptions{
        .connect_timeout = std::chrono::seconds(30),
        .ca_file = config.CaCertificateFile,
        .transfer_on_caller = true,
    });
  }
  rt = std::make_shared<HeaderTimeoutRoundTripper>(std::move(rt), config.ResponseHeaderTimeout);
  if (config.RateLimiter) rt = std::make_shared<tool::httpz::RateLimitingRoundTripper>(std::move(rt), config.RateLimiter);
  std::vector<pillar::correlation::InstrumentedRoundTripperOption> correlation;
  if (!config.CorrelationClientName.empty()) {
    correlation.push_back(pillar::correlation::WithClientName(config.CorrelationClientName));
  }
  rt = pillar::correlation::NewInstrumentedRoundTripper(std::move(rt), std::move(correlation));
  return tool::tracing::NewRoundTripper(std::move(rt), {tool::tracing::WithRoundTripperTracer(config.Tracer),
                                                       tool::tracing::WithLogger(config.Log)});
}

// The base URL's path with the request's path after it: a web application served below a sub-path keeps
// it.
std::string JoinPath(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Exactly one slash joins the two parts: "/sub/" and "/api/x" give "/sub/api/x", "/sub" and
  // "api" give "/sub/api", and an empty base with an empty path gives "/".
  if (path.empty() || path.front() != '/') return std::string(base) + "/" + std::string(path);
  return std::string(base) + std::string(path);
}
}  // namespace

Client::Client(base::Url backend, std::string auth_secret, std::vector<ClientOption> options)
    : Client(std::move(backend), std::move(auth_secret), ApplyClientOptions(options)) {}

// Members are initialized in the order the class declares them. `transport_` is declared last and
// moves `config` away, so the members read from `config` must stay declared before it.
Client::Client(base::Url backend, std::string auth_secret, ClientConfig config)
    : backend_(std::move(backend)),
      auth_secret_(std::move(auth_secret)),
      user_agent_(config.UserAgent),
      now_(config.Now),
      transport_(BuildTransport(std::move(config))) {}

// Called for each request that asks for a token, because a token is valid for just a few seconds.
// The clock comes from the settings, so the time claims follow a replaced clock.
base::Result<std::string> Client::SignJwt() const {
  return api::JwtCredentials(auth_secret_, std::string(kJwtAudience), std::string(kJwtIssuer), true, now_).NewToken();
}

base::Result<void> Client::Do(const base::Context& ctx, const std::vector<DoOption>& options) {
  DoConfig config;
  for (const auto& option : options) {
    if (auto applied = option(config); !applied) return applied;
  }
  if (!config.Handler) return base::Fail("missing response handler");

  httpclient::Request request;
  request.method = config.Method;
  // Starts from a copy of the base URL, whose scheme and host are kept. Its query and fragment are
  // not carried over, and the escaped path is cleared because it would describe the base path and
  // not the joined one.
  request.url = backend_;
  request.url.path = JoinPath(backend_.path, config.Path);
  request.url.raw_path.clear();
  request.url.raw_query = config.Query.Encode();
  request.url.force_query = false;
  request.url.fragment.clear();
  request.url.raw_fragment.clear();
  if (config.Header) request.header = std::move(*config.Header);
  if (config.Body) {
    // A request owns its body through a unique_ptr, while the option may still hold the same
    // reader; the wrapper joins the two kinds of ownership.
    request.body = std::make_unique<SharedBody>(std::move(config.Body));
    request.content_length = config.BodyLength;
  }
  // Runs after the options' headers are in place, so the signed token replaces a value an option
  // gave under the same name. A signing failure ends the call before anything is sent.
  if (config.JWT) {
    auto token = SignJwt();
    if (!token) return base::Fail(base::Wrap(token.error(), "sign JWT"));
    request.header.Set(kJwtApiRequestHeader, std::move(*token));
  }
  // The client's user agent likewise wins over one set by an option; when it is empty, the
  // option's stays.
  if (!user_agent_.empty()) request.header.Set("User-Agent", user_agent_);

  auto response = transport_->RoundTrip(ctx, std::move(request));
  // A cancelled transfer can surface as some transport error, so the context's own error takes its
  // place and callers can recognize a cancellation or deadline. An answer that did arrive is kept
  // even if the context has ended since.
  if (!response && ctx.Done()) response = base::Fail(*ctx.Err());
  return config.Handler->Handle(ctx, std::move(response));
}

api::TavrinInfo TavrinInfo::ToTavrinInfo() const {
  return api::TavrinInfo{.Address = Address, .Token = Token, .Features = Features};
}

::tavrin::Repository TavrinRepository::ToProtoRepository() const {
  ::tavrin::Repository repo;
  repo.set_storage_name(StorageName);
  repo.set_relative_path(RelativePath);
  repo.set_vn_repository(VnRepository);
  repo.set_vn_project_path(VnProjectPath);
  return repo;
}

// For a value that is not an object, nlohmann's find returns end, so GetIfPresent would treat each
// key as missing and leave an empty record without complaint. Throwing the library's own type
// error lets the JSON handler report it: an array gives "type must be object, but is array".
void RequireObject(const nlohmann::json& j) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  }
}

// Keys that are missing or null leave the field as it was, so decode into a fresh record to avoid
// keeping old values.
void from_json(const nlohmann::json& j, TavrinInfo& info) {
  RequireObject(j);
  GetIfPresent(j, "address", info.Address);
  GetIfPresent(j, "token", info.Token);
  GetIfPresent(j, "features", info.Features);
}

// Fields are filled in order, so a type mismatch leaves the earlier ones written: with a number
// under "relative_path", StorageName may already be set when the exception leaves.
void from_json(const nlohmann::json& j, TavrinRepository& repo) {
  RequireObject(j);
  GetIfPresent(j, "storage_name", repo.StorageName);
  GetIfPresent(j, "relative_path", repo.RelativePath);
  GetIfPresent(j, "vn_repository", repo.VnRepository);
  GetIfPresent(j, "vn_project_path", repo.VnProjectPath);
}

}  // namespace agent_server::varnel
