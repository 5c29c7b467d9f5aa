#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "tests/support/http_server.h"

namespace testsupport {

// A pprof profile as an independent reader sees it: protobuf's own wire parser, not our encoder's
// counterpart.
struct DecodedProfile {
  struct Sample {
    std::vector<int64_t> values;
    // Function names of the stack, innermost first ("" for a frame without one).
    std::vector<std::string> functions;
  };
  // "type/unit" of each value.
  std::vector<std::string> sample_types;
  std::string period_type;
  int64_t period = 0;
  int64_t duration_nanos = 0;
  std::vector<Sample> samples;
  std::vector<std::string> function_names;

  // Whether some sample's stack has a function whose name contains `part`.
  bool HasFunction(std::string_view part) const;
  // The sum of value `index` over the samples whose stack has such a function.
  int64_t ValueIn(std::string_view part, size_t index) const;
};

// Decodes a pprof profile, gzipped or not.
base::Result<DecodedProfile> DecodePprof(std::string_view data);

// The profiling service's agent protocol on loopback, with the token endpoint and the instance metadata
// server beside it on a second server. Each request for a profile takes the next scripted answer; without
// one it is held, as the service holds it, until `Hold` ends or the fake is destroyed. Uploads are
// recorded. Thread-safe.
class FakeProfilerService {
 public:
  // Tokens live `token_lifetime`.
  explicit FakeProfilerService(std::chrono::seconds token_lifetime = std::chrono::seconds(3600));
  ~FakeProfilerService();
  FakeProfilerService(const FakeProfilerService&) = delete;
  FakeProfilerService& operator=(const FakeProfilerService&) = delete;

  // Answers to come, in order: a profile of `type` ("CPU", "HEAP", "CONTENTION") over `duration`; a request
  // to wait `delay` (status 409 with a retry delay); an error status with a JSON error body.
  void AnswerProfile(std::string type, std::chrono::milliseconds duration);
  void AnswerBackoff(std::chrono::milliseconds delay);
  void AnswerError(int status);

  // The service's address, for VARNEL_PROFILER_ADDRESS.
  std::string Url() const;
  // The token endpoint ("http://127.0.0.1:N/token").
  std::string TokenUri() const;
  // "127.0.0.1:N", for GCE_METADATA_HOST.
  std::string MetadataHost() const;
  // A service-account key file naming `project_id` (none when empty) and this fake's token endpoint, with a
  // fresh RSA key; token requests must be signed by the key of the last file made.
  std::string ServiceAccountKeyFile(const std::string& project_id);
  // The project the metadata server reports; "" makes it answer 404.
  void SetMetadataProject(std::string project);

  struct Upload {
    std::string name;
    std::string profile_type;
    std::string target;
    std::string version_label;
    std::string authorization;
    // The profile's bytes as sent: gzipped pprof.
    std::string bytes;
  };
  struct Create {
    std::chrono::steady_clock::time_point at;
    std::string project;
    std::string body;
    std::string authorization;
  };
  std::vector<Upload> Uploads() const;
  std::vector<Create> Creates() const;
  // Tokens handed out, by the token endpoint and the metadata server.
  int TokensIssued() const;
  // Blocks until `n` uploads arrived (true) or `timeout` passed.
  bool WaitForUploads(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Answer {
    enum class Kind { kProfile, kBackoff, kError } kind;
    std::string type;
    std::chrono::milliseconds duration{0};
    int status = 0;
  };

  void ServeService(const HttpRequest& req, HttpResponseWriter& w);
  void ServeAuth(const HttpRequest& req, HttpResponseWriter& w);

  const std::chrono::seconds token_lifetime_;
  mutable base::Mutex mu_;
  std::string public_key_pem_ ABSL_GUARDED_BY(mu_);
  mutable base::CondVar changed_;
  std::deque<Answer> answers_ ABSL_GUARDED_BY(mu_);
  std::vector<Upload> uploads_ ABSL_GUARDED_BY(mu_);
  std::vector<Create> creates_ ABSL_GUARDED_BY(mu_);
  std::string metadata_project_ ABSL_GUARDED_BY(mu_);
  int tokens_ ABSL_GUARDED_BY(mu_) = 0;
  int next_profile_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;

  // Last: they stop before the state their handlers use is destroyed.
  std::unique_ptr<HttpServer> auth_;
  std::unique_ptr<HttpServer> service_;
};

// Checks what a program delivered for the answers "CPU" then "CONTENTION": a CPU profile with samples in
// functions of our own code (named "agent_server::", "pillar::" or "prometheus::"), then a contention
// profile, each with its sample types. Fails with what is wrong.
base::Result<void> CheckCpuThenContention(const std::vector<FakeProfilerService::Upload>& uploads);

}  // namespace testsupport
