/*
 * Keeps agents up to date with their configuration file: an agent names the commit it last
 * processed, and the server sends the configuration again when its repository has a new one. A
 * stream enters at Module::GetConfiguration and becomes a PollJob, which the module's poller
 * drives through repeated attempts until Done. Within an attempt, Poll looks up the agent,
 * registers the connection once, asks the shared polls for news and has FetchConfiguration read,
 * parse and validate the file; Attempt then sends the result. Attempts of one stream share the
 * last processed commit id, which moves on only after a successful send.
 */
#include "agent-server/internal/module/agent_configuration/server/server.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>
#include <variant>

#include "agent-server/internal/api/agent_md.h"
#include "agent-server/internal/module/modserver/stream_poller.h"
#include "agent-server/internal/tavrin/pool_interface.h"
#include "agent-server/internal/tavrin/shared_poll.h"
#include "agent-server/internal/tool/errz/errz.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "agent-server/internal/tool/logz/logz.h"
#include "agent-server/internal/tool/mathz/mathz.h"
#include "agent-server/internal/tool/validator/validator.h"
#include "agent-server/internal/tool/yamlmsg/yamlmsg.h"
#include "internal/module/agent_configuration/rpc/rpc.pb.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/status.h"

namespace agent_server::module::agent_configuration {

namespace {

using namespace std::chrono_literals;
using ::varnel::agent::agent_configuration::rpc::ConfigurationRequest;
using ::varnel::agent::agent_configuration::rpc::ConfigurationResponse;
using ::varnel::agent::agentcfg::AgentConfiguration;
using tool::retry::AttemptResult;

constexpr int64_t kDefaultPollPeriodSeconds = 20;
constexpr uint32_t kDefaultMaxConfigurationFileSize = 128 * 1024;
// With factor 2.0 the base delays run 10 s, 20 s, 40 s and then stay at the 60 s maximum, before
// jitter.
constexpr modserver::BackoffSettings kBackoff{
    .Initial = 10s, .Max = 60s, .Reset = 60s, .Factor = 2.0, .Jitter = 1.0};
// Attempts are short (a cached lookup, one advertisement, now and then one file): a few threads serve
// thousands of streams, and the queue holds the rest of a burst. Threads that a slow start once made stay
// alive through every later burst of wake-ups, so the cap is what the server keeps.
constexpr size_t kMaxPollThreads = 8;

using AttemptOutcome = std::pair<std::optional<base::Error>, AttemptResult>;

// Declared ahead because each class needs the other: PollJob keeps a reference to the module, and
// the module creates PollJobs.
class Module;

// One configuration stream, held by its polling loop and used by one attempt at a time. It keeps what
// its attempts need and no more: the request is dropped once read.
class PollJob final : public modserver::ReceivingPollJob {
 public:
  PollJob(Module& m, pillar::rpc::ServerStream stream);

  void Received() override;
  void Attempt(const modserver::PostFunc& post, AttemptDone done) override;
  std::chrono::nanoseconds NextInterval() override;
  void Done(base::Result<void> result) override;

  // Received moves the agent's metadata and commit id out of this message and then empties it, so
  // later steps must not read it.
  ConfigurationRequest req;

 private:
  // Failures the repository's owner can cure come back as user errors, which Poll treats as final;
  // all others lead to a retry.
  base::Result<AgentConfiguration> FetchConfiguration(const api::AgentInfo& agent, const std::string& commit_id);
  // The attempt up to the configuration to send: its outcome when there is none, else the configuration.
  std::variant<AttemptOutcome, ConfigurationResponse> Poll(pillar::log::Logger& log);

  Module& m_;
  const base::Context ctx_;
  const pillar::log::Logger log_;
  const api::AgentToken agent_token_;
  // Starts as the commit the agent reports and is the base that each poll compares against; empty
  // when the agent names none.
  std::string last_processed_commit_id_;
  // When the read the last poll was answered from stops being used.
  base::SteadyTime poll_fresh_until_{};
  // Shared because the registerer takes shared ownership. Its fields must be complete before
  // RegisterConnection, as the record is read-only from then on.
  std::shared_ptr<agent_tracker::ConnectedAgentInfo> connected_agent_info_ =
      std::make_shared<agent_tracker::ConnectedAgentInfo>();
  // Makes registration happen once per stream and tells Done whether there is anything to
  // unregister.
  bool connection_registered_ = false;
};

class Module final : public modserver::Module {
 public:
  // The initializers follow the declaration order of the fields: `shared_polls` is built from
  // `poll_period`, which must therefore stay declared before it.
  Module(const modserver::Config& config, agent_tracker::Registerer& registerer)
      : api(config.Api),
        tavrin(config.Tavrin),
        agent_registerer(registerer),
        max_configuration_file_size(config.Config.agent().configuration().max_configuration_file_size()),
        poll_period(tool::validator::DurationNanos(config.Config.agent().configuration().poll_period())),
        max_connection_age(tool::validator::DurationNanos(config.Config.agent().listen().max_connection_age())),
        shared_polls(poll_period),
        poller_(kMaxPollThreads) {}

  std::string_view Name() const override { return kModuleName; }
  // There is no background work: everything happens in the attempts that GetConfiguration starts.
  base::Result<void> Run(const base::Context&) override { return base::Ok(); }

  // Holds no thread while the stream waits between polls.
  void GetConfiguration(pillar::rpc::ServerStream stream) {
    modserver::ReceiveAndPoll(poller_, std::make_shared<PollJob>(*this, std::move(stream)), max_connection_age);
  }

  modserver::API& api;
  tavrin::PoolInterface& tavrin;
  agent_tracker::Registerer& agent_registerer;
  const int64_t max_configuration_file_size;
  const std::chrono::nanoseconds poll_period;
  const std::chrono::nanoseconds max_connection_age;
  // Agents whose configuration lives in one repository share its advertisement reads.
  tavrin::SharedPolls shared_polls;

 private:
  // Last: its destructor waits for the attempts that use the fields above.
  modserver::StreamPoller poller_;
};

PollJob::PollJob(Module& m, pillar::rpc::ServerStream s)
    : ReceivingPollJob(std::move(s), kBackoff),
      m_(m),
      ctx_(stream.Context()),
      log_(tool::grpctool::LoggerFromContext(ctx_)),
      agent_token_(api::AgentTokenFromContext(ctx_)) {}

// Splits the current time as a protobuf timestamp wants it: 1700000000.25 s after the epoch
// becomes seconds 1700000000 and nanos 250000000. The agent and project ids are still unknown
// here; Poll adds them.
void PollJob::Received() {
  if (req.has_agent_meta()) connected_agent_info_->mutable_agent_meta()->Swap(req.mutable_agent_meta());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  connected_agent_info_->mutable_connected_at()->set_seconds(seconds.count());
  connected_agent_info_->mutable_connected_at()->set_nanos(
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count()));
  // Trackers tell the streams of one agent apart by this id, so two streams with the same id would
  // overwrite each other's record.
  connected_agent_info_->set_connection_id(tool::mathz::Int63());
  last_processed_commit_id_ = std::move(*req.mutable_commit_id());
  // Swapping with a temporary releases the request's memory at once, where Clear could keep it
  // allocated for the life of the stream.
  ConfigurationRequest().Swap(&req);
}

// Before the first successful poll the time is its default value, and a failed poll leaves the
// earlier one in place.
std::chrono::nanoseconds PollJob::NextInterval() { return m_.shared_polls.NextPollDelay(poll_fresh_until_); }

// A stream that ended before its agent was identified was never registered, so it has nothing to
// unregister. The background context matters because UnregisterConnection drops the record when
// its context ends first.
void PollJob::Done(base::Result<void> result) {
  // Never skipped because the stream's context has ended.
  if (connection_registered_) m_.agent_registerer.UnregisterConnection(base::Context::Background(), connected_agent_info_);
  stream.Finish(result);
}

std::variant<AttemptOutcome, ConfigurationResponse> PollJob::Poll(pillar::log::Logger& log) {
  auto agent = m_.api.GetAgentInfo(ctx_, log_, agent_token_);
  // Without agent information there is nothing to poll for, so this error ends the stream instead
  // of backing off.
  if (!agent) return AttemptOutcome{std::move(agent).error(), AttemptResult::Done};
  // Registration waits for the first successful lookup, since only that gives the ids under which
  // the record is filed.
  if (!connection_registered_) {
    connected_agent_info_->set_agent_id(agent->Id);
    connected_agent_info_->set_project_id(agent->ProjectId);
    // Marked also when the context ended first: the record was then never handed over, and the stream is
    // ending anyway.
    m_.agent_registerer.RegisterConnection(ctx_, connected_agent_info_);
    connection_registered_ = true;
  }
  // Assigned through the reference parameter, so that the messages Attempt logs while sending
  // carry the agent and project too.
  log = log_.With({tool::logz::AgentId(agent->Id), tool::logz::ProjectId(agent->Repository.vn_project_path())});
  auto poller = m_.tavrin.Poller(ctx_, agent->TavrinInfo);
  if (!poller) {
    m_.api.HandleProcessingError(ctx_, log, "Config: Poller", poller.error());
    // No error in the outcome keeps the stream open: the agent sees nothing of the failure and the
    // attempt is repeated after a backoff.
    return AttemptOutcome{std::nullopt, AttemptResult::Backoff};
  }
  auto shared =
      m_.shared_polls.Poll(ctx_, agent->TavrinInfo, **poller, agent->Repository, last_processed_commit_id_, "");
  if (!shared) {
    m_.api.HandleProcessingError(ctx_, log, "Config: repository poll failed", shared.error());
    return AttemptOutcome{std::nullopt, AttemptResult::Backoff};
  }
  // Stored before the update check, so the next interval follows this read whether or not there
  // was a new commit.
  poll_fresh_until_ = shared->FreshUntil;
  const tavrin::PollInfo* info = &shared->Info;
  if (!info->UpdateAvailable) {
    log.Debug("Config: no updates", {tool::logz::CommitId(last_processed_commit_id_)});
    return AttemptOutcome{std::nullopt, AttemptResult::Continue};
  }
  log.Info("Config: new commit", {tool::logz::CommitId(info->CommitId)});
  auto config = FetchConfiguration(*agent, info->CommitId);
  if (!config) {
    m_.api.HandleProcessingError(ctx_, log, "Config: failed to fetch", config.error());
    // Retrying the same commit cannot cure a missing or invalid file, so the agent is told and the
    // stream ends. Other failures back off; the commit id has not moved, so the next attempt finds
    // the update again.
    if (tool::errz::IsUserError(config.error())) {
      return AttemptOutcome{
          pillar::rpc::NewStatusError(base::StatusCode::kFailedPrecondition, "Config: " + config.error().Text()),
          AttemptResult::Done};
    }
    return AttemptOutcome{std::nullopt, AttemptResult::Backoff};
  }
  ConfigurationResponse resp;
  *resp.mutable_configuration() = std::move(*config);
  resp.set_commit_id(info->CommitId);
  return resp;
}

// `done` is called right here when there is nothing to send; otherwise it moves into the send's
// completion callback, which may run after this function has returned.
void PollJob::Attempt(const modserver::PostFunc& post, AttemptDone done) {
  pillar::log::Logger log = log_;
  auto polled = Poll(log);
  if (auto* outcome = std::get_if<AttemptOutcome>(&polled)) return done(std::move(*outcome));
  // Sent without waiting on a worker: an agent that stops reading holds its own stream's queue, no thread.
  auto resp = std::make_shared<ConfigurationResponse>(std::move(std::get<ConfigurationResponse>(polled)));
  // Both callbacks hold `resp`, so the pointer that Next returns stays valid until the send is
  // over. Done also uses `this`, so the job must live that long.
  modserver::SendPaced(
      stream, post,
      modserver::PacedSend{
          .Next = [resp, sent = false]() mutable -> base::Result<const google::protobuf::Message*> {
            // The first call yields the one message, the second a null pointer that marks the end.
            if (std::exchange(sent, true)) return nullptr;
            return resp.get();
          },
          .Done = [this, resp, log, done = std::move(done)](modserver::PacedEnd end) mutable {
            if (end.Err) {
              done({m_.api.HandleSendError(log, "Config: failed to send config", *end.Err), AttemptResult::Done});
              return;
            }
            // Recorded only on success, so that later polls compare with a commit whose
            // configuration was really sent.
            last_processed_commit_id_ = resp->commit_id();
            done({std::nullopt, AttemptResult::Continue});
          },
      });
}

base::Result<AgentConfiguration> PollJob::FetchConfiguration(const api::AgentInfo& agent,
                                                             const std::string& commit_id) {
  auto fetcher = m_.tavrin.PathFetcher(ctx_, agent.TavrinInfo);
  if (!fetcher) return base::Fail(base::Wrap(std::move(fetcher).error(), "PathFetcher"));
  // A bad agent name is already a user error and passes through unwrapped, so that Poll still
  // recognises it.
  auto path = ConfigurationFilePath(agent.Name);
  if (!path) return base::Fail(std::move(path).error());
  auto data = (*fetcher)->FetchFile(ctx_, agent.Repository, commit_id, *path, m_.max_configuration_file_size);
  if (!data) {
    // These three depend on what the repository holds at this commit, so they are the user's to
    // fix; the rest may be passing failures of the service.
    switch (tavrin::ErrorCodeFromError(data.error())) {
      case tavrin::ErrorCode::NotFound:
      case tavrin::ErrorCode::FileTooBig:
      case tavrin::ErrorCode::UnexpectedTreeEntryType:
        return base::Fail(tool::errz::NewUserErrorWithCause("agent configuration file", std::move(data).error()));
      default:
        return base::Fail(base::Wrap(std::move(data).error(), "fetch agent configuration"));
    }
  }
  auto file = ParseYAMLToConfiguration(*data);
  if (!file) {
    return base::Fail(tool::errz::NewUserErrorWithCause("failed to parse agent configuration", std::move(file).error()));
  }
  if (auto r = tool::validator::Validate(*file); !r) {
    return base::Fail(tool::errz::NewUserErrorWithCause("invalid agent configuration", std::move(r).error()));
  }
  // Only these sections are passed on; a section added to the file format reaches agents only once
  // it is copied here. The checks keep absent sections absent, since a mutable accessor would
  // create them.
  AgentConfiguration config;
  if (file->has_gitops()) *config.mutable_gitops() = std::move(*file->mutable_gitops());
  if (file->has_observability()) *config.mutable_observability() = std::move(*file->mutable_observability());
  if (file->has_cilium()) *config.mutable_cilium() = std::move(*file->mutable_cilium());
  config.set_agent_id(agent.Id);
  config.set_project_id(agent.ProjectId);
  return config;
}

}  // namespace

// The period is tested for presence, so an explicit zero is kept, while a file size of 0 cannot be
// told from an unset one and becomes 131072. Module reads both values without defaults of its own,
// so this must run before it is constructed.
void ApplyDefaults(::varnel::agent::ostrelcfg::ConfigurationFile& config) {
  auto* agent = config.mutable_agent();
  agent->mutable_listen();
  auto* configuration = agent->mutable_configuration();
  if (!configuration->has_poll_period()) configuration->mutable_poll_period()->set_seconds(kDefaultPollPeriodSeconds);
  if (configuration->max_configuration_file_size() == 0) {
    configuration->set_max_configuration_file_size(kDefaultMaxConfigurationFileSize);
  }
}

base::Result<::varnel::agent::agentcfg::ConfigurationFile> ParseYAMLToConfiguration(std::string_view data) {
  ::varnel::agent::agentcfg::ConfigurationFile file;
  if (auto r = tool::yamlmsg::YamlToMessage(data, file, tool::yamlmsg::NullDocument::kEmpty); !r) {
    return base::Fail(std::move(r).error());
  }
  return file;
}

base::Result<std::string> ConfigurationFilePath(std::string_view agent_name) {
  // The name becomes a directory in the path: ".." would give ".varnel/agents/../config.yaml",
  // which resolves to ".varnel/config.yaml", outside the agents' directory.
  if (agent_name.empty() || agent_name == "." || agent_name == ".." || agent_name.find('/') != std::string_view::npos) {
    return base::Fail(tool::errz::NewUserErrorWithCause(
        "invalid agent name",
        base::Error(fmt::format("\"{}\" must be one path segment, not empty, \".\" or \"..\"", agent_name))));
  }
  return std::string(kAgentConfigurationDirectory) + "/" + std::string(agent_name) + "/" +
         std::string(kAgentConfigurationFileName);
}

// `AgentRegisterer` is dereferenced here, so it must be set first. The handler holds a plain
// pointer: it survives the move of the unique_ptr to the caller, but the module must outlive every
// call of the handler.
base::Result<std::unique_ptr<modserver::Module>> Factory::New(const modserver::Config& config) {
  auto m = std::make_unique<Module>(config, *AgentRegisterer);
  config.AgentServer.HandleAsync(std::string(kGetConfigurationMethod),
                                 [m = m.get()](pillar::rpc::ServerStream stream) { m->GetConfiguration(std::move(stream)); });
  return m;
}

}  // namespace agent_server::module::agent_configuration
