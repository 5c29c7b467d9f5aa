#pragma once

// The configuration of an `ostrel` a benchmark starts: every listener on a free
// loopback port, the Kubernetes API proxy under "/k8s", the private API and
// Redis, and no limit on new calls of an agent token, since a benchmark opens
// tunnels far faster than an agent would.

#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/error.h"
#include "tests/support/fake_varnel.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace benchsupport {

struct OstrelConfig {
  std::string path;
  int private_api_port = 0;
  // What the server needs in its environment to know its own private API.
  std::string OwnPrivateApiUrlEnv() const {
    return fmt::format("OWN_PRIVATE_API_URL=grpc://127.0.0.1:{}",
                       private_api_port);
  }
};

// Writes the configuration and the secrets it names into `dir`.
// `lift_web_application_limit` also lifts the server's limit of web application
// calls.
inline base::Result<OstrelConfig>
WriteOstrelConfig(const testsupport::TempDir &dir,
                  const std::string &varnel_url,
                  const std::string &redis_address, std::string_view key_prefix,
                  bool lift_web_application_limit) {
  constexpr char kPrivateApiSecretBase64[] =
      "ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=\n";
  testsupport::WriteFile(dir.Join("varnel-secret"),
                         testsupport::kFakeVarnelSecretBase64);
  testsupport::WriteFile(dir.Join("private-secret"), kPrivateApiSecretBase64);
  auto port = testsupport::FreeLoopbackPort();
  if (!port)
    return base::Fail(base::Wrap(port.error(), "no free port"));
  OstrelConfig config{.path = dir.Join("ostrel.yaml"),
                      .private_api_port = *port};
  testsupport::WriteFile(
      config.path,
      fmt::format("varnel:\n  address: {}\n  authentication_secret_file: {}\n{}"
                  "observability:\n  listen:\n    address: 127.0.0.1:0\n"
                  "agent:\n  listen:\n    address: 127.0.0.1:0\n    "
                  "connections_per_token_per_minute: 1000000\n"
                  "  kubernetes_api:\n    listen:\n      address: "
                  "127.0.0.1:0\n    url_path_prefix: /k8s\n"
                  "private_api:\n  listen:\n    address: 127.0.0.1:{}\n    "
                  "authentication_secret_file: {}\n"
                  "redis:\n  server:\n    address: {}\n  key_prefix: {}\n",
                  varnel_url, dir.Join("varnel-secret"),
                  lift_web_application_limit
                      ? "  api_rate_limit:\n    refill_rate_per_second: "
                        "1000000\n    bucket_size: 1000000\n"
                      : "",
                  *port, dir.Join("private-secret"), redis_address,
                  key_prefix));
  return config;
}

} // namespace benchsupport
