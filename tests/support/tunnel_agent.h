#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pillar/rpc/client.h"

namespace testsupport {

// An agent serving its own gRPC services to the agent server through reverse tunnels, as a deployed agent
// does: it keeps `idle` tunnels open on `server` (the agent-facing address) under the agent's bearer token,
// each advertising `services`; a call the server forwards through one is made on `local` by its method, with
// the forwarded metadata, and its answer goes back through the tunnel. A tunnel carries one call; another
// is opened in its place. Thread-safe; the destructor cancels the tunnels and the calls they carry.
class TunnelAgent {
 public:
  struct Service {
    std::string name;  // "package.Service"
    std::vector<std::string> methods;
  };

  TunnelAgent(pillar::rpc::ClientConn server, std::string token, pillar::rpc::ClientConn local,
              std::vector<Service> services, int idle);
  ~TunnelAgent();
  TunnelAgent(const TunnelAgent&) = delete;
  TunnelAgent& operator=(const TunnelAgent&) = delete;

  // Calls carried through a tunnel to their end, well or not.
  int Served() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace testsupport
