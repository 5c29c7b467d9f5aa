// The direct SHA-256 functions are deprecated in OpenSSL 3 in favour of its provider interface, whose first
// use loads the configuration and fetches and initialises providers: some milliseconds, paid by every hook
// run, for one signature.
#define OPENSSL_API_COMPAT 10101

#include "repository-tools/auth/auth.h"

#include <openssl/sha.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <algorithm>

#include <fmt/format.h>

#include "pillar/metrics/metrics.h"
#include "pillar/rpc/status.h"

namespace repository_tools::auth {

std::string HmacSign(std::string_view secret, std::string_view message) {
  constexpr size_t kBlock = SHA256_CBLOCK;
  unsigned char key[kBlock] = {};
  if (secret.size() > kBlock) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, secret.data(), secret.size());
    SHA256_Final(key, &ctx);
  } else {
    std::copy(secret.begin(), secret.end(), key);
  }
  unsigned char pad[kBlock];
  auto digest = [&](unsigned char mask, const void* data, size_t size, unsigned char* out) {
    for (size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ mask;
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, pad, kBlock);
    SHA256_Update(&ctx, data, size);
    SHA256_Final(out, &ctx);
  };
  unsigned char inner[SHA256_DIGEST_LENGTH];
  unsigned char outer[SHA256_DIGEST_LENGTH];
  digest(0x36, message.data(), message.size(), inner);
  digest(0x5c, inner, sizeof(inner), outer);
  return std::string(reinterpret_cast<const char*>(outer), sizeof(outer));
}

std::string V2AuthorizationValue(std::string_view token, std::chrono::system_clock::time_point now) {
  std::string message =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  std::string signature = HmacSign(token, message);
  std::string value = "Bearer v2.";
  for (unsigned char c : signature) value += fmt::format("{:02x}", c);
  value += '.';
  value += message;
  return value;
}

RpcCredentialsV2::RpcCredentialsV2(std::string token, WallClock now)
    : shared_secret_(std::move(token)), now_(std::move(now)) {
  AuthenticationErrorsTotal();
}

base::Result<pillar::rpc::Metadata> RpcCredentialsV2::GetRequestMetadata(const base::Context&,
                                                                        std::string_view) const {
  pillar::rpc::Metadata md;
  md.Append("authorization", V2AuthorizationValue(shared_secret_, now_()));
  return md;
}

std::shared_ptr<const pillar::rpc::CallCredentials> RPCCredentialsV2(std::string token) {
  return std::make_shared<RpcCredentialsV2>(std::move(token));
}

const base::Error& ErrUnauthenticated() {
  static const auto& err =
      *new base::Error(pillar::rpc::NewStatusError(base::StatusCode::kUnauthenticated, "authentication required"));
  return err;
}

const base::Error& ErrPermissionDenied() {
  static const auto& err =
      *new base::Error(pillar::rpc::NewStatusError(base::StatusCode::kPermissionDenied, "permission denied"));
  return err;
}

prometheus::Family<prometheus::Counter>& AuthenticationErrorsTotal() {
  // Never destroyed: the registry may be read at exit.
  static const auto& counters = *new std::shared_ptr<pillar::metrics::CounterVec>([] {
    // The help text is the storage service's own, doubled word included.
    auto c = std::make_shared<pillar::metrics::CounterVec>("tavrin_authentication_errors_total",
                                                  "Counts of of Tavrin request authentication errors");
    // Only this function registers the name, once; should another collector hold it, the family stays
    // usable but unexposed.
    (void)pillar::metrics::DefaultRegistry().Register(c);
    return c;
  }());
  return counters->Family();
}

}  // namespace repository_tools::auth
