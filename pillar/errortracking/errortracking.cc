#include "pillar/errortracking/errortracking.h"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "base/url.h"
#include "pillar/correlation/context.h"
#include "pillar/httpclient/curl_transport.h"
#include "pillar/log/json_encoder.h"
#include "pillar/mask/mask.h"

namespace pillar::errortracking {

namespace {

constexpr size_t kMaxQueued = 30;
constexpr auto kSendTimeout = std::chrono::seconds(30);
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::string_view kClientName = "varnel-errortracking/1.0";

std::string UtcTimestamp(std::chrono::system_clock::time_point t) {
  std::string out;
  pillar::log::AppendIso8601(out, t, pillar::log::Iso8601Style{.utc = true, .millis = true});
  return out;
}

// The event as the collection service reads it.
std::string EncodeEvent(const Event& e, const TrackerConfig& config, const std::string& event_id) {
  nlohmann::json j;
  j["event_id"] = event_id;
  j["timestamp"] = UtcTimestamp(std::chrono::system_clock::now());
  j["level"] = e.level;
  j["platform"] = "native";
  if (!config.version.empty()) j["release"] = config.version;
  if (!config.sentry_environment.empty()) j["environment"] = config.sentry_environment;
  j["tags"] = e.tags;
  j["extra"] = e.extra;
  j["contexts"] = e.contexts;
  j["modules"] = e.modules;
  j["sdk"] = {{"name", "varnel-errortracking"}, {"version", "1.0"}};
  nlohmann::json values = nlohmann::json::array();
  for (const Exception& ex : e.exception) {
    nlohmann::json v = {{"type", ex.type}, {"value", ex.value}};
    if (!ex.stacktrace.empty()) {
      nlohmann::json frames = nlohmann::json::array();
      for (const StackFrame& f : ex.stacktrace) {
        frames.push_back({{"function", f.function}, {"filename", f.filename}, {"lineno", f.line}});
      }
      v["stacktrace"] = {{"frames", frames}};
    }
    values.push_back(std::move(v));
  }
  j["exception"] = {{"values", values}};
  // Texts may hold bytes that are not UTF-8; replace them rather than fail.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class SentryTracker : public Tracker {
 public:
  SentryTracker(TrackerConfig config, Dsn dsn)
      : config_(std::move(config)),
        dsn_(std::move(dsn)),
        transport_(httpclient::NewCurlTransport()),
        random_(std::random_device()()) {
    std::tie(stop_ctx_, stop_) = base::WithCancel(base::Context::Background());
    worker_ = std::jthread([this] {
      base::SetThreadName("error-reporter");
      Deliver();
    });
  }

  ~SentryTracker() override {
    {
      base::MutexLock lock(&mu_);
      closing_ = true;
      drain_until_ = std::chrono::steady_clock::now() + kDrainTime;
    }
    changed_.SignalAll();
    // Ends a delivery still running after the drain time.
    auto deadline_ctx = base::WithDeadline(stop_ctx_, std::chrono::steady_clock::now() + kDrainTime);
    base::DoneRegistration on_deadline = deadline_ctx.first.OnDone([this] { stop_(); });
    worker_.join();
    deadline_ctx.second();
  }

  void Capture(const base::Error& err, std::vector<CaptureOption> options) override {
    Event e;
    for (const auto& apply : options) apply(e);
    e.exception = {Exception{.type = "base::Error", .value = err.Text(), .stacktrace = {}}};
    std::string id;
    {
      base::MutexLock lock(&mu_);
      id = fmt::format("{:016x}{:016x}", random_(), random_());
    }
    std::string body = EncodeEvent(e, config_, id);
    {
      base::MutexLock lock(&mu_);
      if (closing_ || queue_.size() >= kMaxQueued) return;
      queue_.push_back(std::move(body));
    }
    changed_.SignalAll();
  }

 private:
  void Deliver() {
    while (true) {
      std::string body;
      {
        base::MutexLock lock(&mu_);
        changed_.Wait(lock, [this] { return !queue_.empty() || closing_; });
        if (queue_.empty() || (closing_ && std::chrono::steady_clock::now() >= drain_until_)) return;
        body = std::move(queue_.front());
        queue_.pop_front();
      }
      Send(std::move(body));
    }
  }

  void Send(std::string body) {
    auto url = base::Url::Parse(dsn_.StoreUrl());
    if (!url) return;
    httpclient::Request req;
    req.method = "POST";
    req.url = std::move(*url);
    std::string auth =
        fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", kClientName, dsn_.public_key);
    if (!dsn_.secret_key.empty()) auth += ", sentry_secret=" + dsn_.secret_key;
    req.header.Set("X-Sentry-Auth", std::move(auth));
    req.header.Set("Content-Type", "application/json");
    req.header.Set("User-Agent", std::string(kClientName));
    req.content_length = static_cast<int64_t>(body.size());
    req.body = httpclient::StringBody(std::move(body));
    auto [ctx, cancel] = base::WithTimeout(stop_ctx_, kSendTimeout);
    auto res = transport_->RoundTrip(ctx, std::move(req));
    if (res) {
      // Drain the answer so the connection can be reused; its content does not matter.
      (void)httpclient::ReadAll(ctx, *res->body);
    }
    cancel();
  }

  const TrackerConfig config_;
  const Dsn dsn_;
  const std::shared_ptr<httpclient::RoundTripperInterface> transport_;
  base::Context stop_ctx_ = base::Context::Background();
  base::CancelFunc stop_;

  base::Mutex mu_;
  base::CondVar changed_;
  std::mt19937_64 random_ ABSL_GUARDED_BY(mu_);
  std::deque<std::string> queue_ ABSL_GUARDED_BY(mu_);
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point drain_until_ ABSL_GUARDED_BY(mu_);

  // Last: stops before the state it uses is destroyed.
  std::jthread worker_;
};

}  // namespace

CaptureOption WithContext(const base::Context& ctx) {
  std::string id = correlation::ExtractFromContext(ctx);
  return [id = std::move(id)](Event& e) {
    if (!id.empty()) e.tags[std::string(kCorrelationIdTag)] = id;
  };
}

TrackerOption WithSentryDSN(std::string dsn) {
  return [dsn = std::move(dsn)](TrackerConfig& c) { c.sentry_dsn = dsn; };
}
TrackerOption WithVersion(std::string version) {
  return [version = std::move(version)](TrackerConfig& c) { c.version = version; };
}
TrackerOption WithSentryEnvironment(std::string environment) {
  return [environment = std::move(environment)](TrackerConfig& c) { c.sentry_environment = environment; };
}

base::Result<Dsn> Dsn::Parse(std::string_view text) {
  auto fail = [](std::string_view reason) { return base::Fail("invalid DSN: " + std::string(reason)); };
  base::Result<base::Url> u = base::Url::Parse(text);
  if (!u) {
    // The URL parser's error quotes the whole text, and a DSN holds a key: only the reason is kept.
    const base::Error* reason = u.error().Cause();
    return fail("parse " + base::Quote(pillar::mask::kInvalidURL) + ": " +
                (reason != nullptr ? reason->Text() : u.error().Own()));
  }
  Dsn d;
  d.scheme = u->scheme;
  if (d.scheme != "http" && d.scheme != "https") return fail("unsupported scheme " + base::Quote(d.scheme));
  if (!u->user.has_value() || u->user->username.empty()) return fail("missing public key");
  d.public_key = u->user->username;
  d.secret_key = u->user->password.value_or("");
  if (u->Hostname().empty()) return fail("missing host");
  if (u->host.find(':') != std::string::npos && u->Port().empty() && !u->host.ends_with(']')) {
    return fail("invalid port");
  }
  d.host = u->host;
  std::string_view path = u->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return fail("missing project ID");
  d.project_id = std::string(path.substr(slash + 1));
  if (d.project_id.empty()) return fail("missing project ID");
  for (char c : d.project_id) {
    if (c < '0' || c > '9') return fail("invalid project ID " + base::Quote(d.project_id));
  }
  std::string_view prefix = path.substr(0, slash);
  while (prefix.starts_with('/')) prefix.remove_prefix(1);
  d.path = std::string(prefix);
  return d;
}

std::string Dsn::StoreUrl() const {
  std::string url = scheme + "://" + host + "/";
  if (!path.empty()) url += path + "/";
  return url + "api/" + project_id + "/store/";
}

base::Result<std::unique_ptr<Tracker>> NewTracker(std::vector<TrackerOption> options) {
  TrackerConfig config;
  for (const auto& apply : options) apply(config);
  if (config.sentry_dsn.empty()) return std::unique_ptr<Tracker>(std::make_unique<NopTracker>());
  base::Result<Dsn> dsn = Dsn::Parse(config.sentry_dsn);
  if (!dsn) return std::unexpected(std::move(dsn).error());
  return std::unique_ptr<Tracker>(std::make_unique<SentryTracker>(std::move(config), std::move(*dsn)));
}

}  // namespace pillar::errortracking
