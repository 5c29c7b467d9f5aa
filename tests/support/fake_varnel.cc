/*
 * Answers HTTP requests from maps of agents, jobs, forced statuses and routed handlers that a test
 * fills. `Serve` runs on the connection's thread: it strips the prefix, counts the path, picks a
 * handler, checks the JWT where the path needs one, then runs the handler. The setters and `Serve`
 * share one mutex, held just long enough to change or copy entries, so a test may change answers
 * while requests are in flight.
 */
#include "tests/support/fake_varnel.h"

#include <atomic>
#include <cstdlib>

#include "agent-server/internal/api/jwt.h"
#include "base/mutex.h"
#include "base/probe.h"

namespace testsupport {

nlohmann::json FakeAgent::AgentInfoJson() const {
  return {
      {"project_id", project_id},
      {"agent_id", id},
      {"agent_name", name},
      {"tavrin_info",
       {{"address", tavrin_address},
        {"token", tavrin_token},
        {"features", {{"tavrin-feature-use-bundle-uri", "true"}}}}},
      {"tavrin_repository",
       {{"storage_name", "default"},
        {"relative_path", relative_path},
        {"vn_repository", "project-" + std::to_string(project_id)},
        {"vn_project_path", "platform/cluster-agents"}}},
      {"default_branch", "main"},
  };
}

nlohmann::json FakeJob::AllowedAgentsJson() const {
  // Made an array explicitly: a default `json` is null, so a job without allowed agents would
  // otherwise answer null instead of [].
  nlohmann::json agents = nlohmann::json::array();
  for (const FakeAgent& a : allowed_agents) agents.push_back({{"id", a.id}, {"config_project", {{"id", a.project_id}}}});
  return {
      {"allowed_agents", agents},
      {"job", {{"id", id}}},
      {"pipeline", {{"id", pipeline_id}}},
      {"project", {{"id", project_id}}},
      {"user", {{"id", 31}, {"username", "deploy-bot"}}},
  };
}

std::string FakeVarnel::PatternBytes(size_t n) {
  std::string out(n, '\0');
  // 7 and 26 share no factor, so 26 bytes in a row hold each letter once; `i / 26` shifts the next
  // block by one letter. Byte 0 is 'a', byte 1 'h', byte 26 'b' ((182 + 1) % 26 = 1), and the
  // whole pattern repeats after 676 bytes.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

struct FakeVarnel::Impl {
  explicit Impl(std::string secret, std::string prefix)
      : auther(std::move(secret), "varnel", "varnel-ostrel"), path_prefix(std::move(prefix)) {}

  void Serve(const HttpRequest& req, HttpResponseWriter& w) {
    // Without a '?', `find` gives npos and the whole target is kept; "/x?status=500" becomes "/x".
    // Counting and routing thus ignore the query.
    std::string path = req.target.substr(0, req.target.find('?'));
    if (!path.starts_with(path_prefix)) return NotFound(w);
    path = path.substr(path_prefix.size());
    HttpHandler handler;
    bool jwt = true;
    {
      base::MutexLock lock(&mu);
      // Counted before a handler is found or the JWT checked, so paths answered 404 are counted
      // too, but targets outside the prefix are not.
      ++requests[path];
      if (auto it = routes.find(path); it != routes.end()) {
        // Copied, so that the handler can run after the lock is released: it may block, or call
        // methods that take `mu`.
        handler = it->second.first;
        jwt = it->second.second;
      }
    }
    // The agent lookup takes precedence over a handler routed to its path, while the two built-in
    // endpoints below give way to one.
    if (path == "/api/v4/internal/kubernetes/agent_info") {
      handler = [this](const HttpRequest& r, HttpResponseWriter& w) { AgentInfo(r, w); };
    } else if (path == "/api/v4/job/allowed_agents" && !handler) {
      // CI jobs authenticate with their own token; the agent server sends no JWT here.
      jwt = false;
      handler = [this](const HttpRequest& r, HttpResponseWriter& w) { AllowedAgents(r, w); };
    } else if (!handler && path.starts_with(kModulesPath)) {
      handler = [](const HttpRequest& r, HttpResponseWriter& w) { EchoModuleRequest(r, w); };
    }
    if (!handler) return NotFound(w);
    base::probe::Here("varnel_fake.request");
    // The order matters: a path that needs no JWT is not verified and cannot raise `jwt_failures`.
    if (jwt && !auther.Verify(req.Header("Varnel-Ostrel-Api-Request"))) {
      ++jwt_failures;
      return Json(w, 401, {{"message", "401 Unauthorized"}});
    }
    handler(req, w);
    base::probe::Here("varnel_fake.answered");
  }

  void AgentInfo(const HttpRequest& req, HttpResponseWriter& w) {
    std::function<void()> hook;
    std::string auth = req.Header("Authorization");
    // "Bearer " is 7 characters. A missing header or another scheme leaves the token empty, and it
    // is then looked up like any other.
    std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
    std::optional<FakeAgent> agent;
    int status = 200;
    {
      // Takes copies of the hook, status and agent in one locked step. As this comes before the
      // hook runs, a hook that changes the agent or its status affects later lookups, not the one
      // it is holding up.
      base::MutexLock lock(&mu);
      hook = agent_info_hook;
      if (auto it = statuses.find(token); it != statuses.end()) status = it->second;
      if (auto it = agents.find(token); it != agents.end()) agent = it->second;
    }
    if (hook) hook();
    // A status other than 200 wins over a registered agent: 503 set for a known token answers 503.
    // A status of 200 still needs an agent, else it turns into 401, so `agent` has a value where
    // it is dereferenced below.
    if (status == 200 && !agent) status = 401;
    if (status != 200) return Json(w, status, {{"message", std::to_string(status)}});
    Json(w, 200, agent->AgentInfoJson());
  }

  // Follows the same steps as `AgentInfo`, but keyed by the "Job-Token" header and without a hook.
  void AllowedAgents(const HttpRequest& req, HttpResponseWriter& w) {
    const std::string token = req.Header("Job-Token");
    std::optional<FakeJob> job;
    int status = 200;
    {
      base::MutexLock lock(&mu);
      if (auto it = job_statuses.find(token); it != job_statuses.end()) status = it->second;
      if (auto it = jobs.find(token); it != jobs.end()) job = it->second;
    }
    if (status == 200 && !job) status = 401;
    if (status != 200) return Json(w, status, {{"message", std::to_string(status)}});
    Json(w, 200, job->AllowedAgentsJson());
  }

  static void EchoModuleRequest(const HttpRequest& req, HttpResponseWriter& w) {
    int status = 200;
    size_t answer_bytes = 0;
    bool sized = false;
    if (size_t q = req.target.find('?'); q != std::string::npos) {
      std::string query = req.target.substr(q + 1);
      // For "status=503&answer_bytes=5" the first pair ends at 10 and the next starts at 11; that
      // one ends at the query's size, 25, so `start` becomes 26 and the loop stops. A repeated
      // parameter takes its last value, and nothing is percent-decoded.
      for (size_t start = 0; start <= query.size();) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        if (pair.starts_with("status=")) status = std::atoi(pair.c_str() + 7);
        if (pair.starts_with("answer_bytes=")) {
          answer_bytes = std::strtoul(pair.c_str() + 13, nullptr, 10);
          // Kept apart from the count so that "answer_bytes=0" gives an empty binary answer rather
          // than the JSON echo.
          sized = true;
        }
        start = end + 1;
      }
    }
    if (sized) {
      w.SetStatus(status);
      w.SetHeader("Content-Type", "application/octet-stream");
      std::string body = PatternBytes(answer_bytes);
      // In pieces, as a large answer streams.
      for (size_t off = 0; off < body.size(); off += 10000) {
        // `substr` shortens the last piece: 25,000 bytes go out as 10,000, 10,000 and 5,000. A
        // false return means the write failed, so the rest is dropped.
        if (!w.Write(std::string_view(body).substr(off, 10000))) return;
      }
      return;
    }
    nlohmann::json headers = nlohmann::json::array();
    // `headers` is already an array, so the pair is appended as a two-element array; repeated
    // names stay separate entries.
    for (const auto& [name, value] : req.headers) headers.push_back({name, value});
    Json(w, status,
         {{"method", req.method},
          {"target", req.target},
          {"headers", headers},
          {"body", req.body},
          {"chunked", req.chunked}});
  }

  static void Json(HttpResponseWriter& w, int status, const nlohmann::json& body) {
    w.SetStatus(status);
    w.SetHeader("Content-Type", "application/json");
    // An echoed body or header may hold bytes that are not UTF-8. The default handler would throw
    // on them; this one writes the replacement character.
    w.Write(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  static void NotFound(HttpResponseWriter& w) { Json(w, 404, {{"message", "404 Not Found"}}); }

  const agent_server::api::JWTAuther auther;
  const std::string path_prefix;
  // Atomic because connection threads raise it without holding `mu`.
  std::atomic<int> jwt_failures{0};
  mutable base::Mutex mu;
  std::map<std::string, FakeAgent> agents ABSL_GUARDED_BY(mu);
  // Forced statuses by bearer token, kept apart from `agents` so that either can be set first or
  // alone.
  std::map<std::string, int> statuses ABSL_GUARDED_BY(mu);
  std::map<std::string, FakeJob> jobs ABSL_GUARDED_BY(mu);
  std::map<std::string, int> job_statuses ABSL_GUARDED_BY(mu);
  // Handler and whether it needs a JWT, by path below the prefix.
  std::map<std::string, std::pair<HttpHandler, bool>, std::less<>> routes ABSL_GUARDED_BY(mu);
  // `std::less<>` lets `Requests` look up a string_view without building a string.
  std::map<std::string, int, std::less<>> requests ABSL_GUARDED_BY(mu);
  std::function<void()> agent_info_hook ABSL_GUARDED_BY(mu);
  // Last: its handlers use the fields above, and its destructor waits for them.
  std::unique_ptr<HttpServer> server;
};

FakeVarnel::FakeVarnel(std::string secret, std::string path_prefix)
    : impl_(std::make_unique<Impl>(std::move(secret), std::move(path_prefix))) {
  // Created after the rest of `Impl`, because a request can arrive as soon as the server exists.
  // The handler keeps the raw `Impl` pointer, which stays valid as `impl_` owns it on the heap.
  impl_->server = std::make_unique<HttpServer>(
      [impl = impl_.get()](const HttpRequest& req, HttpResponseWriter& w) { impl->Serve(req, w); });
}

// Waits for running handlers while the fields they use still exist. A handler or hook that blocks
// must return once the server is stopping, or this does not finish.
FakeVarnel::~FakeVarnel() { impl_->server.reset(); }

std::string FakeVarnel::Url() const { return impl_->server->Url() + impl_->path_prefix; }
HttpServer& FakeVarnel::Server() { return *impl_->server; }

// A second call with the same token replaces the agent; the other setters replace their entries
// likewise.
void FakeVarnel::AddAgent(std::string token, FakeAgent agent) {
  base::MutexLock lock(&impl_->mu);
  impl_->agents[std::move(token)] = std::move(agent);
}

void FakeVarnel::SetAgentInfoStatus(std::string token, int status) {
  base::MutexLock lock(&impl_->mu);
  impl_->statuses[std::move(token)] = status;
}

void FakeVarnel::AddJob(std::string job_token, FakeJob job) {
  base::MutexLock lock(&impl_->mu);
  impl_->jobs[std::move(job_token)] = std::move(job);
}

void FakeVarnel::SetJobStatus(std::string job_token, int status) {
  base::MutexLock lock(&impl_->mu);
  impl_->job_statuses[std::move(job_token)] = status;
}

void FakeVarnel::OnAgentInfo(std::function<void()> hook) {
  base::MutexLock lock(&impl_->mu);
  impl_->agent_info_hook = std::move(hook);
}

void FakeVarnel::Route(std::string path, HttpHandler handler, bool jwt) {
  base::MutexLock lock(&impl_->mu);
  impl_->routes[std::move(path)] = {std::move(handler), jwt};
}

int FakeVarnel::Requests(std::string_view path) const {
  base::MutexLock lock(&impl_->mu);
  // Uses `find` so that asking about an unseen path gives 0 without adding an entry.
  auto it = impl_->requests.find(path);
  return it == impl_->requests.end() ? 0 : it->second;
}

int FakeVarnel::JwtFailures() const { return impl_->jwt_failures.load(); }

}  // namespace testsupport
