/*
 * Finds the credentials for the profiling service and builds the token source that goes with them.
 * `FindCredentials` settles on a key file or the metadata server, and the chosen source fetches
 * its first access token only when asked. Both sources share the caching in
 * `CachingTokenSource::Token` and differ in `Fetch`: one posts a signed assertion to the token
 * address, the other asks the metadata server. Both answers go through `ParseTokenAnswer`, and the
 * HTTP calls run under timeouts within the caller's context.
 */
#include "pillar/profiler/credentials.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/base64.h"
#include "base/cptr.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/url.h"
#include "pillar/profiler/http_call_internal.h"

namespace pillar::profiler {
namespace {

using EvpPkey = base::CPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpMdCtx = base::CPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using Bio = base::CPtr<BIO, BIO_free>;

constexpr char kScope[] = "https://www.googleapis.com/auth/monitoring.write";
constexpr char kDefaultTokenUri[] = "https://oauth2.googleapis.com/token";
constexpr std::chrono::seconds kAssertionLifetime{3600};
constexpr std::chrono::seconds kMetadataTimeout{5};
constexpr std::chrono::seconds kTokenTimeout{30};

struct Token {
  std::string access_token;
  std::chrono::seconds expires_in{0};
};

// The token endpoint's and the metadata server's answer: {"access_token", "expires_in", "token_type"}.
base::Result<Token> ParseTokenAnswer(const HttpAnswer& answer) {
  if (answer.status != 200) {
    // The body is cut to 512 bytes so that a long error page does not fill the message.
    return base::Fail("status " + std::to_string(answer.status) + ": " + answer.body.substr(0, 512));
  }
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails the
  // check below.
  nlohmann::json json = nlohmann::json::parse(answer.body, nullptr, false);
  if (!json.is_object() || !json.contains("access_token") || !json["access_token"].is_string() ||
      json["access_token"].get<std::string>().empty()) {
    return base::Fail("the answer holds no access token");
  }
  Token token{.access_token = json["access_token"].get<std::string>()};
  if (json.contains("expires_in") && json["expires_in"].is_number()) {
    token.expires_in = std::chrono::seconds(json["expires_in"].get<int64_t>());
  }
  // A missing, zero or negative lifetime becomes an hour. A zero would put `refresh_at_` at the
  // present and cause a fetch on each call.
  if (token.expires_in <= std::chrono::seconds(0)) token.expires_in = std::chrono::seconds(3600);
  return token;
}

// Keeps the last token and fetches the next one when a quarter of its life (at most five minutes) is left.
class CachingTokenSource : public TokenSource {
 public:
  base::Result<std::string> Token(const base::Context& ctx) final {
    // Held across the fetch, so callers arriving meanwhile wait and then share the new token
    // instead of each fetching one; a slow fetch holds them all up.
    base::MutexLock lock(&mu_);
    if (!token_.empty() && std::chrono::steady_clock::now() < refresh_at_) return token_;
    // The method `Token` hides the struct of that name inside the class, hence the qualified
    // `profiler::Token`.
    base::Result<profiler::Token> fresh = Fetch(ctx);
    if (!fresh) return base::Fail(base::Wrap(fresh.error(), "fetch an access token"));
    // Reached only on success: a failed fetch leaves both fields alone, so the next call tries
    // again.
    token_ = fresh->access_token;
    // A token of 3600 s is renewed after 3600 - 300 = 3300 s, one of 600 s after 600 - 150 = 450
    // s. The steady clock keeps changes of the system time out of this.
    refresh_at_ = std::chrono::steady_clock::now() + fresh->expires_in -
                  std::min<std::chrono::nanoseconds>(std::chrono::minutes(5), fresh->expires_in / 4);
    return token_;
  }

 protected:
  // Runs with `mu_` held, so an override must not call `Token` on the same object.
  virtual base::Result<profiler::Token> Fetch(const base::Context& ctx) = 0;

 private:
  base::Mutex mu_;
  std::string token_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point refresh_at_ ABSL_GUARDED_BY(mu_);
};

// A service account's key: each token is bought with an assertion signed by the account's private key.
class ServiceAccountTokenSource final : public CachingTokenSource {
 public:
  ServiceAccountTokenSource(EvpPkey key, std::string key_id, std::string email, std::string token_uri,
                            std::shared_ptr<httpclient::RoundTripperInterface> transport)
      : key_(std::move(key)),
        key_id_(std::move(key_id)),
        email_(std::move(email)),
        token_uri_(std::move(token_uri)),
        transport_(std::move(transport)) {}

 private:
  base::Result<profiler::Token> Fetch(const base::Context& ctx) override {
    base::Result<std::string> assertion = Assertion();
    if (!assertion) return base::Fail(assertion.error());
    std::string form = "grant_type=" + base::QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                       "&assertion=" + base::QueryEscape(*assertion);
    auto [timed, cancel] = base::WithTimeout(ctx, kTokenTimeout);
    base::Result<HttpAnswer> answer =
        HttpCall(timed, *transport_, "POST", token_uri_, {{"Content-Type", "application/x-www-form-urlencoded"}},
                 std::move(form));
    // `HttpCall` has read the whole body by the time it returns, so ending the timed context here
    // cuts nothing off.
    cancel();
    if (!answer) return base::Fail(answer.error());
    return ParseTokenAnswer(*answer);
  }

  // A compact token signed with RS256 that names the account, the scope and the token address.
  base::Result<std::string> Assertion() const {
    // Issue and expiry times are Unix seconds in the token, hence the system clock here and not
    // the steady one used for caching.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    // Tells the token endpoint which of the account's keys signed; left out when the key file
    // gives no ID.
    if (!key_id_.empty()) header["kid"] = key_id_;
    nlohmann::json claims = {{"iss", email_},
                             {"scope", kScope},
                             {"aud", token_uri_},
                             {"iat", now},
                             {"exp", now + kAssertionLifetime.count()}};
    // The signature covers exactly these bytes, both parts already encoded and joined by a dot, so
    // the same string must be signed and sent.
    std::string input = base::Base64UrlEncode(header.dump()) + "." + base::Base64UrlEncode(claims.dump());
    EvpMdCtx md(EVP_MD_CTX_new());
    size_t size = 0;
    // The call with a null buffer only asks for the largest signature size; for a 2048-bit RSA key
    // that is 256 bytes.
    if (md == nullptr || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1) {
      return base::Fail("sign the token request");
    }
    std::string sig(size, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      return base::Fail("sign the token request");
    }
    // The second call sets `size` to the length really written.
    sig.resize(size);
    return input + "." + base::Base64UrlEncode(sig);
  }

  const EvpPkey key_;
  const std::string key_id_;
  const std::string email_;
  const std::string token_uri_;
  const std::shared_ptr<httpclient::RoundTripperInterface> transport_;
};

std::string MetadataUrl(const std::string& host, std::string_view path) {
  return "http://" + host + "/computeMetadata/v1/" + std::string(path);
}

base::Result<HttpAnswer> MetadataGet(const base::Context& ctx, httpclient::RoundTripperInterface& transport,
                                     const std::string& host, std::string_view path) {
  // Off the platform nothing may answer at this host, so the short limit keeps the search for
  // credentials from hanging.
  auto [timed, cancel] = base::WithTimeout(ctx, kMetadataTimeout);
  // The metadata server refuses requests without this header.
  base::Result<HttpAnswer> answer =
      HttpCall(timed, transport, "GET", MetadataUrl(host, path), {{"Metadata-Flavor", "Google"}});
  cancel();
  return answer;
}

// The instance's default service account, through the metadata server.
class MetadataTokenSource final : public CachingTokenSource {
 public:
  MetadataTokenSource(std::string host, std::shared_ptr<httpclient::RoundTripperInterface> transport)
      : host_(std::move(host)), transport_(std::move(transport)) {}

 private:
  base::Result<profiler::Token> Fetch(const base::Context& ctx) override {
    base::Result<HttpAnswer> answer = MetadataGet(ctx, *transport_, host_, "instance/service-accounts/default/token");
    if (!answer) return base::Fail(answer.error());
    return ParseTokenAnswer(*answer);
  }

  const std::string host_;
  const std::shared_ptr<httpclient::RoundTripperInterface> transport_;
};

// Treats a missing key and a value of another type alike: both give an empty string, which
// `FromKeyFile` takes as not set.
std::string JsonString(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<Credentials> FromKeyFile(const std::string& path,
                                      std::shared_ptr<httpclient::RoundTripperInterface> transport) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return base::Fail(path + ": not a JSON object");
  if (std::string type = JsonString(json, "type"); type != "service_account") {
    return base::Fail(path + ": credentials of type \"" + type + "\" are not supported, only \"service_account\"");
  }
  const std::string email = JsonString(json, "client_email");
  const std::string pem = JsonString(json, "private_key");
  if (email.empty() || pem.empty()) return base::Fail(path + ": client_email and private_key must be set");
  std::string token_uri = JsonString(json, "token_uri");
  if (token_uri.empty()) token_uri = kDefaultTokenUri;
  // The BIO reads `pem` in place without copying it, so `pem` must outlive it; being declared
  // earlier, it does.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EvpPkey key(bio != nullptr ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // RS256 needs an RSA key. A key of another type is refused here rather than at the first token
  // request.
  if (key == nullptr || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return base::Fail(path + ": private_key is not an RSA private key in PEM form");
  }
  return Credentials{
      .tokens = std::make_unique<ServiceAccountTokenSource>(std::move(key), JsonString(json, "private_key_id"), email,
                                                            std::move(token_uri), std::move(transport)),
      .project_id = JsonString(json, "project_id"),
  };
}

}  // namespace

base::Result<Credentials> FindCredentials(const base::Context& ctx, const std::string& credentials_file,
                                          const std::string& metadata_host,
                                          std::shared_ptr<httpclient::RoundTripperInterface> transport) {
  // A file that was named but fails ends the search: falling through could pick another account
  // without notice.
  if (!credentials_file.empty()) {
    base::Result<Credentials> creds = FromKeyFile(credentials_file, std::move(transport));
    if (!creds) return base::Fail(base::Wrap(creds.error(), "credentials file"));
    return creds;
  }
  // An empty variable counts as unset.
  if (const char* env = std::getenv(kCredentialsVariable); env != nullptr && *env != '\0') {
    base::Result<Credentials> creds = FromKeyFile(env, std::move(transport));
    if (!creds) return base::Fail(base::Wrap(creds.error(), std::string(kCredentialsVariable)));
    return creds;
  }
  base::Result<HttpAnswer> project = MetadataGet(ctx, *transport, metadata_host, "project/project-id");
  // Turned into an error so that a bad status and a failed call share the message below.
  if (project && project->status != 200) {
    project = base::Fail("status " + std::to_string(project->status));
  }
  if (!project || project->body.empty()) {
    std::string why = project ? "no project ID" : project.error().Text();
    return base::Fail("no credentials: no credentials file, " + std::string(kCredentialsVariable) +
                      " is not set, and the metadata server " + metadata_host + " did not answer: " + why);
  }
  return Credentials{
      .tokens = std::make_unique<MetadataTokenSource>(metadata_host, std::move(transport)),
      .project_id = project->body,
  };
}

}  // namespace pillar::profiler
