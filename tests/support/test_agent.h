#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"

namespace testsupport {

// An agent as the agent server sees it: a gRPC connection to the agent-facing address whose calls carry
// the agent's bearer token. Thread-safe.
class TestAgent {
 public:
  TestAgent(const std::string& address, std::string token, const pillar::rpc::DialOptions& dial = {});

  // A connection for agents that stop reading: the transport then takes no more than the first window of
  // each stream (its growth with the measured bandwidth is off), so that the server's sends back up soon.
  static pillar::rpc::DialOptions NonReadingDial();
  ~TestAgent();

  // A context that carries the token and ends after `timeout` (or with the agent).
  base::Context Context(std::chrono::nanoseconds timeout);

  // Opens the configuration stream, holding the configuration of `commit_id` (empty: none).
  base::Result<pillar::rpc::ClientStream> GetConfiguration(const base::Context& ctx, const std::string& commit_id);

  // Opens a manifest stream for `project_id`, holding `commit_id` (empty: none), selecting `globs`.
  base::Result<pillar::rpc::ClientStream> GetObjectsToSynchronize(const base::Context& ctx,
                                                                  const std::string& project_id,
                                                                  const std::string& commit_id,
                                                                  const std::vector<std::string>& globs);

  // What one manifest stream brought: the header's commit, each file's content joined from its objects in
  // order, the objects' sizes, whether the trailer came, and how the stream ended (success for a normal
  // end after the trailer or without any message).
  struct Snapshot {
    std::string commit_id;
    std::map<std::string, std::string> files;
    std::vector<size_t> object_sizes;
    bool trailer = false;
    base::Result<void> end = base::Ok();
  };
  static Snapshot ReadSnapshot(pillar::rpc::ClientStream& stream);

  pillar::rpc::ClientConn& Conn() { return conn_; }

 private:
  const std::string token_;
  pillar::rpc::ClientConn conn_;
  base::Mutex mu_;
  std::vector<base::CancelFunc> cancels_ ABSL_GUARDED_BY(mu_);
};

}  // namespace testsupport
