#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_server.h"

namespace testsupport {

// A secret for a fake web application, and the same secret as the server reads it from its secret file.
inline constexpr char kFakeVarnelSecret[] = "0123456789abcdef0123456789abcdef";
inline constexpr char kFakeVarnelSecretBase64[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n";

// An agent as the fake web application knows it, with realistic values for the rest of its record.
struct FakeAgent {
  int64_t id = 0;
  int64_t project_id = 0;
  std::string name;
  // Where its configuration project's repository is stored.
  std::string tavrin_address = "tcp://tavrin-1.internal:8075";
  std::string tavrin_token = "tavrin-secret-token";
  std::string relative_path = "@hashed/d4/73/d4735e3a265e16eee03f59718b9b5d03019c07d8b6c51f90da3a666eec13ab35.git";

  // The answer of the agent lookup for this agent.
  nlohmann::json AgentInfoJson() const;
};

// A CI job as the fake web application knows it: the agents it may use, and realistic values for the rest
// of its record.
struct FakeJob {
  int64_t id = 0;
  int64_t pipeline_id = 0;
  int64_t project_id = 0;
  std::vector<FakeAgent> allowed_agents;

  // The answer of the allowed-agents endpoint for this job.
  nlohmann::json AllowedAgentsJson() const;
};

// The web application's API as the agent server calls it, on a loopback HTTP server, optionally below a
// path prefix (a deployment under a sub-path). Every internal API request must carry a valid
// "Varnel-Ostrel-Api-Request" token (HS256 with `secret`, audience "varnel", issuer "varnel-ostrel"), or
// it is answered 401 and counted in `JwtFailures`. The agent lookup answers the registered agent of the
// bearer token (401 for an unknown token), or the status set for that token. The per-module endpoints below
// `kModulesPath` echo what they received. The allowed-agents endpoint of CI jobs (no JWT) answers the job of
// the "Job-Token" header (401 for an unknown token), or the status set for that token. Other paths answer through the handlers routed to them, else 404.
// Thread-safe.
class FakeVarnel {
 public:
  // A per-module endpoint, unless a handler is routed to its path, answers by default 200 with a JSON
  // object of what it received, "method", "target" (path and query as sent), "headers" (an array of [name,
  // value] pairs as sent, in order), "body" and "chunked" (whether the body came chunked). The query
  // parameter "status" chooses another status; "answer_bytes=N" answers N bytes of `PatternBytes` instead,
  // streamed in pieces (chunked).
  static constexpr std::string_view kModulesPath = "/api/v4/internal/kubernetes/modules/";
  // `n` bytes of letters in a pattern that does not repeat at short distances.
  static std::string PatternBytes(size_t n);

  explicit FakeVarnel(std::string secret, std::string path_prefix = "");
  ~FakeVarnel();
  FakeVarnel(const FakeVarnel&) = delete;
  FakeVarnel& operator=(const FakeVarnel&) = delete;

  // The base URL the client is given: "http://127.0.0.1:<port><prefix>".
  std::string Url() const;
  HttpServer& Server();

  void AddAgent(std::string token, FakeAgent agent);
  // Answers the agent lookup with `status` (and a JSON error body) for `token`.
  void SetAgentInfoStatus(std::string token, int status);
  void AddJob(std::string job_token, FakeJob job);
  // Answers the allowed-agents endpoint with `status` (and a JSON error body) for `job_token`.
  void SetJobStatus(std::string job_token, int status);
  // Called before the agent lookup answers; may block (watching `Server().Stopping()`).
  void OnAgentInfo(std::function<void()> hook);
  // Serves `path` (below the prefix) with `handler`, after the token check when `jwt` is set.
  void Route(std::string path, HttpHandler handler, bool jwt = true);

  // How many requests reached `path` (below the prefix), JWT failures included.
  int Requests(std::string_view path) const;
  int JwtFailures() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
