/*
 * Makes and checks short-lived HMAC-signed JWTs for calls between two parties that share a secret.
 * The client side writes the claims as JSON text, signs them and attaches a new token to each
 * metadata request; the server side splits the token, checks algorithm and signature, and only
 * then reads the claims. Both ends must agree on secret and audience, and their clocks may differ
 * by at most the validity period. A failed check reaches the caller as one general error, while
 * its reason goes to the debug log.
 */
#include "agent-server/internal/api/jwt.h"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent-server/internal/api/agent_md.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "base/base64.h"
#include "pillar/log/field.h"
#include "pillar/rpc/status.h"

namespace agent_server::api {

namespace {

using Json = nlohmann::json;

// Applied on both sides of the issue time, so a token is valid for ten seconds in all: from five
// before to five after.
constexpr auto kValidity = std::chrono::seconds(5);

// Null for every algorithm that is not HMAC, known or not. `Verify` relies on this to refuse
// "none" and the public-key algorithms before it computes a signature.
const EVP_MD* HmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Decides only which refusal is given: XX1 "is invalid", while RS256 is known but "unexpected".
bool KnownAlgorithm(std::string_view alg) {
  static constexpr std::array<std::string_view, 14> kKnown = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                                              "RS512", "ES256", "ES384", "ES512", "PS256",
                                                              "PS384", "PS512", "EdDSA", "none"};
  for (auto k : kKnown) {
    if (k == alg) return true;
  }
  return false;
}

base::Result<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    std::string why = "HMAC failed";
    // `ERR_get_error` removes the entry it returns and gives 0 once the queue is empty. Draining
    // it keeps old errors out of the report on a later OpenSSL failure in this thread.
    while (unsigned long e = ERR_get_error()) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      why += std::string(": ") + buf;
    }
    return base::Fail(std::move(why));
  }
  // The digest is binary and may hold zero bytes, so its length is passed on: 32 for SHA-256.
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Sizes must match first, because `CRYPTO_memcmp` reads `a.size()` bytes from both. Only the
  // contents are compared in constant time, not the lengths.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Seconds since the Unix epoch, truncated to whole microseconds, as a JSON number with up to six decimals.
std::string NumericDate(std::chrono::system_clock::time_point t) {
  int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  if (frac == 0) return std::to_string(secs);
  // The padding keeps leading zeros: 5 s and 1200 µs become "5.001200", then "5.0012". Whole
  // seconds have returned above, so the trimming always stops at a nonzero decimal.
  std::string text = fmt::format("{}.{:06d}", secs, frac);
  while (text.back() == '0') text.pop_back();
  return text;
}

double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// Always signs with HMAC-SHA256 and does not look into the header, so the caller must pass one
// that names HS256 if the token is to verify.
base::Result<std::string> SignJwt(std::string_view header_json, std::string_view claims_json, std::string_view secret) {
  std::string signing_input = base::Base64UrlEncode(header_json) + "." + base::Base64UrlEncode(claims_json);
  auto sig = Hmac(EVP_sha256(), secret, signing_input);
  if (!sig) return std::unexpected(base::Wrap(sig.error(), "sign token"));
  return signing_input + "." + base::Base64UrlEncode(*sig);
}

JwtCredentials::JwtCredentials(std::string secret, std::string audience, std::string issuer, bool insecure,
                               WallClock now)
    : secret_(std::move(secret)),
      audience_(std::move(audience)),
      issuer_(std::move(issuer)),
      insecure_(insecure),
      now_(std::move(now)) {}

base::Result<std::string> JwtCredentials::NewToken() const {
  // The clock is read once, so the three times in the token differ by exactly the validity period.
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(now_());
  // Assembled as text so that the times keep their exact decimals; the audience and issuer still
  // go through `Json`, which quotes and escapes them.
  std::string claims = "{\"aud\":" + Json::array({audience_}).dump() + ",\"exp\":" + NumericDate(now + kValidity) +
                       ",\"iat\":" + NumericDate(now);
  if (!issuer_.empty()) claims += ",\"iss\":" + Json(issuer_).dump();
  claims += ",\"nbf\":" + NumericDate(now - kValidity) + "}";
  return SignJwt(R"({"alg":"HS256","typ":"JWT"})", claims, secret_);
}

base::Result<pillar::rpc::Metadata> JwtCredentials::GetRequestMetadata(const base::Context&, std::string_view) const {
  auto token = NewToken();
  if (!token) return std::unexpected(token.error());
  pillar::rpc::Metadata md;
  md.Append("authorization", "Bearer " + *token);
  return md;
}

JWTAuther::JWTAuther(std::string secret, std::string audience, std::string issuer, WallClock now)
    : secret_(std::move(secret)), audience_(std::move(audience)), issuer_(std::move(issuer)), now_(std::move(now)) {}

base::Result<void> JWTAuther::Verify(std::string_view token) const {
  std::vector<std::string_view> parts;
  // Empty segments count: "a..b" gives three parts, "abc.def" two, and a token without a dot one.
  for (size_t start = 0;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return base::Fail("token contains an invalid number of segments");

  auto header_text = base::Base64UrlDecode(parts[0]);
  if (!header_text) return base::Fail("token is malformed: could not base64 decode header");
  // With `false` as the last argument a syntax error gives a discarded value instead of an
  // exception.
  Json header = Json::parse(*header_text, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return base::Fail("token is malformed: could not JSON decode header");
  auto alg_it = header.find("alg");
  // A missing or non-string alg becomes "", which is not a known algorithm and so is refused.
  std::string alg = alg_it != header.end() && alg_it->is_string() ? alg_it->get<std::string>() : "";
  if (!KnownAlgorithm(alg)) return base::Fail("token is unverifiable: signing method " + alg + " is invalid");
  const EVP_MD* md = HmacDigest(alg);
  if (md == nullptr) return base::Fail("token is unverifiable: unexpected signing method: " + alg);

  auto signature = base::Base64UrlDecode(parts[2]);
  if (!signature) return base::Fail("token signature is invalid: could not base64 decode signature");
  // The signature covers the encoded text as received, dot included: for "aa.bbb.c" that is the
  // first 2 + 1 + 3 = 6 characters.
  std::string_view signing_input = token.substr(0, parts[0].size() + 1 + parts[1].size());
  auto want = Hmac(md, secret_, signing_input);
  if (!want) return std::unexpected(want.error());
  if (!ConstantTimeEqual(*signature, *want)) return base::Fail("token signature is invalid: signature is invalid");

  // Only now, with the signature matched, are the claims decoded and parsed.
  auto claims_text = base::Base64UrlDecode(parts[1]);
  if (!claims_text) return base::Fail("token is malformed: could not base64 decode claims");
  Json claims = Json::parse(*claims_text, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return base::Fail("token is malformed: could not JSON decode claims");

  const double now = Seconds(now_());
  auto exp = claims.find("exp");
  if (exp == claims.end()) return base::Fail("token has invalid claims: token is missing required claim: exp claim is required");
  if (!exp->is_number()) return base::Fail("token has invalid claims: invalid type for claim: exp is invalid");
  // Strict on purpose of the limits: a token whose exp equals the current time still passes, and
  // so does an equal nbf below. No leeway is added here; the tolerance lies in the window the
  // issuer wrote.
  if (exp->get<double>() < now) return base::Fail("token has invalid claims: token is expired");
  // Unlike exp, nbf may be absent; if present, it must be a number.
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    if (!nbf->is_number()) return base::Fail("token has invalid claims: invalid type for claim: nbf is invalid");
    if (nbf->get<double>() > now) return base::Fail("token has invalid claims: token is not valid yet");
  }

  auto aud = claims.find("aud");
  if (aud == claims.end()) return base::Fail("token has invalid claims: token is missing required claim: aud claim is required");
  bool audience_ok = false;
  if (aud->is_string()) {
    audience_ok = ConstantTimeEqual(aud->get_ref<const std::string&>(), audience_);
  } else if (aud->is_array()) {
    for (const Json& a : *aud) {
      if (!a.is_string()) return base::Fail("token has invalid claims: invalid type for claim: aud is invalid");
      // Every entry is compared, so that the time taken does not tell where a match was.
      audience_ok |= ConstantTimeEqual(a.get_ref<const std::string&>(), audience_);
    }
  } else {
    return base::Fail("token has invalid claims: invalid type for claim: aud is invalid");
  }
  if (!audience_ok) return base::Fail("token has invalid claims: token has invalid audience");

  // An empty configured issuer turns this check off, and the token may then name any issuer or
  // none.
  if (!issuer_.empty()) {
    auto iss = claims.find("iss");
    if (iss == claims.end() || !iss->is_string() || !ConstantTimeEqual(iss->get_ref<const std::string&>(), issuer_)) {
      return base::Fail("token has invalid claims: token has invalid issuer");
    }
  }
  return base::Ok();
}

base::Result<void> JWTAuther::Authenticate(const base::Context& ctx) const {
  auto token = BearerTokenFromContext(ctx);
  // A missing or malformed bearer value goes back with its own error text and is not logged here.
  if (!token) return std::unexpected(token.error());
  if (auto r = Verify(*token); !r) {
    tool::grpctool::LoggerFromContext(ctx).Debug("JWT auth failed", {pillar::log::Field::Err(r.error())});
    return std::unexpected(pillar::rpc::NewStatusError(base::StatusCode::kUnauthenticated, "JWT validation failed"));
  }
  return base::Ok();
}

pillar::rpc::ServerMiddleware JWTAuther::UnaryServerInterceptor() const {
  // Captures a copy, so the middleware stays usable after the `JWTAuther` it came from is gone.
  return [auther = *this](pillar::rpc::ServerStream& stream) { return auther.Authenticate(stream.Context()); };
}

pillar::rpc::ServerMiddleware JWTAuther::StreamServerInterceptor() const {
  return [auther = *this](pillar::rpc::ServerStream& stream) { return auther.Authenticate(stream.Context()); };
}

}  // namespace agent_server::api
