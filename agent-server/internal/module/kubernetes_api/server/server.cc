#include "agent-server/internal/module/kubernetes_api/server/server.h"

#include <google/protobuf/descriptor.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent-server/internal/module/usage_metrics/usage_tracker.h"
#include "agent-server/internal/tool/errz/errz.h"
#include "agent-server/internal/tool/grpctool/relay.h"
#include "agent-server/internal/tool/grpctool/stream_visitor.h"
#include "agent-server/internal/tool/httpz/header.h"
#include "agent-server/internal/tool/httpz/httpz.h"
#include "agent-server/internal/tool/logz/logz.h"
#include "agent-server/internal/tool/prototool/prototool.h"
#include "agent-server/internal/tool/tlstool/tlstool.h"
#include "agent-server/internal/varnel/client.h"
#include "base/mutex.h"
#include "base/probe.h"
#include "base/scope_guard.h"
#include "base/serial_steps.h"
#include "base/url.h"
#include "internal/tool/grpctool/grpctool.pb.h"
#include "pillar/correlation/context.h"
#include "pillar/correlation/generator.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/status.h"

namespace agent_server::module::kubernetes_api::server {
namespace {

namespace httpz = tool::httpz;
using ::varnel::agent::grpctool::HttpRequest;
using ::varnel::agent::grpctool::HttpResponse;
using ::varnel::agent::ostrelcfg::ConfigurationFile;
using ::varnel::agent::ostrelcfg::KubernetesApiCF;

constexpr char kAuthorizationHeader[] = "Authorization";
constexpr char kBearerPrefix[] = "Bearer ";
constexpr char kTokenTypeCi[] = "ci";
constexpr char kAllowedAgentsPath[] = "/api/v4/job/allowed_agents";
constexpr size_t kReadBufferSize = 32 * 1024;

constexpr std::chrono::seconds kReadTimeout{1};
constexpr std::chrono::seconds kWriteTimeout{15};
constexpr std::chrono::seconds kIdleTimeout{60};
constexpr std::chrono::seconds kShutdownTimeout{15};

// Job checks share the web application's rate limit with agent lookups, and nobody is authenticated before
// one: these bound what clients that are not yet authenticated can take of it. At the default 10 requests a
// second, the checks in progress hold at most half a second of it, of which one client address holds at
// most two requests.
constexpr size_t kMaxJobChecks = 5;
constexpr size_t kMaxJobChecksPerAddress = 2;
constexpr char kRetryAfterSeconds[] = "1";
// How long a job token the web application refused is refused without asking it again, and how many such
// tokens are remembered.
constexpr std::chrono::seconds kRefusedTokenTtl{10};
constexpr size_t kMaxRefusedTokens = 10000;

// Removed from every relayed request: they describe the job's connection to us, not a request to the
// cluster.
constexpr std::array<std::string_view, 9> kHopHeaders = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

// The web application's answer about a CI job; only the allowed agents' IDs decide anything.
struct AllowedAgent {
  int64_t id = 0;
  int64_t config_project_id = 0;
};
struct JobInfo {
  std::vector<AllowedAgent> allowed_agents;
  int64_t job_id = 0;
  int64_t pipeline_id = 0;
  int64_t project_id = 0;
  int64_t user_id = 0;
  std::string username;
};

void ReadId(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  varnel::RequireObject(*it);
  varnel::GetIfPresent(*it, "id", out);
}

void from_json(const nlohmann::json& j, AllowedAgent& a) {
  varnel::RequireObject(j);
  varnel::GetIfPresent(j, "id", a.id);
  ReadId(j, "config_project", a.config_project_id);
}

void from_json(const nlohmann::json& j, JobInfo& info) {
  varnel::RequireObject(j);
  varnel::GetIfPresent(j, "allowed_agents", info.allowed_agents);
  ReadId(j, "job", info.job_id);
  ReadId(j, "pipeline", info.pipeline_id);
  ReadId(j, "project", info.project_id);
  if (auto it = j.find("user"); it != j.end() && !it->is_null()) {
    varnel::RequireObject(*it);
    varnel::GetIfPresent(*it, "id", info.user_id);
    varnel::GetIfPresent(*it, "username", info.username);
  }
}

struct Credentials {
  int64_t agent_id = 0;
  std::string job_token;
};

base::Error HeaderError(std::string_view what) { return base::Error(fmt::format("{} header: {}", kAuthorizationHeader, what)); }

base::Result<Credentials> GetAgentIdAndJobTokenFromHeader(std::string_view header) {
  if (!header.starts_with(kBearerPrefix)) return base::Fail(HeaderError(fmt::format("expecting {}token", kBearerPrefix)));
  std::string_view rest = header.substr(std::string_view(kBearerPrefix).size());
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return base::Fail(HeaderError("invalid value"));
  if (rest.substr(0, colon) != kTokenTypeCi) return base::Fail(HeaderError("unknown token type"));
  rest = rest.substr(colon + 1);
  colon = rest.find(':');
  if (colon == std::string_view::npos) return base::Fail(HeaderError("invalid value"));
  std::string_view id_text = rest.substr(0, colon);
  // A leading "+" is accepted as a sign, as the usual decimal parsers do.
  std::string_view digits = id_text.starts_with('+') ? id_text.substr(1) : id_text;
  int64_t agent_id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), agent_id);
  if (digits.empty() || (id_text.starts_with('+') && digits.starts_with('-')) || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return base::Fail(HeaderError(fmt::format("failed to parse: parsing \"{}\": {}", id_text, why)));
  }
  std::string_view token = rest.substr(colon + 1);
  if (token.empty()) return base::Fail(HeaderError("empty token"));
  return Credentials{.agent_id = agent_id, .job_token = std::string(token)};
}

base::Result<Credentials> GetAgentIdAndJobTokenFromRequest(const pillar::httpserver::Request& r) {
  const std::vector<std::string>* values = r.header.Values(kAuthorizationHeader);
  if (values == nullptr || values->empty()) return base::Fail(HeaderError("expecting token"));
  if (values->size() > 1) {
    return base::Fail(HeaderError(fmt::format("expecting a single header, got {}", values->size())));
  }
  return GetAgentIdAndJobTokenFromHeader(values->front());
}

// The job's headers as the agent gets them: without what belongs to the job's connection to us.
httpz::Header HeaderFromHttpRequestHeader(const httpz::Header& in) {
  httpz::Header h = in;
  h.Del("Host");
  h.Del(kAuthorizationHeader);
  httpz::RemoveConnectionHeaders(h);
  for (std::string_view name : kHopHeaders) h.Del(name);
  return h;
}

// Job tokens the web application refused, with its answer (401 or 403), for `kRefusedTokenTtl`: a client
// that repeats a refused token is answered without taking the rate limit again. Only digests are kept.
// Thread-safe.
class RefusedTokens {
 public:
  std::optional<int> Lookup(std::string_view token) {
    const std::string key = Digest(token);
    base::MutexLock lock(&mu_);
    Expire(std::chrono::steady_clock::now());
    auto it = statuses_.find(key);
    if (it == statuses_.end()) return std::nullopt;
    return it->second;
  }

  void Add(std::string_view token, int status) {
    std::string key = Digest(token);
    base::MutexLock lock(&mu_);
    const auto now = std::chrono::steady_clock::now();
    Expire(now);
    if (statuses_.size() >= kMaxRefusedTokens) Pop();
    if (!statuses_.emplace(key, status).second) return;
    order_.push_back({now + kRefusedTokenTtl, std::move(key)});
  }

 private:
  static std::string Digest(std::string_view token) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
  }

  void Expire(std::chrono::steady_clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    while (!order_.empty() && order_.front().first <= now) Pop();
  }

  void Pop() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    statuses_.erase(order_.front().second);
    order_.pop_front();
  }

  base::Mutex mu_;
  std::unordered_map<std::string, int> statuses_ ABSL_GUARDED_BY(mu_);
  // Oldest first, so also in the order they expire.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_ ABSL_GUARDED_BY(mu_);
};

// Counts the job checks in progress, in total and per client address, refusing one beyond either bound.
// Thread-safe.
class JobCheckGate {
 public:
  // Leaves the gate when destroyed.
  class Pass {
   public:
    Pass(JobCheckGate& gate, std::string address) : gate_(gate), address_(std::move(address)) {}
    ~Pass() { gate_.Leave(address_); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    JobCheckGate& gate_;
    const std::string address_;
  };

  // A pass for a check from `address`, or none when either bound is reached.
  std::unique_ptr<Pass> Enter(std::string address) {
    {
      base::MutexLock lock(&mu_);
      if (total_ >= kMaxJobChecks) return nullptr;
      size_t& mine = per_address_[address];
      if (mine >= kMaxJobChecksPerAddress) return nullptr;
      ++mine;
      ++total_;
    }
    return std::make_unique<Pass>(*this, std::move(address));
  }

 private:
  void Leave(const std::string& address) {
    base::MutexLock lock(&mu_);
    --total_;
    auto it = per_address_.find(address);
    if (--it->second == 0) per_address_.erase(it);
  }

  base::Mutex mu_;
  size_t total_ ABSL_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, size_t> per_address_ ABSL_GUARDED_BY(mu_);
};

// The host part of "host:port" or "[host]:port"; the whole text when it has no port.
std::string ClientHost(std::string_view remote_addr) {
  if (remote_addr.starts_with('[')) {
    if (size_t end = remote_addr.find(']'); end != std::string_view::npos) return std::string(remote_addr.substr(1, end - 1));
  }
  if (size_t colon = remote_addr.rfind(':'); colon != std::string_view::npos) return std::string(remote_addr.substr(0, colon));
  return std::string(remote_addr);
}

// How a relay direction failed: the status the job gets when nothing of the answer has been written yet.
struct FailureStatus final : base::ErrorPayload {
  explicit FailureStatus(int s) : status(s) {}
  int status;
};

const base::Error kTooManyJobChecks("too many CI job token checks in progress");

base::Error Failure(int status) {
  return base::Error("errorFunc").WithPayload(std::make_shared<FailureStatus>(status));
}

// Matches on a path-segment boundary, so that "/k8sx" is not under "/k8s"; a trailing "/" of the prefix
// belongs to the boundary. The rest keeps its leading "/" ("/" when nothing is left).
std::optional<std::string> StripPrefix(std::string_view path, std::string_view prefix) {
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  if (!rest.empty() && !rest.starts_with('/')) return std::nullopt;
  if (rest.empty()) return std::string("/");
  return std::string(rest);
}

// Carries the agent's answer to the job. Each message is handled on the thread that received it and its
// bytes are queued for the job's connection from there, holding no thread while the agent or the job is
// slow. One step is in flight at a time: a receive, or a piece waiting for the connection (its head, or room
// in its queue), so the answer is never held beyond one message and that queue.
class AnswerPump : public std::enable_shared_from_this<AnswerPump> {
 public:
  AnswerPump(const tool::grpctool::StreamVisitor& visitor, std::shared_ptr<pillar::rpc::ClientStream> stream,
             pillar::httpserver::ResponseWriter& w, std::move_only_function<void(base::Result<void>)> ended)
      : visitor_(visitor), stream_(std::move(stream)), w_(w), ended_(std::move(ended)) {}

  // `ended` runs once the answer has ended and nothing of it is in flight: with success when the stream
  // ended where it may, otherwise with the first failure.
  void Start() { Receive(); }

  // Whether the status went to the writer; valid once `ended` ran.
  bool HeaderWritten() const { return header_written_; }
  // Whether the job's connection failed (the job went away or stalled); valid once `ended` ran.
  bool WriteFailed() const { return write_failed_; }

 private:
  void Receive() {
    steps_.Run([self = shared_from_this()] {
      self->msg_.Clear();
      self->stream_->RecvAsync(&self->msg_, [self](base::Result<void> r) {
        if (self->Handle(std::move(r))) self->Receive();
      });
    });
  }

  // One received message; whether to receive the next one now.
  bool Handle(base::Result<void> received) {
    if (!received) {
      base::probe::Here("kapi.answer_end");
      if (!base::Is(received.error(), pillar::rpc::kEOF)) return End(std::move(received));
      return End(visitor_.TransitionToEnd(state_));
    }
    auto to = visitor_.Transition(state_, msg_);
    if (!to) return End(base::Fail(std::move(to).error()));
    state_ = *to;
    switch (msg_.message_case()) {
      case HttpResponse::kHeader: {
        base::probe::Here("kapi.answer_head");
        auto written = WriteHeader(msg_.header());
        if (!written) return End(std::move(written));
        return true;
      }
      case HttpResponse::kData:
        base::probe::Here("kapi.answer_data");
        return Data(std::move(*msg_.mutable_data()->mutable_data()));
      case HttpResponse::kTrailer:
        base::probe::Here("kapi.answer_trailer");
        return true;
      default:
        return true;
    }
  }

  base::Result<void> WriteHeader(const HttpResponse::Header& header) {
    const auto& resp = header.response();
    if (resp.status_code() < 100 || resp.status_code() > 999) {
      return base::Fail(fmt::format("invalid HTTP status code {}", resp.status_code()));
    }
    httpz::Header h = tool::prototool::HttpHeader(resp);
    httpz::RemoveConnectionHeaders(h);
    for (const auto& [name, values] : h.Raw()) {
      w_.Header().Del(name);
      for (const std::string& v : values) w_.Header().Add(name, v);
    }
    // An answer of unknown length may be a stream of small events (a watch): its head and first bytes go
    // out at once instead of waiting in the HTTP layer until it has a few KiB or the answer ends. After
    // that first flush every write leaves as it comes.
    flush_first_data_ = !w_.Header().Has("Content-Length");
    w_.WriteHeader(resp.status_code());
    header_written_ = true;
    return base::Ok();
  }

  bool Data(std::string data) {
    const bool flush = std::exchange(flush_first_data_, false);
    auto queued = w_.WriteNoWait(data, [self = shared_from_this(), flush](base::Result<void> r) {
      if (!r) {
        self->write_failed_ = true;
        self->End(std::move(r));
        return;
      }
      if (flush) {
        self->Flush();
        return;
      }
      self->Receive();
    });
    if (!queued) {
      write_failed_ = true;
      return End(base::Fail(std::move(queued).error()));
    }
    if (*queued == pillar::httpserver::ResponseWriter::Queued::kLater) return false;
    if (!flush) return true;
    Flush();
    return false;
  }

  void Flush() {
    w_.FlushNoWait([self = shared_from_this()](base::Result<void> r) {
      if (!r) {
        self->write_failed_ = true;
        self->End(std::move(r));
        return;
      }
      self->Receive();
    });
  }

  // Nothing of this pump touches the stream or the writer after this.
  bool End(base::Result<void> r) {
    auto ended = std::move(ended_);
    ended(std::move(r));
    return false;
  }

  const tool::grpctool::StreamVisitor& visitor_;
  const std::shared_ptr<pillar::rpc::ClientStream> stream_;
  pillar::httpserver::ResponseWriter& w_;
  std::move_only_function<void(base::Result<void>)> ended_;
  // The steps below run one after another, each started by the one before, possibly on different threads.
  base::SerialSteps steps_;
  HttpResponse msg_;
  int32_t state_ = tool::grpctool::kStartState;
  bool flush_first_data_ = false;
  bool header_written_ = false;
  bool write_failed_ = false;
};

class Proxy {
 public:
  Proxy(const modserver::Config& config, usage_metrics::Counter& request_count)
      : log_(config.Log),
        api_(config.Api),
        conn_(config.AgentConn),
        varnel_client_(config.VarnelClient),
        request_count_(request_count),
        server_name_(fmt::format("{}/{}/{}", config.OstrelName, config.Version, config.CommitId)),
        url_path_prefix_(config.Config.agent().kubernetes_api().url_path_prefix()) {
    auto v = tool::grpctool::NewStreamVisitor(HttpResponse::default_instance());
    if (v) stream_visitor_ = std::move(*v);
    else visitor_error_ = v.error();
  }

  base::Result<void> Ready() const {
    if (visitor_error_) return base::Fail(*visitor_error_);
    return base::Ok();
  }

  void Serve(pillar::httpserver::ResponseWriter& w, pillar::httpserver::Request& r) const {
    w.Header().Set("Server", server_name_);
    const std::string correlation_id = pillar::correlation::SafeRandomID();
    pillar::log::Logger log = log_.With({tool::logz::CorrelationId(correlation_id)});

    auto credentials = GetAgentIdAndJobTokenFromRequest(r);
    if (!credentials) {
      log.Debug("Unauthorized: header", {pillar::log::Field::Err(credentials.error())});
      pillar::httpserver::Error(w, credentials.error().Text(), 401);
      return;
    }
    log = log.With({tool::logz::AgentId(credentials->agent_id)});
    const base::Context ctx = pillar::correlation::ContextWithCorrelation(r.context, correlation_id);

    auto job = CheckJob(ctx, credentials->job_token, r.remote_addr);
    if (!job) {
      if (base::Is(job.error(), kTooManyJobChecks)) {
        log.Debug("Too many requests: CI job token checks in progress");
        w.Header().Set("Retry-After", kRetryAfterSeconds);
        w.WriteHeader(429);
      } else if (varnel::IsUnauthorized(job.error())) {
        log.Debug("Unauthorized: CI job token");
        w.WriteHeader(401);
      } else if (varnel::IsForbidden(job.error())) {
        log.Debug("Forbidden: CI job token");
        w.WriteHeader(403);
      } else {
        api_.HandleProcessingError(ctx, log, "Failed to get allowed agents for CI job token", job.error());
        w.WriteHeader(500);
      }
      return;
    }
    const AllowedAgent* allowed = nullptr;
    for (const AllowedAgent& a : job->allowed_agents) {
      if (a.id == credentials->agent_id) {
        allowed = &a;
        break;
      }
    }
    if (allowed == nullptr) {
      log.Debug("Forbidden: agentId is not allowed");
      w.WriteHeader(403);
      return;
    }

    auto path = base::PathUnescape(r.RawPath());
    if (!path) {
      pillar::httpserver::Error(w, "400 Bad Request", 400);
      return;
    }
    std::optional<std::string> url_path = StripPrefix(*path, url_path_prefix_);
    if (!url_path) {
      log.Debug("Bad request: URL does not start with expected prefix",
                {tool::logz::UrlPath(*path), tool::logz::UrlPathPrefix(url_path_prefix_)});
      w.WriteHeader(400);
      return;
    }

    request_count_.Inc();
    PipeStreams(ctx, log, credentials->agent_id, *url_path, w, r);
  }

 private:
  // The web application's answer for `job_token`, unless it refused that token a moment ago (then the same
  // refusal), or too many checks are in progress (then `kTooManyJobChecks`).
  base::Result<JobInfo> CheckJob(const base::Context& ctx, const std::string& job_token,
                                 std::string_view remote_addr) const {
    if (std::optional<int> status = refused_tokens_.Lookup(job_token)) {
      return base::Fail(varnel::NewClientError(*status));
    }
    std::unique_ptr<JobCheckGate::Pass> pass = job_checks_.Enter(ClientHost(remote_addr));
    if (pass == nullptr) return base::Fail(kTooManyJobChecks);
    base::probe::Here("kapi.job_check");
    auto job = GetJobInfo(ctx, job_token);
    base::probe::Here("kapi.job_checked");
    if (!job) {
      if (varnel::IsUnauthorized(job.error())) refused_tokens_.Add(job_token, 401);
      if (varnel::IsForbidden(job.error())) refused_tokens_.Add(job_token, 403);
    }
    return job;
  }

  base::Result<JobInfo> GetJobInfo(const base::Context& ctx, const std::string& job_token) const {
    JobInfo info;
    auto done = varnel_client_.Do(ctx, {
                                           varnel::WithPath(kAllowedAgentsPath),
                                           varnel::WithJobToken(job_token),
                                           varnel::WithJWT(false),
                                           varnel::WithResponseHandler(varnel::JsonResponseHandler(&info)),
                                       });
    if (!done) return base::Fail(done.error());
    return info;
  }

  void PipeStreams(const base::Context& ctx, const pillar::log::Logger& log, int64_t agent_id,
                   const std::string& url_path, pillar::httpserver::ResponseWriter& w, pillar::httpserver::Request& r) const {
    auto [group_ctx, cancel] = base::WithCancel(ctx);
    pillar::rpc::Metadata md;
    md.Set(kRoutingAgentIdMetadataKey, {std::to_string(agent_id)});
    const base::Context stream_ctx = pillar::rpc::WithOutgoingMetadata(group_ctx, std::move(md));
    base::probe::Here("kapi.stream_open");
    // The request's head follows at once.
    auto stream = conn_.NewStream(stream_ctx, kMakeRequestMethod, {.metadata_with_first_message = true});
    base::probe::Here("kapi.stream_opened");
    if (!stream) {
      cancel();
      api_.HandleProcessingError(ctx, log, "Proxy failed to make outbound request", stream.error());
      w.WriteHeader(502);
      return;
    }
    // From here on the exchange waits on the agent and the job without a thread.
    auto relay = std::make_shared<Relay>(api_, *stream_visitor_, ctx, log, w, r,
                                         std::make_shared<pillar::rpc::ClientStream>(std::move(*stream)),
                                         std::move(cancel), w.Detach());
    relay->Start(url_path);
  }

  // One relayed request, from the opened stream to the end of the job's answer, holding no thread: the
  // request direction reads the job's body as it comes and queues it on the stream, the response direction
  // is the `AnswerPump`. The first direction that fails cancels the stream; once both have ended, the
  // job's answer is completed, cut (when its head was written), or replaced by the failure's status.
  class Relay : public std::enable_shared_from_this<Relay> {
   public:
    Relay(modserver::API& api, const tool::grpctool::StreamVisitor& visitor, base::Context ctx,
          pillar::log::Logger log, pillar::httpserver::ResponseWriter& w, pillar::httpserver::Request& r,
          std::shared_ptr<pillar::rpc::ClientStream> stream, base::CancelFunc cancel,
          std::move_only_function<void()> end)
        : api_(api),
          visitor_(visitor),
          ctx_(std::move(ctx)),
          log_(std::move(log)),
          w_(w),
          r_(r),
          stream_(std::move(stream)),
          cancel_(std::move(cancel)),
          end_(std::move(end)) {}

    void Start(const std::string& url_path) {
      pump_ = std::make_shared<AnswerPump>(visitor_, stream_, w_, [self = shared_from_this()](base::Result<void> r) {
        self->AnswerEnded(std::move(r));
      });
      HttpRequest head;
      auto* req = head.mutable_header()->mutable_request();
      req->set_method(r_.method);
      *req->mutable_header() = tool::prototool::HttpHeaderToValuesMap(HeaderFromHttpRequestHeader(r_.header));
      req->set_url_path(url_path);
      *req->mutable_query() = tool::prototool::UrlValuesToValuesMap(base::ParseQuery(r_.RawQuery()).values);
      pump_->Start();
      tool::grpctool::SendQueued(stream_, std::move(head), [self = shared_from_this()](base::Result<void> sent) {
        base::probe::Here("kapi.request_head_sent");
        if (!sent) return self->Ended(base::Fail(self->SendFailed("Proxy failed to send header", sent.error())));
        self->ReadBody();
      });
    }

   private:
    void ReadBody() {
      up_steps_.Run([self = shared_from_this()] {
        self->buf_.resize(kReadBufferSize);
        self->r_.ReadBodyNoWait(self->buf_, [self](base::Result<size_t> n) { self->OnBody(std::move(n)); });
      });
    }

    void OnBody(base::Result<size_t> n) {
      if (!n) {
        api_.HandleProcessingError(stream_->Context(), log_, "Proxy failed to read request body", n.error());
        return Ended(base::Fail(Failure(400)));
      }
      if (*n == 0) return SendTrailer();
      HttpRequest data;
      data.mutable_data()->set_data(buf_.data(), *n);
      tool::grpctool::SendQueued(stream_, std::move(data), [self = shared_from_this()](base::Result<void> sent) {
        if (!sent) return self->Ended(base::Fail(self->SendFailed("Proxy failed to send data", sent.error())));
        self->ReadBody();
      });
    }

    void SendTrailer() {
      buf_ = {};
      HttpRequest trailer;
      trailer.mutable_trailer();
      tool::grpctool::SendQueued(stream_, std::move(trailer), [self = shared_from_this()](base::Result<void> sent) {
        if (!sent) return self->Ended(base::Fail(self->SendFailed("Proxy failed to send trailers", sent.error())));
        if (auto closed = self->stream_->CloseSend(); !closed) {
          return self->Ended(base::Fail(self->SendFailed("Proxy failed to send close frame", closed.error())));
        }
        base::probe::Here("kapi.request_sent");
        self->Ended(base::Ok());
      });
    }

    void AnswerEnded(base::Result<void> r) {
      if (r) return Ended(base::Ok());
      // A failed write to the job's connection: the job went away or stalled, nothing to report.
      if (!pump_->WriteFailed()) api_.HandleProcessingError(ctx_, log_, "Proxy failed to read response body", r.error());
      Ended(base::Fail(Failure(502)));
    }

    // The send error's own status is of no use to the job: it gets 502.
    base::Error SendFailed(std::string_view msg, const base::Error& err) const {
      (void)api_.HandleSendError(log_, msg, err);
      return Failure(502);
    }

    // Each direction ends once; the first failure cancels the stream, and the second end completes the job's
    // answer.
    void Ended(base::Result<void> r) {
      bool first_failure = false;
      bool both = false;
      {
        base::MutexLock lock(&mu_);
        if (!r && !failure_) {
          failure_ = r.error();
          first_failure = true;
        }
        both = ++ended_ == 2;
      }
      if (first_failure) cancel_();
      if (!both) return;
      cancel_();
      base::probe::Here("kapi.exchange_end");
      if (failure_) {
        if (pump_->HeaderWritten()) {
          w_.Abort();
        } else {
          const FailureStatus* failure = failure_->As<FailureStatus>();
          w_.WriteHeader(failure != nullptr ? failure->status : 502);
        }
      }
      // Nothing of this relay touches the writer or the request after this.
      auto end = std::move(end_);
      pump_.reset();
      end();
    }

    modserver::API& api_;
    const tool::grpctool::StreamVisitor& visitor_;
    const base::Context ctx_;
    const pillar::log::Logger log_;
    pillar::httpserver::ResponseWriter& w_;
    pillar::httpserver::Request& r_;
    const std::shared_ptr<pillar::rpc::ClientStream> stream_;
    const base::CancelFunc cancel_;
    std::move_only_function<void()> end_;
    std::shared_ptr<AnswerPump> pump_;
    // The request direction's steps, one after another.
    base::SerialSteps up_steps_;
    std::vector<char> buf_;
    base::Mutex mu_;
    int ended_ ABSL_GUARDED_BY(mu_) = 0;
    std::optional<base::Error> failure_ ABSL_GUARDED_BY(mu_);
  };

  const pillar::log::Logger log_;
  modserver::API& api_;
  const pillar::rpc::ClientConn conn_;
  varnel::ClientInterface& varnel_client_;
  usage_metrics::Counter& request_count_;
  const std::string server_name_;
  const std::string url_path_prefix_;
  std::unique_ptr<tool::grpctool::StreamVisitor> stream_visitor_;
  std::optional<base::Error> visitor_error_;
  mutable RefusedTokens refused_tokens_;
  mutable JobCheckGate job_checks_;
};

class Module final : public modserver::Module {
 public:
  Module(pillar::log::Logger log, std::unique_ptr<Proxy> proxy, const KubernetesApiCF& cfg,
         std::shared_ptr<SSL_CTX> tls)
      : log_(std::move(log)), proxy_(std::move(proxy)), cfg_(cfg), tls_(std::move(tls)) {}

  std::string_view Name() const override { return kModuleName; }

  base::Result<void> Run(const base::Context& ctx) override {
    const std::string network = ::varnel::agent::ostrelcfg::listen_network_enum_Name(cfg_.listen().network());
    auto listener = pillar::httpserver::Listener::Listen(network, cfg_.listen().address());
    if (!listener) return base::Fail(listener.error());
    base::ScopeGuard close_listener([&listener] { listener->Close(); });
    log_.Info("Kubernetes API endpoint is up",
              {tool::logz::NetNetwork(listener->Network()), tool::logz::NetAddress(listener->Address())});
    pillar::httpserver::Server server([this](pillar::httpserver::ResponseWriter& w, pillar::httpserver::Request& r) { proxy_->Serve(w, r); },
                         pillar::httpserver::ServerOptions{
                             .read_timeout = kReadTimeout,
                             .write_timeout = kWriteTimeout,
                             .idle_timeout = kIdleTimeout,
                             .tls = tls_,
                         });
    return httpz::RunServer(ctx, server, *listener, kShutdownTimeout);
  }

 private:
  const pillar::log::Logger log_;
  const std::unique_ptr<Proxy> proxy_;
  const KubernetesApiCF& cfg_;
  const std::shared_ptr<SSL_CTX> tls_;
};

class NopModule final : public modserver::Module {
 public:
  std::string_view Name() const override { return kModuleName; }
  base::Result<void> Run(const base::Context&) override { return base::Ok(); }
};

}  // namespace

void ApplyDefaults(ConfigurationFile& config) {
  auto* agent = config.mutable_agent();
  if (!agent->has_kubernetes_api()) return;
  auto* listen = agent->mutable_kubernetes_api()->mutable_listen();
  if (listen->address().empty()) listen->set_address(std::string(kDefaultListenAddress));
}

base::Result<std::unique_ptr<modserver::Module>> Factory::New(const modserver::Config& config) {
  if (!config.Config.agent().has_kubernetes_api()) return std::unique_ptr<modserver::Module>(std::make_unique<NopModule>());
  const KubernetesApiCF& cfg = config.Config.agent().kubernetes_api();
  const auto& listen = cfg.listen();
  std::shared_ptr<SSL_CTX> tls;
  if (!listen.certificate_file().empty() && !listen.key_file().empty()) {
    auto loaded = tool::tlstool::DefaultServerTLSConfig(listen.certificate_file(), listen.key_file());
    if (!loaded) return base::Fail(loaded.error());
    auto ctx = loaded->NewServerContext();
    if (!ctx) return base::Fail(ctx.error());
    tls = std::shared_ptr<SSL_CTX>(ctx->release(), SSL_CTX_free);
  } else if (!listen.certificate_file().empty() || !listen.key_file().empty()) {
    return base::Fail(fmt::format("both certificate_file ({}) and key_file ({}) must be either set or not set",
                                  listen.certificate_file(), listen.key_file()));
  }
  usage_metrics::Counter& request_count = config.UsageTracker.RegisterCounter(kRequestCountName);
  auto proxy = std::make_unique<Proxy>(config, request_count);
  if (auto ready = proxy->Ready(); !ready) return base::Fail(ready.error());
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(kKubernetesApiService));
  if (service == nullptr) return base::Fail(fmt::format("service {} is not registered", kKubernetesApiService));
  config.RegisterAgentApi(service);
  return std::unique_ptr<modserver::Module>(std::make_unique<Module>(config.Log, std::move(proxy), cfg, std::move(tls)));
}

}  // namespace agent_server::module::kubernetes_api::server
