/*
 * Plays the agent's side of the server's streaming calls. A caller takes a context from `Context`,
 * which adds the token and a deadline, and passes it to one of the two openers; these send a
 * single request, close their sending side and hand back the stream to read. `ReadSnapshot` drains
 * a manifest stream into one value. The cancel functions of the contexts are kept under a mutex,
 * so that destroying the agent ends them.
 */
#include "tests/support/test_agent.h"

#include <grpc/grpc.h>

#include "internal/module/agent_configuration/rpc/rpc.pb.h"
#include "internal/module/gitops/rpc/rpc.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/status.h"

namespace testsupport {

TestAgent::TestAgent(const std::string& address, std::string token, const pillar::rpc::DialOptions& dial)
    : token_(std::move(token)), conn_(pillar::rpc::Dial(address, dial, {})) {}

pillar::rpc::DialOptions TestAgent::NonReadingDial() {
  pillar::rpc::DialOptions dial;
  // The local subchannel pool keeps this channel's connection apart from those of other channels
  // in the process.
  dial.int_args = {{GRPC_ARG_HTTP2_BDP_PROBE, 0}, {GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1}};
  return dial;
}

TestAgent::~TestAgent() {
  base::MutexLock lock(&mu_);
  for (base::CancelFunc& cancel : cancels_) cancel();
}

base::Context TestAgent::Context(std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), std::chrono::steady_clock::now() + timeout);
  {
    base::MutexLock lock(&mu_);
    cancels_.push_back(std::move(cancel));
  }
  // The token travels only in this context: the openers below use the context they are given as it
  // stands.
  return pillar::rpc::AppendToOutgoingMetadata(ctx, "authorization", "Bearer " + token_);
}

base::Result<pillar::rpc::ClientStream> TestAgent::GetConfiguration(const base::Context& ctx,
                                                                    const std::string& commit_id) {
  auto stream = conn_.NewStream(ctx, "/varnel.agent.agent_configuration.rpc.AgentConfiguration/GetConfiguration");
  if (!stream) return stream;
  ::varnel::agent::agent_configuration::rpc::ConfigurationRequest req;
  req.set_commit_id(commit_id);
  req.mutable_agent_meta()->set_version("v17.1.0");
  req.mutable_agent_meta()->set_pod_namespace("varnel-agent");
  req.mutable_agent_meta()->set_pod_name("varnel-agent-7d9f8b6c5-x2k4q");
  // An end of stream while sending is no failure here: the stream still goes to the caller, who
  // can receive from it to learn how it ended.
  if (auto r = stream->Send(req); !r && !base::Is(r.error(), pillar::rpc::kEOF)) return base::Fail(r.error());
  if (auto r = stream->CloseSend(); !r && !base::Is(r.error(), pillar::rpc::kEOF)) return base::Fail(r.error());
  return stream;
}

base::Result<pillar::rpc::ClientStream> TestAgent::GetObjectsToSynchronize(const base::Context& ctx,
                                                                           const std::string& project_id,
                                                                           const std::string& commit_id,
                                                                           const std::vector<std::string>& globs) {
  auto stream = conn_.NewStream(ctx, "/varnel.agent.gitops.rpc.Gitops/GetObjectsToSynchronize");
  if (!stream) return stream;
  ::varnel::agent::gitops::rpc::ObjectsToSynchronizeRequest req;
  req.set_project_id(project_id);
  req.set_commit_id(commit_id);
  // One path entry per glob; an empty list sends a request without paths.
  for (const std::string& glob : globs) req.add_paths()->set_glob(glob);
  if (auto r = stream->Send(req); !r && !base::Is(r.error(), pillar::rpc::kEOF)) return base::Fail(r.error());
  if (auto r = stream->CloseSend(); !r && !base::Is(r.error(), pillar::rpc::kEOF)) return base::Fail(r.error());
  return stream;
}

TestAgent::Snapshot TestAgent::ReadSnapshot(pillar::rpc::ClientStream& stream) {
  Snapshot s;
  for (;;) {
    ::varnel::agent::gitops::rpc::ObjectsToSynchronizeResponse resp;
    auto r = stream.Recv(resp);
    if (!r) {
      // A normal end leaves `end` at success. After an error the parts that came before it are
      // still returned.
      if (!base::Is(r.error(), pillar::rpc::kEOF)) s.end = base::Fail(r.error());
      return s;
    }
    if (resp.has_header()) s.commit_id = resp.header().commit_id();
    if (resp.has_object()) {
      // A file may come in several objects: "ab" and then "cd" for one source give the content
      // "abcd" and the sizes 2 and 2. The sizes are in order of arrival over all files.
      s.files[resp.object().source()] += resp.object().data();
      s.object_sizes.push_back(resp.object().data().size());
    }
    if (resp.has_trailer()) s.trailer = true;
  }
}

}  // namespace testsupport
