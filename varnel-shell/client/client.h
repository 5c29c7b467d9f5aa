#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "pillar/httpclient/http.h"

// The HTTP client of the web application's internal API.
namespace varnel_shell::client {

// The path prefix of every internal API call.
inline constexpr std::string_view kInternalApiPath = "/api/v4/internal";

// Construction settings of `NewHTTPClientWithOpts`.
struct HttpClientCfg {
  std::string key_path;
  std::string cert_path;
  std::string ca_file;
  std::string ca_path;

  bool HaveCertAndKey() const { return !key_path.empty() && !cert_path.empty(); }
};
using HTTPClientOpt = std::function<void(HttpClientCfg&)>;
// Presents the certificate and key (PEM files) to HTTPS servers.
HTTPClientOpt WithClientCert(std::string cert_path, std::string key_path);

// An HTTP client for one base URL: the transport, the whole-request time-out and `host`, the base URL that
// request paths are appended to as text. Thread-safe.
class HttpClient {
 public:
  HttpClient(std::shared_ptr<pillar::httpclient::RoundTripperInterface> transport, std::chrono::seconds timeout,
             std::string host);

  // Sends `request` under the time-out, which also bounds reading the answer's body.
  base::Result<pillar::httpclient::Response> Do(const base::Context& ctx, pillar::httpclient::Request request) const;

  const std::string& Host() const { return host_; }
  std::chrono::seconds Timeout() const { return timeout_; }

 private:
  std::shared_ptr<pillar::httpclient::RoundTripperInterface> transport_;
  std::chrono::seconds timeout_;
  std::string host_;
};

// A client for `url`:
//   http+unix://<socket path>  every connection goes to that unix socket; the base URL is "http://unix" and,
//                              when `relative_url_root` has more than slashes, "/" and the root
//   http://...                 plain HTTP to the URL
//   https://...                TLS: the system's roots plus `ca_file` and the files of `ca_path`, the
//                              server not verified when `self_signed`, a client certificate when given
// with a whole-request time-out of `read_timeout_seconds` (300 when 0). Every request carries the context's
// correlation ID in "X-Request-ID". Fails with "unknown Varnel URL prefix" for other URLs and with the
// loading failure of a client certificate or key.
base::Result<HttpClient> NewHTTPClientWithOpts(std::string_view url, std::string_view relative_url_root,
                                               std::string_view ca_file, std::string_view ca_path, bool self_signed,
                                               uint64_t read_timeout_seconds, std::vector<HTTPClientOpt> opts = {});

// "/" in front when missing, then the internal API prefix unless already there; a query stays as it is.
std::string NormalizePath(std::string_view path);

// The internal API client: shared-secret and optional basic authentication, the user agent, one connection
// per exchange, and a log entry per exchange on the standard logger. `secret` is the secret file's whole
// content and is never logged. Thread-safe once the user agent is set.
class VarnelNetClient {
 public:
  VarnelNetClient(HttpClient http_client, std::string user, std::string password, std::string secret,
                  std::string user_agent);

  // One exchange: `data`, when given, is sent as the JSON body. Fails with "Internal API unreachable" when no
  // answer came, and for a status outside 200-399 with the "message" of the JSON body or
  // "Internal API error (<status>)". On success the caller reads and closes the body.
  base::Result<pillar::httpclient::Response> DoRequest(const base::Context& ctx, std::string_view method,
                                                       std::string_view path,
                                                       const std::optional<nlohmann::json>& data) const;
  // `DoRequest` on the normalized path.
  base::Result<pillar::httpclient::Response> Get(const base::Context& ctx, std::string_view path) const;
  base::Result<pillar::httpclient::Response> Post(const base::Context& ctx, std::string_view path,
                                                  const nlohmann::json& data) const;
  void SetUserAgent(std::string user_agent) { user_agent_ = std::move(user_agent); }

  const HttpClient& GetHttpClient() const { return http_client_; }

 private:
  HttpClient http_client_;
  std::string user_;
  std::string password_;
  std::string secret_;
  std::string user_agent_;
};

}  // namespace varnel_shell::client
