/*
 * Answers a fixed set of Kubernetes API paths over HTTP and bridges RPC calls to such a server. On
 * the first half, `Serve` runs on the connection tasks, tests the paths one after another and ends
 * in `Json` for whole answers or in direct `Write` calls for streamed ones. The config maps and
 * the state of held answers are shared by those tasks and the test, under one mutex. On the second
 * half, each RPC call is recorded, then piped through a callback that rebuilds the HTTP request
 * and sends it with the curl transport. Held answers must be released before the HTTP server is
 * destroyed.
 */
#include "tests/support/kube_api.h"

#include <cstdlib>
#include <map>
#include <utility>

#include <fmt/core.h>
#include <google/protobuf/unknown_field_set.h>

#include "agent-server/internal/tool/grpctool/handle_errors.h"
#include "agent-server/internal/tool/grpctool/http_pipe.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "agent-server/internal/tool/prototool/prototool.h"
#include "base/mutex.h"
#include "base/probe.h"
#include "pillar/errortracking/errortracking.h"
#include "base/url.h"
#include "pillar/httpclient/curl_transport.h"
#include "pillar/rpc/metadata.h"

namespace testsupport {
namespace {

// One fixed time for pods and created config maps, so that answers are the same in every run.
constexpr char kCreationTimestamp[] = "2026-12-10T08:15:00Z";

// Takes the single path segment between `prefix` and `suffix`; `*middle` is written only on a
// match. The segment may not be empty or hold a slash, so "/api/v1/namespaces/a/b/pods" does not
// match.
bool Match(std::string_view path, std::string_view prefix, std::string_view suffix, std::string* middle) {
  // The length check keeps prefix and suffix from sharing characters: "/api/v1/namespaces/pods"
  // passes both of the other tests through its last slash, but its 23 characters are fewer than 19
  // + 5. Without the check the subtraction below would wrap.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() < prefix.size() + suffix.size()) return false;
  std::string_view m = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (m.empty() || m.find('/') != std::string_view::npos) return false;
  *middle = std::string(m);
  return true;
}

// `code` is part of the body only; the caller passes the same number to `Json` for the HTTP status
// line.
nlohmann::json Status(int code, std::string reason, std::string message) {
  return {{"kind", "Status"},   {"apiVersion", "v1"}, {"metadata", nlohmann::json::object()},
          {"status", "Failure"}, {"message", message}, {"reason", reason},
          {"details", nlohmann::json::object()}, {"code", code}};
}

nlohmann::json Pod(const std::string& ns, int i) {
  const std::string name = fmt::format("web-7d4b9c8f6-{:05d}", i);
  return {
      {"metadata",
       {{"name", name},
        {"namespace", ns},
        {"uid", fmt::format("3f1c2a4e-8b7d-4c55-9a0e-{:012d}", i)},
        {"resourceVersion", std::to_string(1000 + i)},
        {"creationTimestamp", kCreationTimestamp},
        {"labels", {{"app", "web"}, {"pod-template-hash", "7d4b9c8f6"}}}}},
      {"spec",
       {{"containers",
         {{{"name", "web"},
           {"image", "registry.example.com/platform/web:1.4.2"},
           {"ports", {{{"containerPort", 8080}, {"protocol", "TCP"}}}},
           {"resources", {{"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}}}}}}},
        {"nodeName", fmt::format("node-{}", i % 7)},
        {"restartPolicy", "Always"}}},
      {"status",
       {{"phase", "Running"},
        {"podIP", fmt::format("10.42.{}.{}", i / 250, i % 250 + 2)},
        {"startTime", kCreationTimestamp},
        {"containerStatuses",
         {{{"name", "web"}, {"ready", true}, {"restartCount", i % 3}, {"image", "registry.example.com/platform/web:1.4.2"}}}}}},
  };
}

nlohmann::json PodList(const std::string& ns) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < KubeApiStandIn::kPodCount; ++i) items.push_back(Pod(ns, i));
  return {{"kind", "PodList"}, {"apiVersion", "v1"}, {"metadata", {{"resourceVersion", "4711"}}}, {"items", items}};
}

// The cells of a row must stay in the order of `columnDefinitions`, since nothing else ties a
// value to its column. The restart count repeats the `i % 3` of `Pod`: row 4 shows 1, as its pod
// does.
nlohmann::json PodTable(const std::string& ns) {
  auto column = [](std::string name, std::string type, std::string format) {
    return nlohmann::json{{"name", name}, {"type", type}, {"format", format}, {"description", name}, {"priority", 0}};
  };
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < KubeApiStandIn::kPodCount; ++i) {
    nlohmann::json pod = Pod(ns, i);
    rows.push_back({{"cells", {pod["metadata"]["name"], "1/1", "Running", i % 3, "6d"}},
                    {"object",
                     {{"kind", "PartialObjectMetadata"},
                      {"apiVersion", "meta.k8s.io/v1"},
                      {"metadata", pod["metadata"]}}}});
  }
  return {{"kind", "Table"},
          {"apiVersion", "meta.k8s.io/v1"},
          {"metadata", {{"resourceVersion", "4711"}}},
          {"columnDefinitions",
           {column("Name", "string", "name"), column("Ready", "string", ""), column("Status", "string", ""),
            column("Restarts", "integer", ""), column("Age", "string", "")}},
          {"rows", rows}};
}

// The fields of a length-delimited protobuf value, undecoded; null when it does not parse.
std::unique_ptr<google::protobuf::UnknownFieldSet> Fields(std::string_view bytes) {
  // Empty input parses to an empty set, not to null, so a missing submessage reads as one without
  // fields. The set keeps its own copies, which lets callers pass a temporary string.
  auto set = std::make_unique<google::protobuf::UnknownFieldSet>();
  if (!set->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return nullptr;
  return set;
}

// The first length-delimited value of field `number`, or "" when there is none.
std::string Bytes(const google::protobuf::UnknownFieldSet& set, int number) {
  for (int i = 0; i < set.field_count(); ++i) {
    const auto& f = set.field(i);
    // The wire type is checked as well as the number, because `length_delimited()` may only be
    // called on a field of that type.
    if (f.number() == number && f.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
      return f.length_delimited();
    }
  }
  return "";
}

// A config map sent in the cluster's protobuf form ("k8s\0", then an envelope whose field 2 holds the
// object: ObjectMeta in field 1 with the name in 1 and the namespace in 3, the data's entries in 2) as
// JSON; null when it is not one.
nlohmann::json ConfigMapFromProtobuf(std::string_view body) {
  // The explicit length counts the NUL. A view made from the bare literal would end after "k8s"
  // and leave the NUL at the front of the envelope.
  constexpr std::string_view kMagic("k8s\0", 4);
  if (!body.starts_with(kMagic)) return nullptr;
  auto envelope = Fields(body.substr(kMagic.size()));
  if (envelope == nullptr) return nullptr;
  auto object = Fields(Bytes(*envelope, 2));
  if (object == nullptr) return nullptr;
  auto meta = Fields(Bytes(*object, 1));
  if (meta == nullptr) return nullptr;
  nlohmann::json cm = {{"kind", "ConfigMap"}, {"apiVersion", "v1"}, {"metadata", {{"name", Bytes(*meta, 1)}}}};
  if (std::string ns = Bytes(*meta, 3); !ns.empty()) cm["metadata"]["namespace"] = ns;
  // The data is a protobuf map: field 2 comes once for each entry, with the key in 1 and the value
  // in 2. A repeated key keeps its last value, one malformed entry rejects the whole object, and
  // without entries the JSON has no "data" at all.
  for (int i = 0; i < object->field_count(); ++i) {
    const auto& f = object->field(i);
    if (f.number() != 2 || f.type() != google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) continue;
    auto entry = Fields(f.length_delimited());
    if (entry == nullptr) return nullptr;
    cm["data"][Bytes(*entry, 1)] = Bytes(*entry, 2);
  }
  return cm;
}

// `short_names` are what lets kubectl resolve an abbreviation such as "po" through discovery.
nlohmann::json Resource(std::string name, std::string kind, bool namespaced, std::vector<std::string> short_names) {
  return {{"name", name},
          {"singularName", ""},
          {"namespaced", namespaced},
          {"kind", kind},
          {"verbs", {"create", "delete", "get", "list", "patch", "update", "watch"}},
          {"shortNames", short_names}};
}

}  // namespace

// Since 7 and 26 share no factor, each run of 26 bytes holds every letter once, and `i / 26`
// shifts each run by one letter: the first starts "ahov", the next "bipw". The whole pattern comes
// round after 26 * 26 = 676 bytes.
std::string KubeApiStandIn::PatternBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

struct KubeApiStandIn::Impl {
  // May run on several connections at once, so it touches shared state only through `Stored`,
  // `CreateConfigMap` and `Hold`, which lock. A path that matches with the wrong method falls
  // through to the 404 at the end.
  void Serve(const HttpRequest& req, HttpResponseWriter& w) {
    const size_t q = req.target.find('?');
    // Without a "?", `q` is npos and `substr` takes the whole target.
    const std::string path = req.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
    std::string ns;
    if (path == "/version") {
      return Json(w, 200,
                  {{"major", "1"},
                   {"minor", "26"},
                   {"gitVersion", "v1.26.3"},
                   {"gitCommit", "9e644106593f3f4aa98f8a84b23db5fa378900bd"},
                   {"gitTreeState", "clean"},
                   {"buildDate", "2026-03-15T13:33:12Z"},
                   {"goVersion", "go1.19.7"},
                   {"compiler", "gc"},
                   {"platform", "linux/amd64"}});
    }
    if (path == "/api") {
      return Json(w, 200,
                  {{"kind", "APIVersions"},
                   {"versions", {"v1"}},
                   {"serverAddressByClientCIDRs", {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "10.0.0.1:6443"}}}}});
    }
    if (path == "/apis") {
      return Json(w, 200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", nlohmann::json::array()}});
    }
    if (path == "/api/v1") {
      return Json(w, 200,
                  {{"kind", "APIResourceList"},
                   {"groupVersion", "v1"},
                   {"resources",
                    {Resource("pods", "Pod", true, {"po"}), Resource("configmaps", "ConfigMap", true, {"cm"}),
                     Resource("namespaces", "Namespace", false, {"ns"})}}});
    }
    if (Match(path, "/api/v1/namespaces/", "/pods", &ns) && req.method == "GET") {
      // kubectl's Accept header lists several media types with parameters, so this looks for the
      // parameter anywhere in it.
      if (req.Header("Accept").find("as=Table") != std::string::npos) return Json(w, 200, PodTable(ns));
      return Json(w, 200, PodList(ns));
    }
    if (Match(path, "/api/v1/namespaces/", "/configmaps", &ns) && req.method == "POST") return CreateConfigMap(ns, req, w);
    if (path.starts_with("/api/v1/namespaces/") && req.method == "GET") {
      // For "default/configmaps/settings" the slash is at 7, which gives the namespace "default"
      // and the name "settings". A path that ends in "/configmaps" lacks the second slash and goes
      // on to the general 404.
      std::string rest = path.substr(std::string_view("/api/v1/namespaces/").size());
      size_t slash = rest.find('/');
      if (slash != std::string::npos && rest.substr(slash).starts_with("/configmaps/")) {
        std::string name = rest.substr(slash + std::string_view("/configmaps/").size());
        nlohmann::json cm = Stored(rest.substr(0, slash), name);
        if (!cm.is_null()) return Json(w, 200, cm);
        return Json(w, 404, Status(404, "NotFound", fmt::format("configmaps \"{}\" not found", name)));
      }
    }
    if (path == "/echo") {
      // An explicit array, so that a request without headers gives [] and not null.
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& [name, value] : req.headers) headers.push_back({name, value});
      // Must come before `Json`, whose write sends the head. The rest of the query is taken as it
      // stands, without decoding.
      if (query.starts_with("server=")) w.SetHeader("Server", query.substr(7));
      return Json(w, 200,
                  {{"method", req.method}, {"path", path}, {"query", query}, {"headers", headers}, {"body", req.body}});
    }
    if (path == "/bytes") {
      size_t n = 0;
      // A value without leading digits gives 0, and the answer then has an empty body.
      if (query.starts_with("n=")) n = std::strtoull(query.c_str() + 2, nullptr, 10);
      w.SetStatus(200);
      w.SetHeader("Content-Type", "application/octet-stream");
      constexpr size_t kPiece = 64 * 1024;
      // One piece is built and reused, so memory stays at 64 KiB whatever `n` is. The pattern
      // therefore starts again with each piece: for n = 100000 the client gets 65536 bytes, then
      // the first 34464 of them again.
      const std::string piece = PatternBytes(kPiece);
      for (size_t off = 0; off < n; off += kPiece) {
        if (!w.Write(std::string_view(piece).substr(0, std::min(kPiece, n - off)))) return;
      }
      return;
    }
    if (path == "/hold") return Hold(w);
    Json(w, 404, Status(404, "NotFound", "the server could not find the requested resource"));
  }

  // The two writes together make one valid JSON object; a client cut off between them has a
  // truncated one. The wait ends through `Release` alone, even when the client has gone.
  void Hold(HttpResponseWriter& w) {
    w.SetStatus(200);
    w.SetHeader("Content-Type", "application/json");
    // Larger than what an HTTP layer on the way holds back, so that the client has the head and a part.
    if (!w.Write(R"({"kind":"Held","items":[")" + PatternBytes(16 * 1024) + '"')) return;
    {
      base::MutexLock lock(&mu);
      // Counted after the first write succeeded, so `WaitForHeld` never reports an answer whose
      // first piece is still to be written.
      ++held;
      // Wakes all, since tests waiting for `held` and handlers waiting for `released` share this
      // condition variable, and waking one could pick the wrong kind.
      changed.SignalAll();
      changed.Wait(lock, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return released; });
    }
    w.Write("]}");
  }

  void CreateConfigMap(const std::string& ns, const HttpRequest& req, HttpResponseWriter& w) {
    // kubectl sends built-in kinds in the cluster's protobuf form, which the cluster takes as well as JSON.
    nlohmann::json cm = req.Header("Content-Type") == "application/vnd.kubernetes.protobuf"
                            ? ConfigMapFromProtobuf(req.body)
                            : nlohmann::json::parse(req.body, nullptr, false);
    // The order matters: each test makes the next lookup valid. Failed parses end here too,
    // because the parser was told not to throw and returns a value that is not an object. A
    // missing key is inserted as null and fails its type check.
    if (!cm.is_object() || !cm["metadata"].is_object() || !cm["metadata"]["name"].is_string()) {
      return Json(w, 400, Status(400, "BadRequest", "the object provided is unrecognized"));
    }
    const std::string name = cm["metadata"]["name"];
    // The namespace in the path wins over one in the body.
    cm["metadata"]["namespace"] = ns;
    cm["metadata"]["uid"] = "6b0a3f0e-2c1d-4f8e-9d3b-5a7c1e2f4b6d";
    cm["metadata"]["creationTimestamp"] = kCreationTimestamp;
    {
      // The lookup and the insertion share one lock, so of two concurrent posts of the same name
      // one gets 201 and the other 409.
      base::MutexLock lock(&mu);
      // The size before insertion: the first map gets "5000", the second "5001". Nothing is
      // removed from the map, so versions do not repeat.
      cm["metadata"]["resourceVersion"] = std::to_string(5000 + config_maps.size());
      if (config_maps.contains({ns, name})) {
        return Json(w, 409, Status(409, "AlreadyExists", fmt::format("configmaps \"{}\" already exists", name)));
      }
      config_maps[{ns, name}] = cm;
    }
    Json(w, 201, cm);
  }

  // Returns a copy made under the lock. Null can only mean absent, as `CreateConfigMap` stores
  // nothing but objects.
  nlohmann::json Stored(const std::string& ns, const std::string& name) const {
    base::MutexLock lock(&mu);
    auto it = config_maps.find({ns, name});
    return it == config_maps.end() ? nlohmann::json() : it->second;
  }

  // Sends a complete answer, so a handler calls it once and returns. The length has to be set
  // before the write, which is what makes the writer send head and body together.
  static void Json(HttpResponseWriter& w, int status, const nlohmann::json& body) {
    w.SetStatus(status);
    w.SetHeader("Content-Type", "application/json");
    w.SetHeader("Audit-Id", "1f3e5b7a-9c2d-4e6f-8a0b-c1d2e3f4a5b6");
    // As the cluster's API answers a short JSON object: with its length, not chunked.
    const std::string text = body.dump();
    w.SetHeader("Content-Length", std::to_string(text.size()));
    w.Write(text);
  }

  mutable base::Mutex mu;
  mutable base::CondVar changed;
  std::map<std::pair<std::string, std::string>, nlohmann::json> config_maps ABSL_GUARDED_BY(mu);
  // Counts every answer ever held and does not go down on release.
  int held ABSL_GUARDED_BY(mu) = 0;
  // Never set back to false: after the first `Release`, later requests to "/hold" pass without
  // stopping.
  bool released ABSL_GUARDED_BY(mu) = false;
  // Last: its handlers use the fields above, and its destructor waits for them.
  std::unique_ptr<HttpServer> server;
};

// The server starts after the rest of `Impl` exists, as a request may arrive at once. The
// handler's plain pointer is valid because `Impl` outlives the server it owns.
KubeApiStandIn::KubeApiStandIn() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<HttpServer>(
      [impl = impl_.get()](const HttpRequest& req, HttpResponseWriter& w) { impl->Serve(req, w); });
}

KubeApiStandIn::~KubeApiStandIn() {
  // The server's shutdown waits for every handler, held ones included.
  Release();
  // A "/hold" request that arrives between the two steps finds `released` set and does not block
  // the shutdown.
  impl_->server.reset();
}

std::string KubeApiStandIn::Url() const { return impl_->server->Url(); }
HttpServer& KubeApiStandIn::Server() { return *impl_->server; }
nlohmann::json KubeApiStandIn::ConfigMap(std::string_view ns, std::string_view name) const {
  return impl_->Stored(std::string(ns), std::string(name));
}

// `n` is a total since construction, so a second round of one held request waits for 2. The
// deadline is fixed on entry; wake-ups do not extend it.
bool KubeApiStandIn::WaitForHeld(int n, std::chrono::milliseconds timeout) const {
  base::MutexLock lock(&impl_->mu);
  return impl_->changed.WaitUntil(lock, std::chrono::steady_clock::now() + timeout,
                                  [this, n]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return impl_->held >= n; });
}

void KubeApiStandIn::Release() {
  base::MutexLock lock(&impl_->mu);
  impl_->released = true;
  impl_->changed.SignalAll();
}

// Shared between the service object and the handler registered on the RPC server, so a call can
// still use it after the service object is gone.
struct KubernetesApiAgentService::Impl {
  std::string base_url;
  std::shared_ptr<pillar::httpclient::RoundTripperInterface> transport = pillar::httpclient::NewCurlTransport();
  std::unique_ptr<agent_server::tool::grpctool::InboundGrpcToOutboundHttp> pipe;
  mutable base::Mutex mu;
  // Overwritten as each call enters; with concurrent calls it is from the last one to enter.
  pillar::rpc::Metadata last_md ABSL_GUARDED_BY(mu);
  int calls ABSL_GUARDED_BY(mu) = 0;
};

KubernetesApiAgentService::KubernetesApiAgentService(pillar::rpc::Server& server, std::string base_url)
    : impl_(std::make_shared<Impl>()) {
  namespace grpctool = agent_server::tool::grpctool;
  // Set before the handler is registered and not changed later, so calls read it without the lock.
  impl_->base_url = std::move(base_url);
  impl_->pipe = grpctool::NewInboundGrpcToOutboundHttp(
      [](const base::Context& ctx, const pillar::log::Logger& log, std::string_view msg, const base::Error& err) {
        // Static, so that one tracker serves all calls and outlives each callback.
        static pillar::errortracking::NopTracker tracker;
        grpctool::HandleProcessingError(ctx, log, tracker, msg, err);
      },
      grpctool::HandleSendError,
      [impl = impl_.get()](const base::Context& ctx, const ::varnel::agent::grpctool::HttpRequest_Header& h,
                           std::unique_ptr<pillar::httpclient::BodyReader> body)
          -> base::Result<pillar::httpclient::Response> {
        pillar::httpclient::Request req;
        req.method = h.request().method();
        const std::string query = agent_server::tool::prototool::UrlQuery(h.request()).Encode();
        auto url = base::Url::Parse(impl->base_url + h.request().url_path() + (query.empty() ? "" : "?" + query));
        if (!url) return base::Fail(url.error());
        req.url = *url;
        req.header = agent_server::tool::prototool::HttpHeader(h.request());
        req.body = std::move(body);
        // -1 stands for a length not known in advance. A Content-Length header wins for any method
        // ("27" gives 27); without one, GET and HEAD get 0 and a POST keeps -1.
        req.content_length = -1;
        if (const std::string cl = req.header.Get("Content-Length"); !cl.empty()) {
          req.content_length = std::strtoll(cl.c_str(), nullptr, 10);
        } else if (req.method == "GET" || req.method == "HEAD") {
          req.content_length = 0;
        }
        return impl->transport->RoundTrip(ctx, std::move(req));
      });
  server.Handle("/varnel.agent.kubernetes_api.rpc.KubernetesApi/MakeRequest",
                [impl = impl_](pillar::rpc::ServerStream& stream) -> base::Result<void> {
                  base::probe::Here("agent.call");
                  {
                    // The lock ends before the pipe runs, so a test can read `Calls` and
                    // `LastMetadata` while an answer is still streaming.
                    base::MutexLock lock(&impl->mu);
                    ++impl->calls;
                    const pillar::rpc::Metadata* md = pillar::rpc::IncomingMetadata(stream.Context());
                    // A call without metadata clears the record instead of leaving that of the
                    // call before.
                    impl->last_md = md != nullptr ? *md : pillar::rpc::Metadata();
                  }
                  // Done before `Pipe`, which is handed the stream and so sees the context with
                  // the logger in it.
                  stream.SetContext(
                      agent_server::tool::grpctool::InjectLogger(stream.Context(), pillar::log::Logger::Nop()));
                  // The outcome is kept so that the probe below is also reached when the pipe
                  // reports an error.
                  auto outcome = impl->pipe->Pipe(stream);
                  base::probe::Here("agent.returned");
                  return outcome;
                });
}

// Drops only this object's share of `Impl`; the registered handler holds its own.
KubernetesApiAgentService::~KubernetesApiAgentService() = default;

pillar::rpc::Metadata KubernetesApiAgentService::LastMetadata() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->last_md;
}

// Counted on entry, so calls still running and calls that failed are included.
int KubernetesApiAgentService::Calls() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->calls;
}

}  // namespace testsupport
