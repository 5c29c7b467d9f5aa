#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

namespace agent_server::api {

// Wall-clock time as JSON Web Tokens count it. Injected so that tests can move it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Per-call credentials between the server's instances: every call carries "authorization" with
// "Bearer " and a new HS256 JSON Web Token, valid from 5 s before to 5 s after the call, for `audience`
// (and from `issuer`, when set). Immutable and thread-safe.
class JwtCredentials final : public pillar::rpc::CallCredentials {
 public:
  JwtCredentials(std::string secret, std::string audience, std::string issuer, bool insecure,
                 WallClock now = std::chrono::system_clock::now);

  base::Result<pillar::rpc::Metadata> GetRequestMetadata(const base::Context& ctx,
                                                         std::string_view method) const override;
  // True unless `insecure`: then the credentials may travel over a connection without transport security.
  bool RequireTransportSecurity() const override { return !insecure_; }

  // A token made now.
  base::Result<std::string> NewToken() const;

 private:
  const std::string secret_;
  const std::string audience_;
  const std::string issuer_;
  const bool insecure_;
  const WallClock now_;
};

// Verifies the HS256 (or HS384, HS512) JSON Web Token that a call carries as its bearer token: signed with
// `secret`, not expired and already valid (no leeway), for `audience`, and from `issuer` unless that is
// empty. Tokens must carry both "exp" and "aud": the secret is shared by several parties, and a token
// without them would be valid for ever and for every one of them. Immutable and thread-safe.
class JWTAuther {
 public:
  JWTAuther(std::string secret, std::string audience, std::string issuer,
            WallClock now = std::chrono::system_clock::now);

  // Middleware that ends a call whose token does not verify with Unauthenticated "JWT validation failed"
  // (the reason goes to the request logger at debug level as "JWT auth failed", so the logger middleware
  // must run before this one). A missing or malformed bearer token ends it with that error.
  pillar::rpc::ServerMiddleware UnaryServerInterceptor() const;
  pillar::rpc::ServerMiddleware StreamServerInterceptor() const;

  // Checks one token; the error says why it is refused.
  base::Result<void> Verify(std::string_view token) const;

 private:
  base::Result<void> Authenticate(const base::Context& ctx) const;

  const std::string secret_;
  const std::string audience_;
  const std::string issuer_;
  const WallClock now_;
};

// A compact token: the base64url forms of `header_json` and `claims_json` and their HMAC-SHA256 signature with
// `secret`, joined by dots. The header is taken as it is, whatever algorithm it names.
base::Result<std::string> SignJwt(std::string_view header_json, std::string_view claims_json, std::string_view secret);

}  // namespace agent_server::api
