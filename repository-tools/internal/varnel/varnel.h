#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "repository-tools/internal/tavrin/config/config.h"
#include "varnel-shell/client/client.h"

namespace pillar::metrics {
template <class Metric>
class FamilyCollector;
}  // namespace pillar::metrics
namespace prometheus {
class Histogram;
}  // namespace prometheus

// The typed calls of the web application's internal API around git hooks.
namespace repository_tools::varnel {

struct AllowedParams {
  std::string repo_path;
  std::string git_object_directory;
  std::vector<std::string> git_alternate_object_directories;
  std::string vn_repository;
  std::string vn_id;
  std::string vn_protocol;
  std::string changes;
};

// The health check's answer.
struct CheckInfo {
  std::string version;
  std::string revision;
  std::string api_version;
  bool redis_reachable = false;
};

struct PostReceiveMessage {
  std::string message;
  std::string type;
  friend bool operator==(const PostReceiveMessage&, const PostReceiveMessage&) = default;
};

struct AllowedResult {
  bool allowed = false;
  std::string message;
};

struct PostReceiveResult {
  bool reference_counter_decreased = false;
  std::vector<PostReceiveMessage> messages;
};

// What the storage service asks of the internal API.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<AllowedResult> Allowed(const base::Context& ctx, const AllowedParams& params) = 0;
  virtual base::Result<CheckInfo> Check(const base::Context& ctx) = 0;
  virtual base::Result<PostReceiveResult> PostReceive(const base::Context& ctx, const std::string& vn_repository,
                                                      const std::string& vn_id, const std::string& changes,
                                                      const std::vector<std::string>& push_options) = 0;
  virtual base::Result<bool> PreReceive(const base::Context& ctx, const std::string& vn_repository) = 0;
};

using LatencyHistogram = pillar::metrics::FamilyCollector<prometheus::Histogram>;

// The internal API client built from the configuration, each call timed under its endpoint's label in
// "tavrin_varnel_api_latency_seconds". Registers nothing: its owner may register `LatencyMetric()`.
// Thread-safe once the user agent is set.
class HTTPClient : public Client {
 public:
  base::Result<AllowedResult> Allowed(const base::Context& ctx, const AllowedParams& params) override;
  base::Result<CheckInfo> Check(const base::Context& ctx) override;
  base::Result<PostReceiveResult> PostReceive(const base::Context& ctx, const std::string& vn_repository,
                                              const std::string& vn_id, const std::string& changes,
                                              const std::vector<std::string>& push_options) override;
  base::Result<bool> PreReceive(const base::Context& ctx, const std::string& vn_repository) override;

  varnel_shell::client::VarnelNetClient& NetClient() { return net_; }
  const std::shared_ptr<LatencyHistogram>& LatencyMetric() const { return latency_; }

 private:
  friend base::Result<std::unique_ptr<HTTPClient>> NewHTTPClient(const tavrin::config::Varnel&,
                                                                  const tavrin::config::TLS&,
                                                                  const tavrin::config::PrometheusConfig&);
  HTTPClient(varnel_shell::client::VarnelNetClient net, std::shared_ptr<LatencyHistogram> latency,
             std::vector<double> buckets);
  void Observe(const std::string& endpoint, std::chrono::steady_clock::time_point start);

  varnel_shell::client::VarnelNetClient net_;
  std::shared_ptr<LatencyHistogram> latency_;
  std::vector<double> buckets_;
};

// Builds the client: the URL is path-unescaped, a client certificate comes from `tls` when both its paths are
// set, the secret is the whole secret file. Fails with "building new HTTP client for Varnel API: ...",
// "reading secret file: ..." or the unescaping failure.
base::Result<std::unique_ptr<HTTPClient>> NewHTTPClient(const tavrin::config::Varnel& cfg,
                                                        const tavrin::config::TLS& tls,
                                                        const tavrin::config::PrometheusConfig& prometheus);

}  // namespace repository_tools::varnel
