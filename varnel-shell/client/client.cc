/*
 * Turns a base URL into an HTTP client and sends authenticated JSON calls through it.
 * `NewHTTPClientWithOpts` picks the transport settings from the URL's scheme and checks a client
 * certificate up front, so `HttpClient::Do` only adds the time-out. `Get` and `Post` normalize
 * their path and pass it to `DoRequest`, which builds the headers, calls `Do`, logs the outcome
 * and turns bad statuses into errors. The time-out started in `Do` travels with the returned body
 * and ends when that body is closed or destroyed.
 */
#include "varnel-shell/client/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "pillar/correlation/context.h"
#include "pillar/correlation/instrumented_round_tripper.h"
#include "pillar/httpclient/curl_transport.h"
#include "pillar/log/standard_logger.h"
#include "pillar/mask/mask.h"

namespace varnel_shell::client {

namespace {

using pillar::httpclient::BodyReader;
using pillar::httpclient::Request;
using pillar::httpclient::Response;
using pillar::log::Field;

// Matched case-sensitively. None of the three is a prefix of another, so the order in which they
// are tested does not matter.
constexpr std::string_view kUnixPrefix = "http+unix://";
constexpr std::string_view kHttpPrefix = "http://";
constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::chrono::seconds kDefaultReadTimeout{300};
// How much of a failed answer's body is read for its message.
constexpr size_t kMaxErrorBody = 1 << 20;

// `ok` is false when the file cannot be opened, because the stream then has its fail bit set
// without end-of-file. An empty result alone therefore does not mean failure.
std::string ReadWholeFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  ok = in.good() || in.eof();
  return ok ? ss.str() : std::string();
}

// The certificates of `ca_file` and of every non-directory entry of `ca_path`, as PEM text; what cannot be
// read adds nothing.
std::string ExtraRoots(const HttpClientCfg& cfg) {
  std::string pem;
  auto add = [&](const std::string& path) {
    bool ok = false;
    std::string text = ReadWholeFile(path, ok);
    // Files without a PEM certificate header, such as a README in the directory, are skipped. The
    // added newline keeps one file's END line apart from the next file's BEGIN line when the first
    // lacks a final newline.
    if (ok && text.find("-----BEGIN CERTIFICATE-----") != std::string::npos) pem += text + "\n";
  };
  if (!cfg.ca_file.empty()) add(cfg.ca_file);
  if (!cfg.ca_path.empty()) {
    std::error_code ec;
    // With `ec` passed, a directory that cannot be opened gives an empty loop instead of an
    // exception. Subdirectories are not descended into.
    for (const auto& entry : std::filesystem::directory_iterator(cfg.ca_path, ec)) {
      std::error_code dir_ec;
      if (entry.is_directory(dir_ec)) continue;
      add(entry.path().string());
    }
  }
  return pem;
}

// Joins the calling thread's queued OpenSSL errors, oldest first, with "; ". Each `ERR_get_error`
// removes its entry, so the queue is left empty and a later failure does not report these again.
std::string DrainOpenSslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// Loads the pair once, so that a certificate or key that cannot be used fails the build and not each request.
base::Result<void> CheckClientCert(const HttpClientCfg& cfg) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return base::Fail("tls: " + DrainOpenSslErrors());
  // Every outcome from here on is kept in `result` rather than returned at once, so that the
  // single `SSL_CTX_free` below is always reached.
  base::Result<void> result = base::Ok();
  if (SSL_CTX_use_certificate_chain_file(ctx, cfg.cert_path.c_str()) != 1) {
    result = base::Fail("tls: load client certificate " + cfg.cert_path + ": " + DrainOpenSslErrors());
  } else if (SSL_CTX_use_PrivateKey_file(ctx, cfg.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    result = base::Fail("tls: load client key " + cfg.key_path + ": " + DrainOpenSslErrors());
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    result = base::Fail("tls: private key does not match public key: " + DrainOpenSslErrors());
  }
  SSL_CTX_free(ctx);
  return result;
}

// Inner slashes stay: "/a/b/" becomes "a/b", and "//" becomes empty.
std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A body that ends the request's time-out context when it is closed or dropped.
class TimedBody : public BodyReader {
 public:
  TimedBody(std::unique_ptr<BodyReader> body, base::CancelFunc cancel)
      : body_(std::move(body)), cancel_(std::move(cancel)) {}
  ~TimedBody() override { Close(); }
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override { return body_->Read(ctx, buf); }
  // Runs a second time from the destructor after an explicit close, so both the wrapped body's
  // `Close` and the cancel function have to tolerate repeated calls.
  void Close() override {
    body_->Close();
    cancel_();
  }

 private:
  std::unique_ptr<BodyReader> body_;
  base::CancelFunc cancel_;
};

// Reads until the body ends or at least `limit` bytes are held. The limit is tested only before
// each read, so the result can exceed it by less than one 16 KiB buffer. A read error discards
// what was gathered.
base::Result<std::string> ReadLimited(const base::Context& ctx, BodyReader& body, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < limit) {
    base::Result<size_t> n = body.Read(ctx, std::span<char>(buf, sizeof(buf)));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

HTTPClientOpt WithClientCert(std::string cert_path, std::string key_path) {
  // The captures are copied into the settings, not moved, so the option can be applied more than
  // once. When several such options are given, the last one wins.
  return [cert_path = std::move(cert_path), key_path = std::move(key_path)](HttpClientCfg& cfg) {
    cfg.cert_path = cert_path;
    cfg.key_path = key_path;
  };
}

HttpClient::HttpClient(std::shared_ptr<pillar::httpclient::RoundTripperInterface> transport,
                       std::chrono::seconds timeout, std::string host)
    : transport_(std::move(transport)), timeout_(timeout), host_(std::move(host)) {}

base::Result<Response> HttpClient::Do(const base::Context& ctx, Request request) const {
  auto [timed, cancel] = base::WithTimeout(ctx, timeout_);
  base::Result<Response> resp = transport_->RoundTrip(timed, std::move(request));
  if (!resp) {
    // Without a response there is no body to carry the cancel function, so the time-out context is
    // ended here.
    cancel();
    return resp;
  }
  // Cancelling on return would cut off a body that is still being read, so the cancel function
  // moves into the body. The transport must supply a non-null body with every successful response.
  resp->body = std::make_unique<TimedBody>(std::move(resp->body), std::move(cancel));
  return resp;
}

base::Result<HttpClient> NewHTTPClientWithOpts(std::string_view url, std::string_view relative_url_root,
                                               std::string_view ca_file, std::string_view ca_path, bool self_signed,
                                               uint64_t read_timeout_seconds, std::vector<HTTPClientOpt> opts) {
  HttpClientCfg cfg{.ca_file = std::string(ca_file), .ca_path = std::string(ca_path)};
  // Options run after the CA arguments are stored and can therefore replace them. The resulting
  // settings are used only for https URLs.
  for (const HTTPClientOpt& o : opts) o(cfg);

  pillar::httpclient::CurlTransportOptions transport;
  // No dial time-out of its own: the whole-request time-out bounds connecting too.
  transport.connect_timeout = std::chrono::nanoseconds(0);
  transport.no_connection_reuse = true;
  std::string host;
  if (url.starts_with(kUnixPrefix)) {
    transport.unix_socket_path = std::string(url.substr(kUnixPrefix.size()));
    host = "http://unix";
    if (std::string root = TrimSlashes(relative_url_root); !root.empty()) host += "/" + root;
  } else if (url.starts_with(kHttpPrefix)) {
    host = std::string(url);
  } else if (url.starts_with(kHttpsPrefix)) {
    host = std::string(url);
    transport.extra_ca_pem = ExtraRoots(cfg);
    transport.insecure_skip_verify = self_signed;
    // Both paths are needed; with only one of them set, no client certificate is presented.
    if (cfg.HaveCertAndKey()) {
      if (base::Result<void> r = CheckClientCert(cfg); !r) return base::Fail(r.error());
      transport.client_cert_file = cfg.cert_path;
      transport.client_key_file = cfg.key_path;
    }
  } else {
    return base::Fail("unknown Varnel URL prefix");
  }
  std::chrono::seconds timeout =
      read_timeout_seconds == 0 ? kDefaultReadTimeout : std::chrono::seconds(static_cast<int64_t>(read_timeout_seconds));
  auto rt = pillar::correlation::NewInstrumentedRoundTripper(pillar::httpclient::NewCurlTransport(std::move(transport)));
  return HttpClient(std::move(rt), timeout, std::move(host));
}

std::string NormalizePath(std::string_view path) {
  std::string p(path);
  // The slash goes first so that the prefix test also recognizes "api/v4/internal/check". "check"
  // becomes "/api/v4/internal/check", and an empty path becomes "/api/v4/internal/".
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (!p.starts_with(kInternalApiPath)) p.insert(0, kInternalApiPath);
  return p;
}

VarnelNetClient::VarnelNetClient(HttpClient http_client, std::string user, std::string password, std::string secret,
                                 std::string user_agent)
    : http_client_(std::move(http_client)),
      user_(std::move(user)),
      password_(std::move(password)),
      secret_(std::move(secret)),
      user_agent_(std::move(user_agent)) {}

base::Result<Response> VarnelNetClient::DoRequest(const base::Context& ctx, std::string_view method,
                                                  std::string_view path,
                                                  const std::optional<nlohmann::json>& data) const {
  Request req;
  req.method = std::string(method);
  if (data) {
    // Invalid UTF-8 in a string is replaced with U+FFFD; the default handler would throw. The
    // length is taken below before the text is moved into the body.
    std::string body = data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.content_length = static_cast<int64_t>(body.size());
    req.body = pillar::httpclient::StringBody(std::move(body));
  }
  // The path is appended as given; only `Get` and `Post` normalize it. A URL that does not parse
  // fails before anything is sent or logged.
  const std::string url = http_client_.Host() + std::string(path);
  base::Result<base::Url> parsed = base::Url::Parse(url);
  if (!parsed) return base::Fail(parsed.error());
  req.url = *parsed;
  if (!user_.empty() && !password_.empty()) {
    req.header.Set("Authorization", "Basic " + base::Base64Encode(user_ + ":" + password_));
  }
  // Encodes the secret's exact bytes, so a trailing newline is part of what the server decodes.
  req.header.Set("Varnel-Shared-Secret", base::Base64Encode(secret_));
  req.header.Set("Content-Type", "application/json");
  req.header.Set("User-Agent", user_agent_);
  req.header.Set("Connection", "close");

  auto start = std::chrono::steady_clock::now();
  base::Result<Response> resp = http_client_.Do(ctx, std::move(req));
  // Covers the time until `Do` returns, not the caller's later reading of the body.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  pillar::log::Logger logger = pillar::log::StandardLogger().Get().With({
      Field::String("correlation_id", pillar::correlation::ExtractFromContext(ctx)),
      Field::String("method", std::string(method)),
      // The URL may carry credentials in its user part or query.
      Field::String("url", pillar::mask::URLAndUser(url)),
      Field::Int64("duration_ms", elapsed.count()),
  });
  if (!resp) {
    logger.Error("Internal API unreachable", {Field::Err(resp.error())});
    // The cause goes to the log only; the caller gets this fixed text.
    return base::Fail("Internal API unreachable");
  }
  logger = logger.With({Field::Int64("status", resp->status_code)});
  if (resp->status_code < 200 || resp->status_code >= 400) {
    base::Result<std::string> body = ReadLimited(ctx, *resp->body, kMaxErrorBody);
    resp->body->Close();
    std::optional<std::string> message;
    if (body) {
      // Parsing without exceptions: malformed JSON, including a body cut off at the limit, gives a
      // discarded value and leaves `message` unset.
      nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
      if (!j.is_discarded() && j.is_object()) {
        auto it = j.find("message");
        if (it == j.end() || it->is_null()) {
          message = "";
        } else if (it->is_string()) {
          message = it->get<std::string>();
        }
      }
    }
    // Tests whether a message was set, not whether it is empty. {"message":"no"} gives "no" and {}
    // gives an empty text, while an HTML page with status 502, a failed read or a non-string
    // message gives "Internal API error (502)".
    base::Error err(message ? *message : "Internal API error (" + std::to_string(resp->status_code) + ")");
    logger.Error("Internal API error", {Field::Err(err)});
    return base::Fail(err);
  }
  // A negative length means it is not known, so the field is left out.
  if (resp->content_length >= 0) {
    logger.Info("Finished HTTP request", {Field::Int64("content_length_bytes", resp->content_length)});
  } else {
    logger.Info("Finished HTTP request");
  }
  return resp;
}

base::Result<Response> VarnelNetClient::Get(const base::Context& ctx, std::string_view path) const {
  return DoRequest(ctx, "GET", NormalizePath(path), std::nullopt);
}

base::Result<Response> VarnelNetClient::Post(const base::Context& ctx, std::string_view path,
                                             const nlohmann::json& data) const {
  return DoRequest(ctx, "POST", NormalizePath(path), data);
}

}  // namespace varnel_shell::client
