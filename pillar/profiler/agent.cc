/*
 * Runs one background thread that asks the profiling service for work, collects the profile it
 * wants and sends it back. `Start` finds credentials and a project, builds the request body once
 * and launches the thread last. From then on `Loop` alternates `Ask` and `CollectAndUpload` until
 * the stop context is cancelled. The loop's waits and requests hang off that context, so
 * destroying the agent cuts them short. Failures after the start reach the log, not the caller.
 */
#include "pillar/profiler/agent.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/scope_guard.h"
#include "base/tasks.h"
#include "base/url.h"
#include "pillar/httpclient/curl_transport.h"
#include "pillar/profiler/collect.h"
#include "pillar/profiler/credentials.h"
#include "pillar/profiler/http_call_internal.h"
#include "pillar/profiler/pprof.h"

namespace pillar::profiler {
namespace {

using nlohmann::json;

// The service holds the request until it wants a profile; it answers well within this.
constexpr std::chrono::hours kCreateTimeout{1};
// Bounds the upload request alone; collecting the profile and getting a token come before the
// clock starts.
constexpr std::chrono::minutes kUploadTimeout{1};
constexpr std::chrono::seconds kStartTimeout{10};
// Used when the service's answer names no duration.
constexpr std::chrono::seconds kDefaultDuration{10};
constexpr std::chrono::milliseconds kCpuProfilerPoll{200};

// A variable set to the empty string counts as unset.
std::string Env(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// "10s", "0.5s": the JSON form of a duration.
std::optional<std::chrono::nanoseconds> ParseDuration(const std::string& text) {
  if (text.size() < 2 || text.back() != 's') return std::nullopt;
  double seconds = 0;
  // The number must fill everything before the "s": "0.5s" gives 500000000 ns, while "1.5xs" is
  // refused because parsing stops at the "x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size() - 1, seconds);
  if (ec != std::errc() || end != text.data() + text.size() - 1 || seconds < 0 || seconds > 86400) {
    return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

// The service names a profile "projects/<project>/profiles/<id>", and the name goes into the upload's
// path: anything else is refused rather than sent somewhere else.
bool IsProfileName(const std::string& name) {
  std::vector<std::string_view> parts;
  std::string_view rest = name;
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    parts.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  parts.push_back(rest);
  // Empty parts are kept by the split, so a leading slash makes five parts and fails here, while
  // "projects//profiles/x" has four and fails on its empty part below.
  if (parts.size() != 4 || parts[0] != "projects" || parts[2] != "profiles") return false;
  for (std::string_view part : {parts[1], parts[3]}) {
    // The character check below lets dots through, so the two path steps "." and ".." need
    // refusing by name.
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != '~') return false;
    }
  }
  return true;
}

// What the service answered to a request for the next profile.
struct Asked {
  // Set when the service asks the agent to wait before asking again.
  std::optional<std::chrono::nanoseconds> backoff;
  // The service's answer as a whole. It goes back in the upload with the profile's bytes added;
  // null when `backoff` is set.
  json profile;
};

// `mu_` covers starting only. The loop takes no lock, because what it reads is written before its
// thread exists.
class Agent final : public ProfilerAgent {
 public:
  explicit Agent(AgentOptions options) : options_(std::move(options)) {
    std::tie(stop_ctx_, stop_) = base::WithCancel(base::Context::Background());
  }

  ~Agent() override {
    // Cancelling has to come before the join: the loop may be inside a request that lasts up to an
    // hour. An agent that was never started has no thread to join.
    stop_();
    if (loop_.joinable()) loop_.join();
  }

  base::Result<void> Start(const AgentSettings& settings) override {
    // Held through the credentials lookup, so a second caller waits and then sees whether the
    // first one succeeded.
    base::MutexLock lock(&mu_);
    if (started_) return base::Fail("profiler: the agent is already running");
    if (settings.Service.empty()) return base::Fail("profiler: a service name is required");
    std::shared_ptr<httpclient::RoundTripperInterface> transport =
        options_.transport != nullptr ? options_.transport : httpclient::NewCurlTransport();
    const std::string metadata_host = Env(kMetadataHostVariable, kDefaultMetadataHost);
    auto [ctx, cancel] = base::WithTimeout(stop_ctx_, kStartTimeout);
    base::ScopeGuard end([cancel = cancel] { cancel(); });
    base::Result<Credentials> creds = FindCredentials(ctx, settings.CredentialsFile, metadata_host, transport);
    if (!creds) return base::Fail(base::Wrap(creds.error(), "profiler"));
    // A project given in the settings wins over the one the credentials name.
    std::string project = !settings.ProjectId.empty() ? settings.ProjectId : creds->project_id;
    if (project.empty()) {
      return base::Fail("profiler: no project ID: none was given and the credentials do not name one");
    }
    std::vector<std::string> types = {"CPU"};
    // The service is offered heap profiles only if this process can take them, and contention
    // profiles only if the settings ask for them.
    if (HeapProfileAvailable()) types.push_back("HEAP");
    if (settings.MutexProfiling) types.push_back("CONTENTION");

    std::string address = Env(kServiceAddressVariable, kDefaultServiceAddress);
    while (!address.empty() && address.back() == '/') address.pop_back();
    json deployment = {{"projectId", project}, {"target", settings.Service}, {"labels", json::object()}};
    if (!settings.ServiceVersion.empty()) deployment["labels"]["version"] = settings.ServiceVersion;

    // No error return follows, so a refused start leaves the flag false and `Start` may be called
    // again.
    started_ = true;
    address_ = std::move(address);
    project_ = std::move(project);
    create_body_ = json{{"deployment", deployment}, {"profileType", types}}.dump();
    tokens_ = std::move(creds->tokens);
    transport_ = std::move(transport);
    log_ = settings.Log;
    // Must stay after the assignments above, which the new thread reads without the lock.
    loop_ = std::thread([this] { Loop(); });
    return base::Ok();
  }

 private:
  void Loop() {
    std::mt19937_64 random(std::random_device{}());
    std::chrono::nanoseconds backoff = options_.initial_backoff;
    while (!stop_ctx_.Done()) {
      base::Result<Asked> asked = Ask();
      // Stopping also ends a request in flight; checking here keeps that from being logged as a
      // failure.
      if (stop_ctx_.Done()) return;
      if (!asked) {
        log_.Warn("profiler: asking for the next profile failed", {log::Field::Err(asked.error())});
        // Between half and all of the current back-off, so that many agents spread out.
        std::uniform_int_distribution<int64_t> jitter(backoff.count() / 2, backoff.count());
        (void)base::Sleep(stop_ctx_, std::chrono::nanoseconds(jitter(random)));
        // With the default options the upper bound of the wait goes 1, 2, 4, 8, 16, 32 minutes and
        // then stays at 60.
        backoff = std::min(backoff * 2, options_.max_backoff);
        continue;
      }
      // A request to wait is a proper answer too, so it resets the back-off like a profile does.
      backoff = options_.initial_backoff;
      if (asked->backoff) {
        (void)base::Sleep(stop_ctx_, *asked->backoff);
        continue;
      }
      // A profile that fails here is dropped without a wait, and the loop asks for the next one at
      // once.
      if (base::Result<void> r = CollectAndUpload(std::move(asked->profile)); !r && !stop_ctx_.Done()) {
        log_.Warn("profiler: profile not delivered", {log::Field::Err(r.error())});
      }
    }
  }

  std::vector<std::pair<std::string, std::string>> Headers(const std::string& token) const {
    return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  }

  base::Result<Asked> Ask() {
    base::Result<std::string> token = tokens_->Token(stop_ctx_);
    if (!token) return base::Fail(token.error());
    auto [ctx, cancel] = base::WithTimeout(stop_ctx_, kCreateTimeout);
    base::ScopeGuard end([cancel = cancel] { cancel(); });
    base::Result<HttpAnswer> answer =
        HttpCall(ctx, *transport_, "POST", address_ + "/v2/projects/" + base::PathEscape(project_) + "/profiles",
                 Headers(*token), create_body_);
    if (!answer) return base::Fail(base::Wrap(answer.error(), "create profile"));
    // With exceptions turned off, text that is not JSON becomes a discarded value, which is no
    // object and ends in one of the errors below.
    json body = json::parse(answer->body, nullptr, false);
    if (answer->status != 200) {
      // {"error": {"code", "message", "status", "details": [{"@type": ".../google.rpc.RetryInfo",
      // "retryDelay": "12.5s"}]}}: a request to wait, which is no failure.
      if (body.is_object() && body.contains("error") && body["error"].is_object()) {
        const json& details = body["error"].value("details", json::array());
        // A missing or oddly typed "details" is treated as an empty list.
        for (const json& d : details.is_array() ? details : json::array()) {
          if (!d.is_object() || !d.value("@type", "").ends_with("google.rpc.RetryInfo")) continue;
          // A delay that does not parse is passed over; if no other entry gives one, the answer is
          // reported as an error.
          if (auto delay = ParseDuration(d.value("retryDelay", ""))) return Asked{.backoff = *delay};
        }
      }
      return base::Fail("create profile: status " + std::to_string(answer->status) + ": " +
                        answer->body.substr(0, 512));
    }
    if (!body.is_object()) return base::Fail("create profile: the answer is not a JSON object");
    return Asked{.profile = std::move(body)};
  }

  base::Result<void> CollectAndUpload(json profile) {
    const std::string name = profile.value("name", "");
    const std::string type = profile.value("profileType", "");
    // Checked before collecting, so that no time is spent on a profile that could not be uploaded.
    if (!IsProfileName(name)) return base::Fail("the service named the profile \"" + name.substr(0, 200) + "\"");
    std::chrono::nanoseconds duration = kDefaultDuration;
    if (profile.contains("duration")) {
      auto d = ParseDuration(profile.value("duration", ""));
      // Only a missing duration gets the default; a malformed one fails the profile.
      if (!d) return base::Fail("profile " + name + ": bad duration");
      duration = *d;
    }
    base::Result<std::string> pprof = Collect(type, duration);
    if (!pprof) return base::Fail(base::Wrap(pprof.error(), "collect " + type + " profile"));
    base::Result<std::string> gzipped = Gzip(*pprof);
    if (!gzipped) return base::Fail(gzipped.error());
    // The compressed profile is binary, so it is base64-encoded to travel inside the JSON body.
    profile["profileBytes"] = base::Base64Encode(*gzipped);

    // Asked for again rather than reused from `Ask`: the long request and the recording may have
    // outlasted the earlier token.
    base::Result<std::string> token = tokens_->Token(stop_ctx_);
    if (!token) return base::Fail(token.error());
    auto [ctx, cancel] = base::WithTimeout(stop_ctx_, kUploadTimeout);
    base::ScopeGuard end([cancel = cancel] { cancel(); });
    // The name goes in unescaped because `IsProfileName` admits only characters that need no
    // escaping.
    base::Result<HttpAnswer> answer =
        HttpCall(ctx, *transport_, "PATCH", address_ + "/v2/" + name, Headers(*token), profile.dump());
    if (!answer) return base::Fail(base::Wrap(answer.error(), "upload profile"));
    if (answer->status != 200) {
      return base::Fail("upload profile: status " + std::to_string(answer->status) + ": " +
                        answer->body.substr(0, 512));
    }
    log_.Debug("profiler: profile uploaded", {log::Field::String("profile_type", type)});
    return base::Ok();
  }

  base::Result<std::string> Collect(const std::string& type, std::chrono::nanoseconds duration) {
    if (type == "CPU") {
      // The on-demand route may hold the profiler; wait for it rather than spoil both profiles.
      while (!TryAcquireCpuProfiler()) {
        // The sleep fails once the agent is stopped, which ends the wait for a profiler someone
        // else holds.
        if (base::Result<void> r = base::Sleep(stop_ctx_, kCpuProfilerPoll); !r) return base::Fail(r.error());
      }
      // Gives the profiler back on every way out, including a failed recording.
      base::ScopeGuard release([] { ReleaseCpuProfiler(); });
      base::Result<std::string> recording = RecordCpuProfile(stop_ctx_, duration);
      if (!recording) return base::Fail(recording.error());
      return CpuProfileFromRecording(*recording, duration);
    }
    // Takes no duration, unlike the other two kinds.
    if (type == "HEAP") return HeapProfile();
    if (type == "CONTENTION") return ContentionProfile(stop_ctx_, duration);
    return base::Fail("not a profile type this agent takes");
  }

  const AgentOptions options_;
  base::Context stop_ctx_ = base::Context::Background();
  base::CancelFunc stop_;

  base::Mutex mu_;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  // Set once by `Start`, before the loop starts; read only by the loop afterwards.
  std::string address_;
  std::string project_;
  std::string create_body_;
  std::unique_ptr<TokenSource> tokens_;
  std::shared_ptr<httpclient::RoundTripperInterface> transport_;
  log::Logger log_ = log::Logger::Nop();

  // Last: stops before the state it uses is destroyed.
  std::thread loop_;
};

}  // namespace

std::unique_ptr<ProfilerAgent> NewAgent(AgentOptions options) {
  return std::make_unique<Agent>(std::move(options));
}

ProfilerAgent& ProcessAgent() {
  // Releasing the pointer means no destructor runs at process exit, where it would have to join
  // the loop's thread. The agent is created on the first call and does nothing until it is
  // started.
  static auto& agent = *NewAgent().release();
  return agent;
}

}  // namespace pillar::profiler
