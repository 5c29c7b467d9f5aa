/*
 * Streams GitOps manifests to agents. Each stream becomes a `PollJob` that repeats attempts: it
 * checks the agent once, looks up the project, and polls the repository until there is a commit
 * other than the one the agent named. It then sends that commit as one `Snapshot`, made of a
 * header, file pieces and a trailer, and the stream ends. The `Module` holds what the streams
 * share, namely limits, the project cache, shared polls and metrics, so it must outlive the jobs.
 * Temporary failures lead to a retry with backoff; refusals and snapshot failures end the stream.
 */
#include "agent-server/internal/module/gitops/server/server.h"

#include <chrono>
#include <deque>
#include <optional>
#include <variant>
#include <utility>

#include "agent-server/internal/api/agent_md.h"
#include "agent-server/internal/module/modserver/stream_poller.h"
#include "agent-server/internal/module/usage_metrics/usage_tracker.h"
#include "agent-server/internal/tavrin/pool_interface.h"
#include "agent-server/internal/tavrin/shared_poll.h"
#include "agent-server/internal/tavrin/visitors.h"
#include "agent-server/internal/tool/cache/cache.h"
#include "agent-server/internal/tool/errz/errz.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "agent-server/internal/tool/logz/logz.h"
#include "agent-server/internal/tool/mathz/mathz.h"
#include "agent-server/internal/tool/validator/validator.h"
#include "agent-server/internal/varnel/client.h"
#include "internal/module/gitops/rpc/rpc.pb.h"
#include "pillar/metrics/metrics.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/status.h"

namespace agent_server::module::gitops {

namespace {

using namespace std::chrono_literals;
using ::varnel::agent::gitops::rpc::ObjectsToSynchronizeRequest;
using ::varnel::agent::gitops::rpc::ObjectsToSynchronizeResponse;
using tool::retry::AttemptResult;

constexpr int64_t kDefaultPollPeriodSeconds = 20;
constexpr int64_t kDefaultProjectInfoCacheTtlSeconds = 300;
// Shorter than the time for successful lookups, so a project that failed to resolve is asked for
// again sooner.
constexpr int64_t kDefaultProjectInfoCacheErrorTtlSeconds = 60;
constexpr uint32_t kDefaultMaxManifestFileSize = 5 * 1024 * 1024;
constexpr uint32_t kDefaultMaxTotalManifestFileSize = 20 * 1024 * 1024;
constexpr uint32_t kDefaultMaxNumberOfPaths = 100;
constexpr uint32_t kDefaultMaxNumberOfFiles = 1000;
// Leaving jitter aside, repeated failures wait 10s, 20s, 40s, 80s, 160s and then 300s, where the
// maximum caps the doubling.
constexpr modserver::BackoffSettings kBackoff{
    .Initial = 10s, .Max = 300s, .Reset = 600s, .Factor = 2.0, .Jitter = 1.0};
// Bounds the file data in one message to the agent: a file of 300 KiB needs at least three
// messages.
constexpr size_t kManifestMaxChunkSize = 128 * 1024;
// Most attempts read one advertisement; a snapshot holds a worker only while it reads the storage service,
// never while it waits for its agent to read.
constexpr size_t kMaxPollThreads = 32;

using AttemptOutcome = std::pair<std::optional<base::Error>, AttemptResult>;

base::Error Status(base::StatusCode code, std::string text) {
  return pillar::rpc::NewStatusError(code, std::move(text));
}

// The web application's answer to the project lookup.
struct ProjectInfoResponse {
  int64_t ProjectId = 0;
  varnel::TavrinInfo TavrinInfo;
  varnel::TavrinRepository TavrinRepository;
};

// The JSON library finds this function by argument-dependent lookup, so it has to stay in the
// namespace of `ProjectInfoResponse`. A field absent from the answer keeps its default, so a
// missing project ID reads as 0.
void from_json(const nlohmann::json& j, ProjectInfoResponse& r) {
  varnel::RequireObject(j);
  varnel::GetIfPresent(j, "project_id", r.ProjectId);
  varnel::GetIfPresent(j, "tavrin_info", r.TavrinInfo);
  varnel::GetIfPresent(j, "tavrin_repository", r.TavrinRepository);
}

// Project lookups, cached per agent token and project so that agents never share an entry.
class ProjectInfoClient {
 public:
  // A time to live of 0 turns caching off, and `GetProjectInfo` then goes past the cache. The
  // cache is constructed all the same, so it is given 1ns instead of zero.
  ProjectInfoClient(varnel::ClientInterface& client, std::chrono::nanoseconds ttl, std::chrono::nanoseconds error_ttl)
      : client_(client), ttl_(ttl), cache_(ttl > 0ns ? ttl : 1ns, error_ttl) {}

  base::Result<api::ProjectInfo> GetProjectInfo(const base::Context& ctx, const api::AgentToken& agent_token,
                                                const std::string& project_id) {
    if (ttl_ == 0ns) return GetProjectInfoDirect(ctx, agent_token, project_id);
    // The token is part of the key, so an agent can't get a project from the cache that was looked
    // up with another agent's rights. The fetch uses the context that the cache hands it, not the
    // caller's.
    return cache_.GetItem(ctx, {agent_token, project_id}, [&](const base::Context& fetch_ctx) {
      return GetProjectInfoDirect(fetch_ctx, agent_token, project_id);
    });
  }

 private:
  base::Result<api::ProjectInfo> GetProjectInfoDirect(const base::Context& ctx, const api::AgentToken& agent_token,
                                                      const std::string& project_id) {
    ProjectInfoResponse response;
    base::Values query;
    query.Set("id", project_id);
    auto done = client_.Do(ctx, {
                                    varnel::WithMethod("GET"),
                                    varnel::WithPath(std::string(kProjectInfoApiPath)),
                                    varnel::WithQuery(std::move(query)),
                                    varnel::WithAgentToken(agent_token),
                                    varnel::WithJWT(true),
                                    varnel::WithResponseHandler(varnel::JsonResponseHandler(&response)),
                                });
    // The error is passed on unchanged, because `LookupProject` tells forbidden and unauthorized
    // answers apart by examining it.
    if (!done) return base::Fail(done.error());
    return api::ProjectInfo{
        .ProjectId = response.ProjectId,
        .TavrinInfo = response.TavrinInfo.ToTavrinInfo(),
        .Repository = response.TavrinRepository.ToProtoRepository(),
    };
  }

  varnel::ClientInterface& client_;
  const std::chrono::nanoseconds ttl_;
  tool::cache::CacheWithErr<std::pair<api::AgentToken, std::string>, api::ProjectInfo> cache_;
};

// The end of the visitor chain: every file that reaches it is read, and each piece becomes a message for the
// agent, kept until it is sent.
class ObjectsToSynchronizeVisitor final : public tavrin::FetchVisitor {
 public:
  explicit ObjectsToSynchronizeVisitor(int64_t file_size_limit) : file_size_limit_(file_size_limit) {}

  base::Result<tavrin::FetchDecision> Entry(const ::tavrin::TreeEntry&) override {
    // Selection has already happened in the visitors before this one, so every entry is accepted
    // here, with the size limit for a single file attached.
    return tavrin::FetchDecision{.Fetch = true, .MaxSize = file_size_limit_};
  }
  void EntryDone(const ::tavrin::TreeEntry&, const std::optional<base::Error>&) override {}
  base::Result<bool> StreamChunk(std::string_view path, std::string_view data) override {
    // Path and data are views, so both are copied into a message that outlives this call: it waits
    // in `Made` until `Snapshot::NextObject` takes it.
    ObjectsToSynchronizeResponse& resp = Made.emplace_back();
    resp.mutable_object()->set_source(std::string(path));
    resp.mutable_object()->set_data(std::string(data));
    return false;
  }

  // The pieces of one storage message at most: the walk takes its next step once these went.
  std::deque<ObjectsToSynchronizeResponse> Made;

 private:
  const int64_t file_size_limit_;
};

// `PollJob` refers to the module and the module creates `PollJob` objects, so one has to be
// declared ahead. The members of `PollJob` that use the module are defined after both classes.
class Module;

// One manifest stream, held by its polling loop and used by one attempt at a time.
class PollJob final : public modserver::ReceivingPollJob {
 public:
  PollJob(Module& m, pillar::rpc::ServerStream stream);

  void Attempt(const modserver::PostFunc& post, AttemptDone done) override;
  std::chrono::nanoseconds NextInterval() override;

  ObjectsToSynchronizeRequest req;

 private:
  class Snapshot;
  // The attempt up to the snapshot: its outcome when there is nothing to send, else the project and where
  // it points.
  std::variant<AttemptOutcome, std::pair<api::ProjectInfo, std::string>> Poll();
  AttemptOutcome Sent(Snapshot& snapshot, const pillar::log::Logger& log, modserver::PacedEnd end);
  // The checks made once, before the first poll.
  std::optional<base::Error> CheckAgent();
  // Unset when the project could not be looked up for a reason worth retrying.
  base::Result<std::optional<api::ProjectInfo>> LookupProject();
  void TrackPollInterval();

  Module& m_;
  const base::Context ctx_;
  pillar::log::Logger log_;
  const api::AgentToken agent_token_;
  // Set after a successful check and kept for the life of the stream, so later polls skip the
  // agent lookup and the path count.
  bool agent_checked_ = false;
  std::optional<base::SteadyTime> last_poll_;
  // When the read the last poll was answered from stops being used.
  base::SteadyTime poll_fresh_until_{};
};

class Module final : public modserver::Module {
 public:
  // Members are initialised in the order of their declaration, which matters twice. `shared_polls`
  // reads `poll_period`, so that must come earlier. `poll_interval_histogram` is taken through the
  // `histogram` parameter, so it must come before `histogram_`, which moves the parameter away.
  Module(const modserver::Config& config, std::shared_ptr<pillar::metrics::HistogramVec> histogram,
         pillar::metrics::UnregisterFunc unregister)
      : api(config.Api),
        tavrin_pool(config.Tavrin),
        project_info_client(config.VarnelClient,
                            tool::validator::DurationNanos(config.Config.agent().gitops().project_info_cache_ttl()),
                            tool::validator::DurationNanos(config.Config.agent().gitops().project_info_cache_error_ttl())),
        sync_count(config.UsageTracker.RegisterCounter("gitops_sync_count")),
        poll_interval_histogram(histogram->Family().Add({}, prometheus::Histogram::BucketBoundaries{20, 40, 60, 80, 100})),
        poll_period(tool::validator::DurationNanos(config.Config.agent().gitops().poll_period())),
        max_connection_age(tool::validator::DurationNanos(config.Config.agent().listen().max_connection_age())),
        max_manifest_file_size(config.Config.agent().gitops().max_manifest_file_size()),
        max_total_manifest_file_size(config.Config.agent().gitops().max_total_manifest_file_size()),
        max_number_of_paths(config.Config.agent().gitops().max_number_of_paths()),
        max_number_of_files(config.Config.agent().gitops().max_number_of_files()),
        shared_polls(poll_period),
        histogram_(std::move(histogram)),
        unregister_(std::move(unregister)),
        poller_(kMaxPollThreads) {}
  // A process that builds its modules again (tests do) registers the histogram again.
  ~Module() override { unregister_(); }

  std::string_view Name() const override { return kModuleName; }
  base::Result<void> Run(const base::Context&) override { return base::Ok(); }

  // Holds no thread while the stream waits between polls.
  void GetObjectsToSynchronize(pillar::rpc::ServerStream stream) {
    // The job is shared because polling goes on after this call returns. Attempts run on the
    // threads of `poller_`, so they use the module from several threads at once.
    modserver::ReceiveAndPoll(poller_, std::make_shared<PollJob>(*this, std::move(stream)), max_connection_age);
  }

  modserver::API& api;
  tavrin::PoolInterface& tavrin_pool;
  ProjectInfoClient project_info_client;
  usage_metrics::Counter& sync_count;
  prometheus::Histogram& poll_interval_histogram;
  const std::chrono::nanoseconds poll_period;
  const std::chrono::nanoseconds max_connection_age;
  const int64_t max_manifest_file_size;
  const int64_t max_total_manifest_file_size;
  const uint32_t max_number_of_paths;
  const uint32_t max_number_of_files;
  // Agents that sync from one manifest project share its advertisement reads.
  tavrin::SharedPolls shared_polls;

 private:
  const std::shared_ptr<pillar::metrics::HistogramVec> histogram_;
  const pillar::metrics::UnregisterFunc unregister_;
  // Last: its destructor waits for the attempts that use the fields above.
  modserver::StreamPoller poller_;
};

// The base class takes the stream first, and `ctx_` is then read from the base's `stream` member,
// not from the parameter, which has been moved from. `log_` and `agent_token_` read `ctx_` in
// turn, so it must stay declared before them.
PollJob::PollJob(Module& m, pillar::rpc::ServerStream s)
    : ReceivingPollJob(std::move(s), kBackoff),
      m_(m),
      ctx_(stream.Context()),
      log_(tool::grpctool::LoggerFromContext(ctx_)),
      agent_token_(api::AgentTokenFromContext(ctx_)) {}

std::optional<base::Error> PollJob::CheckAgent() {
  auto agent = m_.api.GetAgentInfo(ctx_, log_, agent_token_);
  if (!agent) return std::move(agent).error();
  const uint32_t paths = static_cast<uint32_t>(req.paths_size());
  // The limit itself is allowed: with the default of 100, a request for 100 paths passes and one
  // for 101 is refused.
  if (paths > m_.max_number_of_paths) {
    return Status(base::StatusCode::kInvalidArgument,
                  "maximum number of GitOps paths per manifest project is " + std::to_string(m_.max_number_of_paths) +
                      ", but " + std::to_string(paths) + " was requested");
  }
  // Replaces the stream's logger, so later lines carry the agent and project. It happens once per
  // stream, because a successful check is not repeated.
  log_ = log_.With({tool::logz::AgentId(agent->Id), tool::logz::ProjectId(req.project_id())});
  return std::nullopt;
}

// There are three results. A project means go on, an error is a final status for the agent, and an
// empty optional means the failure was reported and the caller should back off. The returned
// errors carry short fixed texts rather than the cause.
base::Result<std::optional<api::ProjectInfo>> PollJob::LookupProject() {
  auto project = m_.project_info_client.GetProjectInfo(ctx_, agent_token_, req.project_id());
  if (project) return std::optional<api::ProjectInfo>(std::move(*project));
  const base::Error& err = project.error();
  // Comes before the reporting below, so a stream that ended during the lookup isn't reported as a
  // processing error.
  if (tool::errz::ContextDone(err)) return base::Fail(Status(base::StatusCode::kUnavailable, "unavailable"));
  if (varnel::IsForbidden(err)) return base::Fail(Status(base::StatusCode::kPermissionDenied, "forbidden"));
  if (varnel::IsUnauthorized(err)) return base::Fail(Status(base::StatusCode::kUnauthenticated, "unauthenticated"));
  m_.api.HandleProcessingError(ctx_, log_, "GetProjectInfo()", err);
  return std::optional<api::ProjectInfo>();
}

// Ties the wait to the freshness of the shared read that answered the last poll.
// `poll_fresh_until_` starts at the clock's epoch, which is what is passed if no poll has
// succeeded yet.
std::chrono::nanoseconds PollJob::NextInterval() { return m_.shared_polls.NextPollDelay(poll_fresh_until_); }

// Called only after a successful repository poll, so the measured gap includes failed attempts and
// their backoff. With successes at 0s and 50s and a failure at 20s, the second success records 50.
// The first poll of a stream has nothing to compare with and records nothing.
void PollJob::TrackPollInterval() {
  base::SteadyTime now = std::chrono::steady_clock::now();
  if (last_poll_) m_.poll_interval_histogram.Observe(std::chrono::duration<double>(now - *last_poll_).count());
  last_poll_ = now;
}

// The messages of one snapshot, made one storage message at a time: the header, the pieces of the selected
// files path by path, and the trailer.
class PollJob::Snapshot {
 public:
  // Chains the visitors from the inside out. The walk talks to `count_`, which passes on to
  // `glob_`, `hidden_`, `duplicates_`, `total_`, `chunking_` and finally `objects_`. One chain
  // serves all paths of the snapshot, so the file count, the total size and the duplicate check
  // span every path of the request and not just a single one.
  Snapshot(PollJob& job, api::ProjectInfo project, std::string commit_id, const pillar::log::Logger& log)
      : job_(job),
        project_(std::move(project)),
        commit_id_(std::move(commit_id)),
        log_(log),
        objects_(job.m_.max_manifest_file_size),
        chunking_(objects_, kManifestMaxChunkSize),
        total_(chunking_, job.m_.max_total_manifest_file_size),
        duplicates_(total_),
        hidden_(duplicates_),
        glob_(hidden_, ""),
        count_(glob_, job.m_.max_number_of_files) {}

  // Returns the next message to send, or null once the trailer has been handed out. The pointer
  // refers to `current_`, which the next call overwrites, so the caller must be finished with one
  // message before it asks for another. After an error the stage stays as it was.
  base::Result<const google::protobuf::Message*> Next() {
    switch (stage_) {
      case Stage::kHeader:
        current_.mutable_header()->set_commit_id(commit_id_);
        stage_ = Stage::kObjects;
        return &current_;
      case Stage::kObjects: {
        auto more = NextObject();
        if (!more) return base::Fail(std::move(more).error());
        if (*more) return &current_;
        // `current_` still holds the last piece, or the header if no file was selected. It is
        // emptied so that the trailer goes out alone and `Sending` names the right kind of
        // message.
        current_.Clear();
        // The trailer has no content to fill in; asking for the mutable field is what marks it as
        // present.
        current_.mutable_trailer();
        stage_ = Stage::kTrailer;
        return &current_;
      }
      case Stage::kTrailer:
        stage_ = Stage::kSent;
        break;
      case Stage::kSent:
        break;
    }
    return nullptr;
  }

  // What the failure of a send is reported as: a failed write shows only at a later message, so this names
  // the kind of the message queued last.
  std::string Sending() const {
    if (current_.has_header()) return "GitOps: failed to send header for objects to synchronize";
    if (current_.has_trailer()) return "GitOps: failed to send trailer for objects to synchronize";
    return "GitOps: failed to send objects to synchronize";
  }

  uint32_t FilesVisited() const { return count_.FilesVisited; }
  uint32_t FilesSent() const { return count_.FilesSent; }

 private:
  enum class Stage { kHeader, kObjects, kTrailer, kSent };

  // Puts the next piece in `current_`: true when there was one, false when every path was walked.
  base::Result<bool> NextObject() {
    // Each round does one of three things: hand out a waiting piece, start the next path, or
    // advance the walk by a step. A step may yield no pieces, as when all its files are filtered
    // out, or several, so the loop goes on until it has one or the paths run out.
    for (;;) {
      // Checked first, so the walk advances only when nothing is waiting; this keeps memory to the
      // pieces of one step. It also delivers the pieces of a walk's last step before the next path
      // begins.
      if (!objects_.Made.empty()) {
        current_ = std::move(objects_.Made.front());
        objects_.Made.pop_front();
        return true;
      }
      if (!walk_) {
        if (next_path_ == job_.req.paths_size()) return false;
        if (auto r = StartWalk(job_.req.paths(next_path_++).glob()); !r) return base::Fail(std::move(r).error());
        continue;
      }
      auto over = walk_->Step();
      if (!over) return base::Fail(WalkFailed(std::move(over).error()));
      if (*over) walk_.reset();
    }
  }

  base::Result<void> StartWalk(std::string_view g) {
    // Opened at the first path and reused for the rest, so a request without paths sends just a
    // header and a trailer and opens no fetcher.
    if (!fetcher_) {
      auto fetcher = job_.m_.tavrin_pool.PathFetcher(job_.ctx_, project_.TavrinInfo);
      if (!fetcher) {
        job_.m_.api.HandleProcessingError(job_.ctx_, log_, "GitOps: PathFetcher", fetcher.error());
        return base::Fail(Status(base::StatusCode::kUnavailable, "GitOps: PathFetcher"));
      }
      fetcher_ = std::move(*fetcher);
    }
    if (g.starts_with('/')) g.remove_prefix(1);
    auto [dir, recursive] = GlobToTavrin(g);
    // The filter is shared by all paths, so it has to be set before the walk that depends on it
    // starts. The previous walk is over by then, since `NextObject` comes here only when `walk_`
    // is empty.
    glob_.Glob = std::string(g);
    auto walk = fetcher_->StartVisit(job_.ctx_, project_.Repository, commit_id_, dir, recursive, count_);
    if (!walk) return base::Fail(WalkFailed(std::move(walk).error()));
    walk_ = std::move(*walk);
    return base::Ok();
  }

  // Both kinds of failure are reported, but the agent sees different things. A user error, such as
  // a file over the size limit, becomes a failed precondition that includes its text. Anything
  // else becomes unavailable, with the fixed message alone.
  base::Error WalkFailed(const base::Error& err) {
    if (IsUserError(err)) {
      base::Error user = tool::errz::NewUserErrorWithCause("manifest file", err);
      job_.m_.api.HandleProcessingError(job_.ctx_, log_, "GitOps: failed to get objects to synchronize", user);
      return Status(base::StatusCode::kFailedPrecondition,
                    "GitOps: failed to get objects to synchronize: " + user.Text());
    }
    job_.m_.api.HandleProcessingError(job_.ctx_, log_, "GitOps: failed to get objects to synchronize", err);
    return Status(base::StatusCode::kUnavailable, "GitOps: failed to get objects to synchronize");
  }

  PollJob& job_;
  const api::ProjectInfo project_;
  const std::string commit_id_;
  const pillar::log::Logger log_;
  Stage stage_ = Stage::kHeader;
  ObjectsToSynchronizeResponse current_;
  // From here to `count_`, each visitor refers to the one declared just above it. Construction
  // follows this order, so reordering the members would pass on references to visitors that don't
  // exist yet.
  ObjectsToSynchronizeVisitor objects_;
  tavrin::ChunkingFetchVisitor chunking_;
  tavrin::TotalSizeLimitingFetchVisitor total_;
  tavrin::DuplicatePathDetectingVisitor duplicates_;
  tavrin::HiddenDirFilteringFetchVisitor hidden_;
  tavrin::GlobFilteringFetchVisitor glob_;
  tavrin::EntryCountLimitingFetchVisitor count_;
  std::unique_ptr<tavrin::PathFetcherInterface> fetcher_;
  int next_path_ = 0;
  // Last: it holds the visitors above.
  std::unique_ptr<tavrin::FetchWalkInterface> walk_;
};

// One attempt up to the decision to send. Done ends the stream, Backoff waits longer after each
// failure, and Continue waits for the normal poll interval. Nothing is sent to the agent from
// here.
std::variant<AttemptOutcome, std::pair<api::ProjectInfo, std::string>> PollJob::Poll() {
  if (!agent_checked_) {
    if (auto err = CheckAgent()) return AttemptOutcome{std::move(err), AttemptResult::Done};
    agent_checked_ = true;
  }
  auto project = LookupProject();
  if (!project) return AttemptOutcome{std::move(project).error(), AttemptResult::Done};
  if (!*project) return AttemptOutcome{std::nullopt, AttemptResult::Backoff};
  auto poller = m_.tavrin_pool.Poller(ctx_, (*project)->TavrinInfo);
  if (!poller) {
    m_.api.HandleProcessingError(ctx_, log_, "GitOps: Poller", poller.error());
    return AttemptOutcome{std::nullopt, AttemptResult::Backoff};
  }
  auto shared = m_.shared_polls.Poll(ctx_, (*project)->TavrinInfo, **poller, (*project)->Repository,
                                     req.commit_id(), "");
  if (!shared) {
    m_.api.HandleProcessingError(ctx_, log_, "GitOps: repository poll failed", shared.error());
    return AttemptOutcome{std::nullopt, AttemptResult::Backoff};
  }
  // Stored before looking at the answer, because the case without an update returns just below and
  // its waiting time is computed from this value.
  poll_fresh_until_ = shared->FreshUntil;
  TrackPollInterval();
  if (!shared->Info.UpdateAvailable) {
    log_.Debug("GitOps: no updates", {tool::logz::CommitId(req.commit_id())});
    return AttemptOutcome{std::nullopt, AttemptResult::Continue};
  }
  return std::pair(std::move(**project), shared->Info.CommitId);
}

// Reports its outcome through `done`, either at once when there is nothing to send, or later from
// the `Done` callback. In the second case this method returns while the snapshot is still being
// sent.
void PollJob::Attempt(const modserver::PostFunc& post, AttemptDone done) {
  auto polled = Poll();
  if (auto* outcome = std::get_if<AttemptOutcome>(&polled)) return done(std::move(*outcome));
  // These are references into `polled`. The commit ID is used for the logger here and moved into
  // the snapshot afterwards, so the two steps can't change places.
  auto& [project, commit_id] = std::get<1>(polled);
  pillar::log::Logger log = log_.With({tool::logz::CommitId(commit_id)});
  log.Info("GitOps: new commit");
  // The snapshot goes out as the agent reads it, one storage message ahead at most, and waits for a slow
  // agent without a thread.
  auto snapshot = std::make_shared<Snapshot>(*this, std::move(project), std::move(commit_id), log);
  // Both callbacks share ownership of the snapshot, which keeps it alive until the last message
  // has gone and its file counts have been read for the log.
  modserver::SendPaced(
      stream, post,
      modserver::PacedSend{
          .Next = [snapshot] { return snapshot->Next(); },
          .Done = [this, snapshot, log, done = std::move(done)](modserver::PacedEnd end) mutable {
            done(Sent(*snapshot, log, std::move(end)));
          },
      });
}

AttemptOutcome PollJob::Sent(Snapshot& snapshot, const pillar::log::Logger& log, modserver::PacedEnd end) {
  if (end.Err) {
    // Without `SendFailed` the error came from `Next`, which has already reported it and turned it
    // into a status, so it passes through. A failed write has not been reported yet and goes to
    // `HandleSendError`.
    if (!end.SendFailed) return {std::move(end.Err), AttemptResult::Done};
    return {m_.api.HandleSendError(log, snapshot.Sending(), *end.Err), AttemptResult::Done};
  }
  log.Info("GitOps: fetched files", {tool::logz::NumberOfFilesVisited(snapshot.FilesVisited()),
                                     tool::logz::NumberOfFilesSent(snapshot.FilesSent())});
  // Counts complete snapshots only: both kinds of failure returned above.
  m_.sync_count.Inc();
  return {std::nullopt, AttemptResult::Done};
}

}  // namespace

// Duration fields are messages, so an explicit zero differs from an absent one and is kept: a
// cache time to live of 0s turns the project cache off. The numeric limits have no such
// distinction here; 0 means unset and is replaced, so a limit of zero can't be configured.
void ApplyDefaults(::varnel::agent::ostrelcfg::ConfigurationFile& config) {
  auto* agent = config.mutable_agent();
  agent->mutable_listen();
  auto* g = agent->mutable_gitops();
  if (!g->has_poll_period()) g->mutable_poll_period()->set_seconds(kDefaultPollPeriodSeconds);
  if (!g->has_project_info_cache_ttl()) g->mutable_project_info_cache_ttl()->set_seconds(kDefaultProjectInfoCacheTtlSeconds);
  if (!g->has_project_info_cache_error_ttl()) {
    g->mutable_project_info_cache_error_ttl()->set_seconds(kDefaultProjectInfoCacheErrorTtlSeconds);
  }
  if (g->max_manifest_file_size() == 0) g->set_max_manifest_file_size(kDefaultMaxManifestFileSize);
  if (g->max_total_manifest_file_size() == 0) g->set_max_total_manifest_file_size(kDefaultMaxTotalManifestFileSize);
  if (g->max_number_of_paths() == 0) g->set_max_number_of_paths(kDefaultMaxNumberOfPaths);
  if (g->max_number_of_files() == 0) g->set_max_number_of_files(kDefaultMaxNumberOfFiles);
}

std::pair<std::string, bool> GlobToTavrin(std::string_view glob) {
  std::string dir = ".";
  std::string_view rest = glob;
  std::string_view plain = glob.substr(0, glob.find_first_of("\\*?[]{}"));
  // The directory is at least one character long, and ends at the last "/" before the first pattern
  // character.
  size_t slash = plain.rfind('/');
  // A slash at position 0 would leave an empty directory name, so "/x.yaml" keeps "." and, because
  // its rest still contains the slash, is walked recursively.
  if (slash != std::string_view::npos && slash > 0) {
    dir = std::string(glob.substr(0, slash));
    rest = glob.substr(slash + 1);
  }
  // Looks at the part after the directory only. A further slash means that matches lie deeper, as
  // in "{a,b}/c.yaml", and "**" or an opening bracket also asks for the full depth.
  bool recursive = rest.find_first_of("[/") != std::string_view::npos || rest.find("**") != std::string_view::npos;
  return {dir, recursive};
}

// Picks out failures that the owner of the manifests can put right, such as a missing path or too
// many files. The visitors' own limits are recognised by error type, the storage service's answers
// by code, and everything unknown counts as a server-side failure.
bool IsUserError(const base::Error& err) {
  if (err.As<tavrin::MaxNumberOfFilesError>() != nullptr || err.As<tavrin::GlobMatchFailedError>() != nullptr ||
      err.As<tavrin::DuplicatePathFoundError>() != nullptr || err.As<tavrin::MaxTotalFileSizeError>() != nullptr) {
    return true;
  }
  switch (tavrin::ErrorCodeFromError(err)) {
    case tavrin::ErrorCode::NotFound:
    case tavrin::ErrorCode::FileTooBig:
    case tavrin::ErrorCode::UnexpectedTreeEntryType:
      return true;
    default:
      return false;
  }
}

base::Result<std::unique_ptr<modserver::Module>> Factory::New(const modserver::Config& config) {
  auto histogram = std::make_shared<pillar::metrics::HistogramVec>(
      "gitops_poll_interval", "The time between OSTREL calls to Tavrin to look for gitops updates");
  auto unregister = pillar::metrics::Register(config.Registerer, {histogram});
  // A failed registration returns before the module exists, so there is no handler left on the
  // agent server that would point to nothing.
  if (!unregister) return base::Fail(std::move(unregister).error());
  auto m = std::make_unique<Module>(config, std::move(histogram), std::move(*unregister));
  // The handler keeps a plain pointer while ownership goes to the caller, so the module must live
  // as long as the agent server may deliver streams to it.
  config.AgentServer.HandleAsync(std::string(kGetObjectsToSynchronizeMethod), [m = m.get()](pillar::rpc::ServerStream stream) {
    m->GetObjectsToSynchronize(std::move(stream));
  });
  return m;
}

}  // namespace agent_server::module::gitops
