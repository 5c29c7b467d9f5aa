#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pillar/rpc/server.h"
#include "tests/support/http_server.h"

namespace testsupport {

// A cluster's Kubernetes API as an agent reaches it, on a loopback HTTP server with realistic answers:
//  - "/version", and discovery: "/api", "/apis", "/api/v1" (pods and configmaps);
//  - the pods of a namespace ("/api/v1/namespaces/<ns>/pods", `kPodCount` pods, larger than 100 KB), as a
//    table when the client asks for one in Accept (as kubectl does), as a pod list otherwise;
//  - config maps: created by POST to "/api/v1/namespaces/<ns>/configmaps", in JSON or in the protobuf form
//    kubectl sends (201 with the stored object, in JSON; 409
//    when the name exists) and read back by GET of ".../configmaps/<name>";
//  - "/echo": 200 with a JSON object of what it received, "method", "path", "query" (the raw query),
//    "headers" (an array of [name, value] pairs as sent) and "body"; with "?server=X" it answers with the
//    header "Server: X";
//  - "/bytes?n=N": N bytes of `PatternBytes`, streamed in pieces of 64 KiB (for answers larger than memory
//    should hold);
//  - "/hold": 200 with the first 16 KiB of a JSON object sent at once, the rest only after `Release` (for
//    faults in the middle of an answer);
//  - everything else: 404 with a Status object, reason "NotFound".
// Thread-safe.
class KubeApiStandIn {
 public:
  static constexpr int kPodCount = 300;

  KubeApiStandIn();
  ~KubeApiStandIn();

  // "http://127.0.0.1:<port>".
  std::string Url() const;
  HttpServer& Server();
  // The stored config map, or null JSON when there is none.
  nlohmann::json ConfigMap(std::string_view ns, std::string_view name) const;
  // `n` bytes of letters in a pattern that does not repeat at short distances.
  static std::string PatternBytes(size_t n);
  // Blocks until `n` requests to "/hold" have sent their first piece (true), or `timeout` passed.
  bool WaitForHeld(int n, std::chrono::milliseconds timeout) const;
  // Lets every held answer, and those to come, finish.
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An agent's side of the Kubernetes API service: serves "MakeRequest" on `server` by making each carried
// request against `base_url` (a stand-in's URL) and streaming its answer back. Each call's incoming
// metadata is recorded for `LastMetadata`. Register before the server starts.
class KubernetesApiAgentService {
 public:
  KubernetesApiAgentService(pillar::rpc::Server& server, std::string base_url);
  ~KubernetesApiAgentService();

  // The incoming metadata of the last call that reached the service.
  pillar::rpc::Metadata LastMetadata() const;
  int Calls() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace testsupport
