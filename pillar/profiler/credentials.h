#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "pillar/httpclient/http.h"

namespace pillar::profiler {

// Where the default credentials are looked for when no file is given.
inline constexpr char kCredentialsVariable[] = "GOOGLE_APPLICATION_CREDENTIALS";
// The instance metadata server ("host" or "host:port"), when not the platform's own.
inline constexpr char kMetadataHostVariable[] = "GCE_METADATA_HOST";
inline constexpr char kDefaultMetadataHost[] = "metadata.google.internal";

// Hands out access tokens for the profiling service, fetching a new one before the last expires.
// Thread-safe.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<std::string> Token(const base::Context& ctx) = 0;
};

struct Credentials {
  std::unique_ptr<TokenSource> tokens;
  // The project the credentials belong to; empty when they do not say.
  std::string project_id;
};

// Finds the credentials: the service-account key file `credentials_file` when it is not empty, else the one
// GOOGLE_APPLICATION_CREDENTIALS names, else the instance metadata server at `metadata_host`, which must
// answer (it then also gives the project). Nothing is fetched from a token address yet, but a key file
// that cannot be read or used fails here.
base::Result<Credentials> FindCredentials(const base::Context& ctx, const std::string& credentials_file,
                                          const std::string& metadata_host,
                                          std::shared_ptr<httpclient::RoundTripperInterface> transport);

}  // namespace pillar::profiler
