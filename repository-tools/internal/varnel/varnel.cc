/*
 * Calls the web application's internal API over HTTP and turns its answers into typed results.
 * NewHTTPClient builds the client from URL, certificates, secret file and buckets. Each of the
 * four calls then takes the same path: start the clock, send the request, drain and close the
 * body, judge the status, decode the known members. Three of them also require a JSON media type;
 * Check does not. A body that could not be read is reported only after these tests, so a bad
 * status wins over a broken body.
 */
#include "repository-tools/internal/varnel/varnel.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/scope_guard.h"
#include "base/url.h"
#include "pillar/metrics/metrics.h"
#include "repository-tools/internal/version/version.h"

namespace repository_tools::varnel {

namespace {

using pillar::httpclient::Response;

// The metrics library's usual buckets, for a client configured without any.
const std::vector<double> kDefaultBuckets = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
// The most of an answer's body a call reads.
constexpr size_t kMaxBody = 16 << 20;

// The media type of a "Content-Type" value without its parameters, lower-cased; fails when there is none or
// it is not "type/subtype".
base::Result<std::string> ParseMediaType(std::string_view value) {
  // Without a semicolon find gives npos and substr keeps the whole value; "application/json;
  // charset=utf-8" becomes "application/json".
  std::string_view v = value.substr(0, value.find(';'));
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (v.empty()) return base::Fail("mime: no media type");
  size_t slash = v.find('/');
  // A token is not empty and has no space, control character, separator or byte above 0x7e. Bytes
  // from 0x80 up fail the first test where char is signed, the second where it is not.
  auto token = [](std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
      if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  if (slash == std::string_view::npos || !token(v.substr(0, slash))) return base::Fail("mime: expected slash after first token");
  // The slash is itself a separator, so "a/b/c" fails here on the subtype "b/c".
  if (!token(v.substr(slash + 1))) return base::Fail("mime: expected token after slash");
  std::string out(v);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads the body to its end and closes it.
base::Result<std::string> Drain(const base::Context& ctx, Response& resp) {
  std::string out;
  char buf[16 * 1024];
  // Starts as the oversize failure, which stands only if the loop ends by its own condition. A
  // body of exactly kMaxBody bytes, 16 * 1048576 = 16777216, still passes: the loop runs once more
  // and meets the end. `out` can outgrow the limit by at most one buffer, 16384 bytes.
  base::Result<std::string> result = base::Fail("answer body exceeds " + std::to_string(kMaxBody) + " bytes");
  while (out.size() <= kMaxBody) {
    base::Result<size_t> n = resp.body->Read(ctx, std::span<char>(buf, sizeof(buf)));
    if (!n) {
      result = base::Fail(n.error());
      break;
    }
    if (*n == 0) {
      result = std::move(out);
      break;
    }
    out.append(buf, *n);
  }
  // Reached after the end, a read failure and an oversize body alike, so callers need not close
  // the body themselves.
  resp.body->Close();
  return result;
}

// Checks the answer's media type: a missing or unparsable one fails with `unparsable_prefix` around the
// parser's failure, another type than JSON with `unsupported_prefix` and the type.
base::Result<void> CheckJson(const Response& resp, std::string_view unparsable_prefix, std::string_view unsupported_prefix) {
  base::Result<std::string> media = ParseMediaType(resp.header.Get("Content-Type"));
  if (!media) return base::Fail(base::Wrap(media.error(), std::string(unparsable_prefix)));
  if (*media != "application/json") return base::Fail(std::string(unsupported_prefix) + ": " + *media);
  return base::Ok();
}

// Parses with exceptions turned off, so malformed text comes back as a discarded value. Valid JSON
// that is not an object fails too: the body "null" gives "cannot decode JSON null into an object".
base::Result<nlohmann::json> DecodeObject(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON in response body");
  if (!j.is_object()) return base::Fail(std::string("cannot decode JSON ") + j.type_name() + " into an object");
  return j;
}

// Copies the member `key`, matched by exact case, into `out`. An absent or null member succeeds
// and leaves `out` as it was, so the defaults of the result structs decide what a short answer
// means. A value of the wrong type fails, naming its JSON type and the key.
template <class T>
base::Result<void> Member(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return base::Fail(std::string("cannot decode JSON ") + it->type_name() + " into field " + key);
  }
  return base::Ok();
}

// Splits the ID at its prefix and sets one member of the body: "username-ann" gives "username":
// "ann", "key-12" gives "key_id": "12" and "user-7" gives "user_id": "7". Numbers stay strings.
// Keys and users need one or more digits; other prefixes fail. "username-" does not begin with
// "user-", so the order of the tests does not matter.
base::Result<void> SetVNID(nlohmann::ordered_json& body, const std::string& vn_id) {
  // Built on the first call and never destroyed, so it stays valid while the program exits.
  static const auto& digits = *new std::regex("^[0-9]+$");
  auto invalid = [&] { return base::Fail("vn_id='" + vn_id + "' is invalid"); };
  if (vn_id.starts_with("username-")) {
    body["username"] = vn_id.substr(9);
  } else if (vn_id.starts_with("key-")) {
    std::string rest = vn_id.substr(4);
    if (!std::regex_match(rest, digits)) return invalid();
    body["key_id"] = rest;
  } else if (vn_id.starts_with("user-")) {
    std::string rest = vn_id.substr(5);
    if (!std::regex_match(rest, digits)) return invalid();
    body["user_id"] = rest;
  } else {
    return invalid();
  }
  return base::Ok();
}

}  // namespace

HTTPClient::HTTPClient(varnel_shell::client::VarnelNetClient net, std::shared_ptr<LatencyHistogram> latency,
                       std::vector<double> buckets)
    : net_(std::move(net)), latency_(std::move(latency)), buckets_(std::move(buckets)) {}

void HTTPClient::Observe(const std::string& endpoint, std::chrono::steady_clock::time_point start) {
  // A double duration without a period counts seconds, the unit of the metric's name and of the
  // buckets.
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  latency_->Family().Add({{"endpoint", endpoint}}, buckets_).Observe(elapsed.count());
}

base::Result<AllowedResult> HTTPClient::Allowed(const base::Context& ctx, const AllowedParams& params) {
  auto start = std::chrono::steady_clock::now();
  // Runs at each return below, so failed calls are timed as well, even one refused for its ID
  // before a request is sent.
  auto observe = base::ScopeGuard([&] { Observe("allowed", start); });

  nlohmann::ordered_json dirs = nlohmann::ordered_json::object();
  dirs["GIT_OBJECT_DIRECTORY_RELATIVE"] = params.git_object_directory;
  // An empty list of alternates is sent as null, not as [].
  dirs["GIT_ALTERNATE_OBJECT_DIRECTORIES_RELATIVE"] =
      params.git_alternate_object_directories.empty() ? nlohmann::ordered_json()
                                                      : nlohmann::ordered_json(params.git_alternate_object_directories);
  // The directories travel as JSON text inside a string member, so the receiver has to parse "env"
  // a second time.
  std::string env = dirs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["action"] = "git-receive-pack";
  if (!params.vn_repository.empty()) body["vn_repository"] = params.vn_repository;
  std::string project;
  // Single quotes are dropped anywhere in the path: "/srv/it's.git" is sent as "/srv/its.git".
  for (char c : params.repo_path) {
    if (c != '\'') project += c;
  }
  if (!project.empty()) body["project"] = project;
  if (!params.changes.empty()) body["changes"] = params.changes;
  if (!params.vn_protocol.empty()) body["protocol"] = params.vn_protocol;
  body["env"] = env;
  if (base::Result<void> r = SetVNID(body, params.vn_id); !r) return base::Fail(base::Wrap(r.error(), "setting vn_id"));

  base::Result<Response> resp = net_.Post(ctx, "/allowed", nlohmann::json::parse(body.dump()));
  if (!resp) return base::Fail(resp.error());
  // Drained before the status is looked at, so that the body is closed on the early returns too.
  base::Result<std::string> text = Drain(ctx, *resp);
  if (resp->status_code != 200 && resp->status_code != 300) {
    return base::Fail("varnel api is not accessible: " + std::to_string(resp->status_code));
  }
  if (auto r = CheckJson(*resp, "/allowed endpoint respond with unsupported content type",
                         "/allowed endpoint respond with unsupported content type");
      !r) {
    return base::Fail(r.error());
  }
  if (!text) return base::Fail(base::Wrap(text.error(), "decoding response from /allowed endpoint"));
  base::Result<nlohmann::json> j = DecodeObject(*text);
  AllowedResult out;
  // Each step runs only if the one before succeeded, so the first failure is the one reported. An
  // answer without "status" leaves `allowed` false and thus counts as a refusal.
  base::Result<void> decoded = j ? Member(*j, "status", out.allowed) : base::Fail(j.error());
  if (decoded) decoded = Member(*j, "message", out.message);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "decoding response from /allowed endpoint"));
  return out;
}

// Returns the answer's "reference_counter_increased", or false when the answer leaves it out. Only
// status 200 is accepted here.
base::Result<bool> HTTPClient::PreReceive(const base::Context& ctx, const std::string& vn_repository) {
  auto start = std::chrono::steady_clock::now();
  auto observe = base::ScopeGuard([&] { Observe("pre-receive", start); });
  base::Result<Response> resp = net_.Post(ctx, "/pre_receive", {{"vn_repository", vn_repository}});
  if (!resp) return base::Fail(base::Wrap(resp.error(), "http post to varnel api /pre_receive endpoint"));
  base::Result<std::string> text = Drain(ctx, *resp);
  if (resp->status_code != 200) {
    return base::Fail("pre-receive call failed with status: " + std::to_string(resp->status_code));
  }
  if (auto r = CheckJson(*resp, "/pre_receive endpoint respond with unsupported content type",
                         "/pre_receive endpoint respond with unsupported content type");
      !r) {
    return base::Fail(r.error());
  }
  bool increased = false;
  // Folds a failed read into the same path as a failed decode, so both get the wrap below.
  base::Result<nlohmann::json> j = text ? DecodeObject(*text) : base::Fail(text.error());
  base::Result<void> decoded = j ? Member(*j, "reference_counter_increased", increased) : base::Fail(j.error());
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "decoding response from /pre_receive endpoint"));
  return increased;
}

// Unlike Allowed, sends the ID whole as "identifier" without splitting its prefix, so "user-1"
// goes out as it stands.
base::Result<PostReceiveResult> HTTPClient::PostReceive(const base::Context& ctx, const std::string& vn_repository,
                                                        const std::string& vn_id, const std::string& changes,
                                                        const std::vector<std::string>& push_options) {
  auto start = std::chrono::steady_clock::now();
  auto observe = base::ScopeGuard([&] { Observe("post-receive", start); });
  // Every pair starts with a string, so the list becomes an object. Having no push options is sent
  // as null.
  nlohmann::json body = {{"vn_repository", vn_repository},
                         {"identifier", vn_id},
                         {"changes", changes},
                         {"push_options", push_options.empty() ? nlohmann::json() : nlohmann::json(push_options)}};
  base::Result<Response> resp = net_.Post(ctx, "/post_receive", body);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "http post to varnel api /post_receive endpoint"));
  base::Result<std::string> text = Drain(ctx, *resp);
  if (resp->status_code != 200) {
    return base::Fail("post-receive call failed with status: " + std::to_string(resp->status_code));
  }
  if (auto r = CheckJson(*resp, "/post_receive endpoint respond with invalid content type",
                         "/post_receive endpoint respond with unsupported content type");
      !r) {
    return base::Fail(r.error());
  }
  PostReceiveResult out;
  base::Result<nlohmann::json> j = text ? DecodeObject(*text) : base::Fail(text.error());
  base::Result<void> decoded = j ? Member(*j, "reference_counter_decreased", out.reference_counter_decreased)
                                 : base::Fail(j.error());
  if (decoded) {
    // Absent or null messages leave the list empty. One entry that is not an object, or has a
    // member of the wrong type, fails the whole call and drops the entries gathered so far.
    auto it = j->find("messages");
    if (it != j->end() && !it->is_null()) {
      if (!it->is_array()) {
        decoded = base::Fail("cannot decode JSON into field messages");
      } else {
        for (const nlohmann::json& m : *it) {
          PostReceiveMessage msg;
          if (!m.is_object()) {
            decoded = base::Fail("cannot decode JSON into a message");
            break;
          }
          decoded = Member(m, "message", msg.message);
          if (decoded) decoded = Member(m, "type", msg.type);
          if (!decoded) break;
          out.messages.push_back(std::move(msg));
        }
      }
    }
  }
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "decoding response from /post_receive endpoint"));
  return out;
}

// An answer of another media type is judged by its body alone: an HTML page fails in DecodeObject.
base::Result<CheckInfo> HTTPClient::Check(const base::Context& ctx) {
  auto start = std::chrono::steady_clock::now();
  auto observe = base::ScopeGuard([&] { Observe("check", start); });
  base::Result<Response> resp = net_.Get(ctx, "/check");
  if (!resp) return base::Fail(base::Wrap(resp.error(), "HTTP GET to Varnel endpoint /check failed"));
  base::Result<std::string> text = Drain(ctx, *resp);
  if (resp->status_code != 200) {
    return base::Fail("Check HTTP request failed with status: " + std::to_string(resp->status_code));
  }
  CheckInfo info;
  base::Result<nlohmann::json> j = text ? DecodeObject(*text) : base::Fail(text.error());
  base::Result<void> decoded = j ? Member(*j, "varnel_version", info.version) : base::Fail(j.error());
  if (decoded) decoded = Member(*j, "varnel_revision", info.revision);
  if (decoded) decoded = Member(*j, "api_version", info.api_version);
  if (decoded) decoded = Member(*j, "redis", info.redis_reachable);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "failed to decode response from /check endpoint"));
  return info;
}

base::Result<std::unique_ptr<HTTPClient>> NewHTTPClient(const tavrin::config::Varnel& cfg,
                                                        const tavrin::config::TLS& tls,
                                                        const tavrin::config::PrometheusConfig& prometheus) {
  base::Result<std::string> url = base::PathUnescape(cfg.url);
  if (!url) return base::Fail(url.error());
  std::vector<varnel_shell::client::HTTPClientOpt> opts;
  if (!tls.cert_path.empty() && !tls.key_path.empty()) {
    opts.push_back(varnel_shell::client::WithClientCert(tls.cert_path, tls.key_path));
  }
  const tavrin::config::HTTPSettings& h = cfg.http_settings;
  // A negative time-out cannot be meant; it gets the default.
  uint64_t timeout = h.read_timeout > 0 ? static_cast<uint64_t>(h.read_timeout) : 0;
  base::Result<varnel_shell::client::HttpClient> http = varnel_shell::client::NewHTTPClientWithOpts(
      *url, cfg.relative_url_root, h.ca_file, h.ca_path, h.self_signed, timeout, std::move(opts));
  if (!http) return base::Fail(base::Wrap(http.error(), "building new HTTP client for Varnel API"));

  // Binary mode keeps the secret byte for byte; a trailing newline is part of it and is not
  // trimmed.
  std::ifstream in(cfg.secret_file, std::ios::binary);
  if (!in) {
    return base::Fail(base::Wrap(base::Error("open " + cfg.secret_file + ": " + std::strerror(errno)),
                                 "reading secret file"));
  }
  std::ostringstream secret;
  secret << in.rdbuf();
  if (in.bad()) return base::Fail(base::Wrap(base::Error("read " + cfg.secret_file), "reading secret file"));

  varnel_shell::client::VarnelNetClient net(std::move(*http), h.user, h.password, secret.str(),
                                            version::UserAgent());
  auto latency = std::make_shared<LatencyHistogram>("tavrin_varnel_api_latency_seconds",
                                                    "Latency between posting to Varnel's `/internal/` APIs and "
                                                    "receiving a response");
  std::vector<double> buckets =
      prometheus.grpc_latency_buckets.empty() ? kDefaultBuckets : prometheus.grpc_latency_buckets;
  // The constructor is private and this function a friend, so std::make_unique could not call it.
  return std::unique_ptr<HTTPClient>(new HTTPClient(std::move(net), std::move(latency), std::move(buckets)));
}

}  // namespace repository_tools::varnel
