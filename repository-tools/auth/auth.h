#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pillar/rpc/client.h"

namespace prometheus {
class Counter;
template <typename T>
class Family;
}  // namespace prometheus

namespace repository_tools::auth {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The HMAC-SHA256 of `message` keyed with `secret`: 32 bytes.
std::string HmacSign(std::string_view secret, std::string_view message);

// The "authorization" value of a call made at `now` with the shared `token`: "Bearer v2.<hex signature>.<unix
// seconds>", the signature being the HMAC-SHA256 of the decimal seconds keyed with the token.
std::string V2AuthorizationValue(std::string_view token, std::chrono::system_clock::time_point now);

// Per-call credentials that prove knowledge of a storage server's shared token: every call carries a fresh,
// time-stamped signature under "authorization". Also sent over plain TCP and unix sockets. Immutable and
// thread-safe; the token never appears in its errors or logs.
class RpcCredentialsV2 : public pillar::rpc::CallCredentials {
 public:
  explicit RpcCredentialsV2(std::string token, WallClock now = std::chrono::system_clock::now);

  base::Result<pillar::rpc::Metadata> GetRequestMetadata(const base::Context& ctx,
                                                         std::string_view method) const override;
  bool RequireTransportSecurity() const override { return false; }

 private:
  const std::string shared_secret_;
  const WallClock now_;
};

std::shared_ptr<const pillar::rpc::CallCredentials> RPCCredentialsV2(std::string token);

// The checking side's errors, which the storage service returns; kept so that callers can recognise them.
const base::Error& ErrUnauthenticated();
const base::Error& ErrPermissionDenied();

// "tavrin_authentication_errors_total" {version, error}, registered in the process's registry on first use;
// the storage service counts its refusals in it and no program of ours increments it. Making credentials
// registers it, so every program that can authenticate has the name reserved.
prometheus::Family<prometheus::Counter>& AuthenticationErrorsTotal();

}  // namespace repository_tools::auth
