/*
 * Carries a hook's instructions through one environment variable: Env turns a payload into JSON,
 * then base64, and HooksPayloadFromEnv reverses this in the hook process. The repository travels
 * as JSON text inside a JSON string, so it is encoded and parsed separately from the rest.
 * Decoding reads the members first, then checks what must hold between them, and fills in defaults
 * last. A member name changed on one side must be changed on the other.
 */
#include "repository-tools/internal/git/hooks_payload.h"

#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "repository-tools/internal/git/git.h"
#include "repository-tools/internal/jsonfield/jsonfield.h"

namespace repository_tools::git {

// Splits at the first "=" only, so "A=b=c" gives "b=c" for the key A. The whole name must match,
// and an entry "A=" gives an empty string, which differs from nothing.
std::optional<std::string> LookupEnv(const std::vector<std::string>& env, std::string_view key) {
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    if (std::string_view(e).substr(0, eq) == key) return e.substr(eq + 1);
  }
  return std::nullopt;
}

base::Result<std::string> HooksPayload::Env() const {
  std::string repo_json;
  google::protobuf::util::JsonPrintOptions print;
  if (auto st = google::protobuf::util::MessageToJsonString(repo, &repo_json, print); !st.ok()) {
    return base::Fail(std::string(st.message()));
  }
  // The ordered form keeps members in the order they are set here, so the encoded text is
  // predictable.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["requested_hooks"] = requested_hooks;
  if (!feature_flags.empty()) j["feature_flags"] = feature_flags;
  j["binary_directory"] = bin_dir;
  j["git_path"] = git_path;
  j["internal_socket"] = internal_socket;
  j["internal_socket_token"] = internal_socket_token;
  // An absent value is written as an explicit null, which the decoder treats like a missing
  // member.
  j["transaction"] = transaction ? transaction::txinfo::ToJson(*transaction) : nlohmann::ordered_json();
  j["steerman"] = steerman ? transaction::txinfo::ToJson(*steerman) : nlohmann::ordered_json();
  if (receive_hooks_payload) {
    j["receive_hooks_payload"] = {{"username", receive_hooks_payload->username},
                                  {"userid", receive_hooks_payload->userid},
                                  {"protocol", receive_hooks_payload->protocol}};
  } else {
    j["receive_hooks_payload"] = nullptr;
  }
  j["repository"] = repo_json;
  // Compact output on one line. Bytes that are not valid UTF-8 are replaced instead of making dump
  // throw, so such text does not come back unchanged.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::string(kHooksPayloadEnv) + "=" + base::Base64Encode(text);
}

base::Result<HooksPayload> HooksPayloadFromEnv(const std::vector<std::string>& env) {
  std::optional<std::string> encoded = LookupEnv(env, kHooksPayloadEnv);
  if (!encoded) return base::Fail(kErrPayloadNotFound);
  base::Result<std::string> decoded = base::Base64Decode(*encoded);
  if (!decoded) return base::Fail(decoded.error());
  base::Result<nlohmann::json> j = jsonfield::Parse(*decoded);
  if (!j) return base::Fail(j.error());

  HooksPayload p;
  jsonfield::Reader r(*j, "HooksPayload");
  // Read into 64 bits so that the range check below sees the full number. Cast at once, 4294967296
  // would become 0 and then mean every hook.
  uint64_t hooks = 0;
  // Failures of these reads are collected in the reader and looked at once, after the optional
  // members. A bad flag or transaction returns earlier and is therefore reported first.
  r.Uint("requested_hooks", hooks);
  std::string repo_json;
  r.String("repository", repo_json);
  r.String("binary_directory", p.bin_dir);
  r.String("git_path", p.git_path);
  r.String("internal_socket", p.internal_socket);
  r.String("internal_socket_token", p.internal_socket_token);
  if (const nlohmann::json* flags = r.Member("feature_flags")) {
    if (!flags->is_object()) return base::Fail("json: feature_flags of HooksPayload is not an object");
    for (auto it = flags->begin(); it != flags->end(); ++it) {
      if (!it.value().is_string()) return base::Fail("json: feature flag " + it.key() + " is not a string");
      p.feature_flags[it.key()] = it.value().get<std::string>();
    }
  }
  if (const nlohmann::json* tx = r.Member("transaction")) {
    base::Result<transaction::txinfo::Transaction> t = transaction::txinfo::TransactionFromJson(*tx);
    if (!t) return base::Fail(t.error());
    p.transaction = *t;
  }
  if (const nlohmann::json* s = r.Member("steerman")) {
    base::Result<transaction::txinfo::SteermanServer> t = transaction::txinfo::SteermanServerFromJson(*s);
    if (!t) return base::Fail(t.error());
    p.steerman = *t;
  }
  if (const nlohmann::json* rp = r.Member("receive_hooks_payload")) {
    jsonfield::Reader rr(*rp, "ReceiveHooksPayload");
    ReceiveHooksPayload v;
    rr.String("username", v.username);
    rr.String("userid", v.userid);
    rr.String("protocol", v.protocol);
    // The nested reader keeps its own error, which the outer check would not see.
    if (rr.Error()) return base::Fail(*rr.Error());
    p.receive_hooks_payload = v;
  }
  if (r.Error()) return base::Fail(*r.Error());
  if (hooks > UINT32_MAX) return base::Fail("json: requested_hooks of HooksPayload out of range");
  p.requested_hooks = static_cast<Hook>(hooks);

  google::protobuf::util::JsonParseOptions parse;
  // An unknown repository field is refused, while unknown members of the payload itself are
  // ignored.
  parse.ignore_unknown_fields = false;
  // A missing repository also arrives here as an empty string, since reading an absent member
  // leaves the variable as it was.
  if (repo_json.empty()) return base::Fail("unexpected end of JSON input");
  if (auto st = google::protobuf::util::JsonStringToMessage(repo_json, &p.repo, parse); !st.ok()) {
    return base::Fail(std::string(st.message()));
  }
  // Only this direction is an error: a router without a transaction is accepted.
  if (p.transaction && !p.steerman) return base::Fail(transaction::txinfo::kErrSteermanServerNotFound);
  if (p.git_path.empty()) p.git_path = LookupEnv(env, kGitBinPathEnv).value_or("");
  // Comes after the range check, so 0 here means a mask that was absent or truly zero.
  if (p.requested_hooks == 0) p.requested_hooks = kAllHooks;
  return p;
}

}  // namespace repository_tools::git
