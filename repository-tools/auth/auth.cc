#include "repository-tools/auth/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <fmt/format.h>

#include "agent-server/internal/tool/metric/metric.h"
#include "pillar/rpc/status.h"

namespace repository_tools::auth {

std::string HmacSign(std::string_view secret, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const char kEmpty = 0;
  HMAC(EVP_sha256(), secret.empty() ? &kEmpty : secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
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
  namespace metric = agent_server::tool::metric;
  // Never destroyed: the registry may be read at exit.
  static const auto& counters = *new std::shared_ptr<metric::CounterVec>([] {
    // The help text is the storage service's own, doubled word included.
    auto c = std::make_shared<metric::CounterVec>("tavrin_authentication_errors_total",
                                                  "Counts of of Tavrin request authentication errors");
    // Only this function registers the name, once; should another collector hold it, the family stays
    // usable but unexposed.
    (void)metric::DefaultRegistry().Register(c);
    return c;
  }());
  return counters->Family();
}

}  // namespace repository_tools::auth
