#include "agent-server/internal/module/reverse_tunnel/tunnel/tunnel.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agent-server/internal/tool/grpctool/http_pipe.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "agent-server/internal/tool/grpctool/relay.h"
#include "agent-server/internal/tool/grpctool/stream_visitor.h"
#include "agent-server/internal/tool/mathz/mathz.h"
#include "base/mutex.h"
#include "base/serial_steps.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/status.h"

namespace agent_server::module::reverse_tunnel::tunnel {

namespace rpc = ::varnel::agent::reverse_tunnel::rpc;
using pillar::rpc::NewStatusError;
using pillar::rpc::ServerStream;
using tracker::TunnelInfo;

namespace {

constexpr int32_t kDescriptorState = rpc::ConnectRequest::kDescriptorFieldNumber;

base::Error Unavailable() { return NewStatusError(base::StatusCode::kUnavailable, "unavailable"); }
base::Error ContextDone() { return NewStatusError(base::StatusCode::kCanceled, "context done"); }

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

enum class TunnelState { kReady = 0, kForwarding = 1, kDone = 2 };

class TunnelImpl;

// A request waiting for a tunnel of its agent. Answered exactly once: by the thread that files it or files
// the tunnel it gets, or by the owner task when its context ends or the registry stops.
struct FindRequest {
  int64_t agent_id = 0;
  base::Context ctx = base::Context::Background();
  std::move_only_function<void(base::Result<std::shared_ptr<Tunnel>>)> done;
  base::DoneRegistration on_ctx_done;
};

// The owner task's work: what talks to the tracker (which may wait for Redis), and what reacts to a
// context's end (whose callback may run where answering a call could deadlock).
struct AdvertiseJob {
  std::shared_ptr<const TunnelInfo> info;
};
struct WithdrawJob {
  std::shared_ptr<const TunnelInfo> ids;
};
// An idle tunnel whose agent went away: its record is withdrawn and its stream ended.
struct DropJob {
  std::shared_ptr<TunnelImpl> tunnel;
};
struct AbortJob {
  std::shared_ptr<FindRequest> request;
};
using Job = std::variant<AdvertiseJob, WithdrawJob, DropJob, AbortJob>;

// The outcome of a forwarding: how the agent's stream ends and what the forwarded call gets. Empty when
// both are success.
struct ErrPair {
  std::optional<base::Error> for_tunnel;
  std::optional<base::Error> for_incoming;
  bool empty() const { return !for_tunnel && !for_incoming; }
};

}  // namespace

struct TunnelRegistry::State {
  State(pillar::log::Logger log, tracker::Registerer& registerer, std::string own_url,
        std::unique_ptr<tool::grpctool::StreamVisitor> visitor, size_t max_queued)
      : log(std::move(log)),
        registerer(registerer),
        own_url(std::move(own_url)),
        visitor(std::move(visitor)),
        max_queued(max_queued) {}

  // A new tunnel: handed to a request of its agent that waits, or else kept idle and advertised. Refused
  // with ResourceExhausted when `max_queued` advertisements wait for the tracker already, and ended at once
  // once the registry stopped; false then.
  bool TakeTunnel(const std::shared_ptr<TunnelImpl>& t);
  // A request: answered with an idle tunnel of its agent at once, or kept until one comes.
  void Find(std::shared_ptr<FindRequest> req);
  // For the owner task: the end of an idle tunnel's or a waiting request's context.
  void Post(Job job);
  void Do(Job& job);
  void Cleanup();

  // The record of an idle tunnel taken out of `tuns_by_agent_id`, to withdraw. Holds `mu`.
  std::shared_ptr<const TunnelInfo> TakeOutLocked(const std::shared_ptr<TunnelImpl>& t)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void Deliver(FindRequest& req, std::shared_ptr<TunnelImpl> t);

  const pillar::log::Logger log;
  tracker::Registerer& registerer;
  const std::string own_url;
  const std::unique_ptr<tool::grpctool::StreamVisitor> visitor;
  const size_t max_queued;

  base::Mutex mu;
  base::CondVar changed;
  // At most `max_queued` advertisements, and at most one more job for each tunnel and request taken in.
  std::deque<Job> jobs ABSL_GUARDED_BY(mu);
  size_t queued_advertisements ABSL_GUARDED_BY(mu) = 0;
  bool stopped ABSL_GUARDED_BY(mu) = false;

  // Matched by whichever thread files a tunnel or a request, so that a call waits for no other thread and
  // for no Redis write to get its tunnel.
  // The idle tunnels, by agent: one set entry per tunnel, since 20,000 idle ones are the common case.
  std::unordered_map<int64_t, std::unordered_set<std::shared_ptr<TunnelImpl>>> tuns_by_agent_id ABSL_GUARDED_BY(mu);
  std::unordered_map<int64_t, std::unordered_set<std::shared_ptr<FindRequest>>> find_requests_by_agent_id
      ABSL_GUARDED_BY(mu);
};

namespace {

using State = TunnelRegistry::State;

// One forwarded call through one tunnel: the caller's request goes up to the agent, the agent's answer
// comes down to the callback. Each direction has one receive in flight and forwards a message as soon as
// the other stream's send queue has room; the callbacks keep this alive until both have ended.
class Forwarding : public std::enable_shared_from_this<Forwarding> {
 public:
  Forwarding(std::shared_ptr<TunnelImpl> tunnel, std::shared_ptr<ServerStream> in,
             std::shared_ptr<TunnelDataCallback> cb, Next done)
      : tunnel_(std::move(tunnel)), in_(std::move(in)), cb_(std::move(cb)), done_(std::move(done)) {}

  void Start();

 private:
  void Up();
  void UpStep();
  void StartDown();
  void Down();
  void DownStep();
  void OnDownFrame();
  // Each direction reports once; the first failure, or else the second report, decides.
  void Report(ErrPair pair);
  bool Decided() {
    base::MutexLock lock(&mu_);
    return decided_;
  }
  Next Continue() {
    return [self = shared_from_this()](base::Result<void> r) {
      if (!r) {
        self->Report({Unavailable(), r.error()});
        return;
      }
      self->Down();
    };
  }

  std::shared_ptr<TunnelImpl> tunnel_;
  // The agent's stream, kept alive by the tunnel that holds it.
  std::shared_ptr<ServerStream> tunnel_stream_;
  std::shared_ptr<ServerStream> in_;
  std::shared_ptr<TunnelDataCallback> cb_;
  Next done_;
  base::SerialSteps up_steps_;
  base::SerialSteps down_steps_;

  rpc::ConnectResponse up_msg_;
  pillar::rpc::RawFrame up_frame_;
  rpc::ConnectRequest down_msg_;
  // Touched by the down direction only, one step at a time.
  int32_t down_state_ = kDescriptorState;
  std::optional<base::Error> kept_error_;

  base::Mutex mu_;
  int reports_ ABSL_GUARDED_BY(mu_) = 0;
  bool decided_ ABSL_GUARDED_BY(mu_) = false;
  bool down_started_ ABSL_GUARDED_BY(mu_) = false;
  // Last: its callback uses the fields above.
  base::DoneRegistration in_ctx_done_;
};

}  // namespace

namespace {

class TunnelImpl final : public Tunnel, public std::enable_shared_from_this<TunnelImpl> {
 public:
  TunnelImpl(std::shared_ptr<State> registry, base::Context ctx, ServerStream stream)
      : registry_(std::move(registry)), ctx_(std::move(ctx)), stream_(std::move(stream)) {}

  void Done() override {
    switch (state_) {
      case TunnelState::kReady:
        state_ = TunnelState::kDone;
        stream_.Finish(base::Ok());
        return;
      case TunnelState::kForwarding:
        return;
      case TunnelState::kDone:
        Die("Done() called more than once");
    }
    Die(fmt::format("invalid state: {}", static_cast<int>(state_)));
  }

  void ForwardStream(std::shared_ptr<ServerStream> incoming, std::shared_ptr<TunnelDataCallback> cb,
                     Next done) override {
    if (state_ != TunnelState::kReady) {
      done(base::Fail(NewStatusError(base::StatusCode::kInternal,
                                     fmt::format("Invalid state {}", static_cast<int>(state_)))));
      return;
    }
    state_ = TunnelState::kForwarding;
    std::make_shared<Forwarding>(shared_from_this(), std::move(incoming), std::move(cb), std::move(done))->Start();
  }

  // Reads the descriptor, then files the tunnel with the registry.
  void Start(int64_t agent_id) {
    stream_.RecvAsync(&first_, [self = shared_from_this(), agent_id](base::Result<void> r) {
      self->OnFirstFrame(agent_id, std::move(r));
    });
  }

  // The record to advertise, handed over once: the tracker keeps its own copy, so an idle tunnel need not.
  std::shared_ptr<const TunnelInfo> TakeInfo() { return std::move(info_); }
  // What withdrawing the advertisement needs of the record.
  std::shared_ptr<const TunnelInfo> Ids() const {
    auto ids = std::make_shared<TunnelInfo>();
    ids->set_agent_id(agent_id_);
    ids->set_connection_id(connection_id_);
    return ids;
  }
  int64_t agent_id() const { return agent_id_; }
  const base::Context& ctx() const { return ctx_; }
  ServerStream& stream() { return stream_; }
  const tool::grpctool::StreamVisitor& visitor() const { return *registry_->visitor; }

 private:
  void OnFirstFrame(int64_t agent_id, base::Result<void> r) {
    if (!r) {
      if (!tool::grpctool::RequestCanceled(r.error())) {
        registry_->log.Debug("Recv() from incoming tunnel connection failed", {pillar::log::Field::Err(r.error())});
      }
      stream_.Finish(base::Result<void>(base::Fail(Unavailable())));
      return;
    }
    if (!first_.has_descriptor_()) {
      const auto* member = first_.GetReflection()->GetOneofFieldDescriptor(first_, first_.GetDescriptor()->oneof_decl(0));
      std::string type = member != nullptr && member->message_type() != nullptr ? member->message_type()->full_name()
                                                                                : std::string("<nil>");
      stream_.Finish(base::Result<void>(base::Fail(
          NewStatusError(base::StatusCode::kInvalidArgument, fmt::format("Invalid oneof value type: {}", type)))));
      return;
    }
    auto info = std::make_shared<TunnelInfo>();
    *info->mutable_agent_descriptor() = std::move(*first_.mutable_descriptor_()->mutable_agent_descriptor());
    connection_id_ = tool::mathz::Int63();
    agent_id_ = agent_id;
    info->set_connection_id(connection_id_);
    info->set_agent_id(agent_id_);
    info->set_ostrel_url(registry_->own_url);
    info_ = std::move(info);
    first_.Clear();
    // Filed before the end of `ctx_` is watched, so that a drop always finds the tunnel filed (or taken).
    if (!registry_->TakeTunnel(shared_from_this())) return;
    std::weak_ptr<TunnelImpl> weak = weak_from_this();
    ctx_done_ = ctx_.OnDone([weak] {
      if (auto self = weak.lock()) self->registry_->Post(DropJob{self});
    });
  }

  std::shared_ptr<State> registry_;
  base::Context ctx_;
  ServerStream stream_;
  rpc::ConnectRequest first_;
  // Set before the tunnel is filed with the registry, and read only after.
  std::shared_ptr<const TunnelInfo> info_;
  int64_t agent_id_ = 0;
  int64_t connection_id_ = 0;
  // Touched by the holder only (the registry before the hand-over, the requester after it).
  TunnelState state_ = TunnelState::kReady;
  // Last: its callback uses the fields above.
  base::DoneRegistration ctx_done_;
};

void Forwarding::Start() {
  tunnel_stream_ = std::shared_ptr<ServerStream>(tunnel_, &tunnel_->stream());
  std::weak_ptr<Forwarding> weak = weak_from_this();
  in_ctx_done_ = in_->Context().OnDone([weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      base::MutexLock lock(&self->mu_);
      if (self->down_started_) return;
      self->down_started_ = true;
    }
    self->Report({std::nullopt, Unavailable()});
  });

  rpc::RequestInfo* info = up_msg_.mutable_request_info();
  info->set_method_name(in_->Method());
  if (const pillar::rpc::Metadata* md = pillar::rpc::IncomingMetadata(in_->Context())) {
    pillar::rpc::Metadata copy = *md;
    // The credential the caller reached this instance with is not the agent's business.
    copy.Delete("authorization");
    *info->mutable_meta() = tool::grpctool::MetaToValuesMap(copy);
  }
  tunnel_->stream().SendAsync(up_msg_, [self = shared_from_this()](base::Result<void> sent) {
    if (!sent) {
      self->Report({sent.error(), sent.error()});
      return;
    }
    self->StartDown();
    self->Up();
  });
}

void Forwarding::Up() {
  up_steps_.Run([self = shared_from_this()] { self->UpStep(); });
}

void Forwarding::UpStep() {
  if (Decided()) return;
  in_->RecvAsync(&up_frame_, [self = shared_from_this()](base::Result<void> r) {
    if (self->Decided()) return;
    if (!r) {
      if (!base::Is(r.error(), pillar::rpc::kEOF)) {
        self->Report({Unavailable(), r.error()});
        return;
      }
      self->up_msg_.Clear();
      self->up_msg_.mutable_close_send();
      // The caller's last messages may still fill the send queue: the half-close waits for room like them.
      self->tunnel_stream_->WhenSendable([self](base::Result<void> room) {
        if (!room) {
          self->Report({room.error(), room.error()});
          return;
        }
        self->tunnel_->stream().SendAsync(self->up_msg_, [self](base::Result<void> sent) {
          if (!sent) {
            self->Report({sent.error(), sent.error()});
            return;
          }
          self->Report({});
        });
      });
      return;
    }
    rpc::ConnectResponse msg;
    msg.mutable_message()->set_data(self->up_frame_.Bytes());
    self->up_frame_ = {};
    tool::grpctool::SendQueued(self->tunnel_stream_, std::move(msg), [self](base::Result<void> sent) {
      if (!sent) {
        self->Report({sent.error(), sent.error()});
        return;
      }
      self->Up();
    });
  });
}

void Forwarding::StartDown() {
  {
    base::MutexLock lock(&mu_);
    if (down_started_) return;
    down_started_ = true;
  }
  Down();
}

void Forwarding::Down() {
  down_steps_.Run([self = shared_from_this()] { self->DownStep(); });
}

void Forwarding::DownStep() {
  if (Decided()) return;
  down_msg_.Clear();
  tunnel_->stream().RecvAsync(&down_msg_, [self = shared_from_this()](base::Result<void> r) {
    if (!r) {
      if (!base::Is(r.error(), pillar::rpc::kEOF)) {
        self->Report({Unavailable(), r.error()});
        return;
      }
      if (auto end = self->tunnel_->visitor().TransitionToEnd(self->down_state_); !end) {
        self->Report({Unavailable(), end.error()});
        return;
      }
      self->Report({std::nullopt, self->kept_error_});
      return;
    }
    self->OnDownFrame();
  });
}

void Forwarding::OnDownFrame() {
  auto to = tunnel_->visitor().Transition(down_state_, down_msg_);
  if (!to) {
    Report({Unavailable(), to.error()});
    return;
  }
  down_state_ = *to;
  switch (down_msg_.msg_case()) {
    case rpc::ConnectRequest::kHeader:
      cb_->Header(std::move(*down_msg_.mutable_header()->mutable_meta()), Continue());
      return;
    case rpc::ConnectRequest::kMessage:
      cb_->Message(std::move(*down_msg_.mutable_message()->mutable_data()), Continue());
      return;
    case rpc::ConnectRequest::kTrailer:
      cb_->Trailer(std::move(*down_msg_.mutable_trailer()->mutable_meta()), Continue());
      return;
    case rpc::ConnectRequest::kError:
      cb_->Error(std::move(*down_msg_.mutable_error()->mutable_status()),
                 [self = shared_from_this()](base::Result<void> r) {
                   if (!r) self->kept_error_ = r.error();
                   self->Down();
                 });
      return;
    default:
      // The automaton allows no second descriptor.
      Report({Unavailable(), base::Error("unexpected frame")});
  }
}

void Forwarding::Report(ErrPair pair) {
  std::optional<ErrPair> decide;
  {
    base::MutexLock lock(&mu_);
    ++reports_;
    if (decided_) return;
    if (reports_ == 1 && pair.empty()) return;
    decided_ = true;
    decide = std::move(pair);
  }
  if (decide->for_tunnel) {
    tunnel_->stream().Finish(base::Result<void>(base::Fail(*decide->for_tunnel)));
  } else {
    tunnel_->stream().Finish(base::Ok());
  }
  Next done = std::move(done_);
  if (decide->for_incoming) {
    done(base::Fail(*decide->for_incoming));
  } else {
    done(base::Ok());
  }
}

}  // namespace

bool State::TakeTunnel(const std::shared_ptr<TunnelImpl>& t) {
  enum class Outcome { kKept, kDelivered, kRefused, kStopped, kEnded } outcome;
  std::shared_ptr<FindRequest> req;
  {
    base::MutexLock lock(&mu);
    auto waiting = find_requests_by_agent_id.find(t->agent_id());
    if (stopped) {
      outcome = Outcome::kStopped;
    } else if (t->ctx().Done()) {
      outcome = Outcome::kEnded;
    } else if (waiting != find_requests_by_agent_id.end()) {
      outcome = Outcome::kDelivered;
      req = *waiting->second.begin();
      waiting->second.erase(waiting->second.begin());
      if (waiting->second.empty()) find_requests_by_agent_id.erase(waiting);
    } else if (queued_advertisements >= max_queued) {
      outcome = Outcome::kRefused;
    } else {
      outcome = Outcome::kKept;
      tuns_by_agent_id[t->agent_id()].insert(t);
      jobs.push_back(AdvertiseJob{t->TakeInfo()});
      ++queued_advertisements;
      changed.SignalAll();
    }
  }
  switch (outcome) {
    case Outcome::kKept:
      return true;
    case Outcome::kDelivered:
      Deliver(*req, t);
      return true;
    case Outcome::kRefused:
      t->stream().Finish(base::Result<void>(base::Fail(
          NewStatusError(base::StatusCode::kResourceExhausted, "too many tunnels waiting to be advertised"))));
      return false;
    case Outcome::kStopped:
      t->stream().Finish(base::Result<void>(base::Fail(ContextDone())));
      return false;
    case Outcome::kEnded:
      t->stream().Finish(base::Ok());
      return false;
  }
  return false;
}

void State::Find(std::shared_ptr<FindRequest> req) {
  std::shared_ptr<TunnelImpl> t;
  bool stopped_now = false;
  {
    base::MutexLock lock(&mu);
    stopped_now = stopped;
    if (!stopped_now && !req->ctx.Done()) {
      auto idle = tuns_by_agent_id.find(req->agent_id);
      if (idle == tuns_by_agent_id.end()) {
        find_requests_by_agent_id[req->agent_id].insert(std::move(req));
        return;
      }
      t = *idle->second.begin();
      // A follow-up of a tunnel taken in: never refused.
      jobs.push_back(WithdrawJob{TakeOutLocked(t)});
      changed.SignalAll();
    }
  }
  if (t) {
    Deliver(*req, std::move(t));
    return;
  }
  auto done = std::move(req->done);
  done(base::Fail(stopped_now ? base::Error(base::kCanceled) : *req->ctx.Err()));
}

void State::Post(Job job) {
  base::MutexLock lock(&mu);
  // A stopped registry has withdrawn and answered everything already.
  if (stopped) return;
  jobs.push_back(std::move(job));
  changed.SignalAll();
}

std::shared_ptr<const TunnelInfo> State::TakeOutLocked(const std::shared_ptr<TunnelImpl>& t) {
  auto it = tuns_by_agent_id.find(t->agent_id());
  it->second.erase(t);
  if (it->second.empty()) tuns_by_agent_id.erase(it);
  return t->Ids();
}

void State::Deliver(FindRequest& req, std::shared_ptr<TunnelImpl> t) {
  auto done = std::move(req.done);
  if (req.ctx.Done()) {
    // The requester gave up while the tunnel was on its way: the tunnel ends unused.
    t->Done();
    done(base::Fail(*req.ctx.Err()));
    return;
  }
  done(std::shared_ptr<Tunnel>(std::move(t)));
}

void State::Do(Job& job) {
  if (auto* ad = std::get_if<AdvertiseJob>(&job)) {
    (void)registerer.RegisterTunnel(base::Context::Background(), std::move(ad->info));
  } else if (auto* withdraw = std::get_if<WithdrawJob>(&job)) {
    (void)registerer.UnregisterTunnel(base::Context::Background(), std::move(withdraw->ids));
  } else if (auto* drop = std::get_if<DropJob>(&job)) {
    {
      base::MutexLock lock(&mu);
      auto idle = tuns_by_agent_id.find(drop->tunnel->agent_id());
      // Taken by a request meanwhile: it is that request's now.
      if (idle == tuns_by_agent_id.end() || !idle->second.contains(drop->tunnel)) return;
      (void)TakeOutLocked(drop->tunnel);
    }
    (void)registerer.UnregisterTunnel(base::Context::Background(), drop->tunnel->Ids());
    drop->tunnel->stream().Finish(base::Result<void>(base::Fail(ContextDone())));
  } else if (auto* abort = std::get_if<AbortJob>(&job)) {
    {
      base::MutexLock lock(&mu);
      auto waiting = find_requests_by_agent_id.find(abort->request->agent_id);
      // Answered meanwhile, or never filed: the filing thread saw the end of the context then.
      if (waiting == find_requests_by_agent_id.end() || waiting->second.erase(abort->request) == 0) return;
      if (waiting->second.empty()) find_requests_by_agent_id.erase(waiting);
    }
    auto done = std::move(abort->request->done);
    done(base::Fail(*abort->request->ctx.Err()));
  }
}

void State::Cleanup() {
  std::vector<std::shared_ptr<TunnelImpl>> idle;
  std::unordered_map<int64_t, std::unordered_set<std::shared_ptr<FindRequest>>> waiting;
  {
    base::MutexLock lock(&mu);
    for (const auto& [_, tunnels] : tuns_by_agent_id) idle.insert(idle.end(), tunnels.begin(), tunnels.end());
    tuns_by_agent_id.clear();
    waiting = std::move(find_requests_by_agent_id);
    find_requests_by_agent_id.clear();
  }
  for (auto& t : idle) {
    (void)registerer.UnregisterTunnel(base::Context::Background(), t->Ids());
    t->stream().Finish(base::Result<void>(base::Fail(ContextDone())));
  }
  for (auto& [_, requests] : waiting) {
    for (const auto& req : requests) {
      auto done = std::move(req->done);
      done(base::Fail(base::kCanceled));
    }
  }
}

base::Result<std::shared_ptr<Tunnel>> TunnelFinder::FindTunnel(const base::Context& ctx, int64_t agent_id) {
  std::promise<base::Result<std::shared_ptr<Tunnel>>> result;
  auto future = result.get_future();
  FindTunnelAsync(ctx, agent_id, [&result](base::Result<std::shared_ptr<Tunnel>> r) { result.set_value(std::move(r)); });
  return future.get();
}

base::Result<std::unique_ptr<TunnelRegistry>> TunnelRegistry::New(pillar::log::Logger log,
                                                                  tracker::Registerer& registerer,
                                                                  std::string own_private_api_url, size_t max_queued) {
  auto visitor = tool::grpctool::StreamVisitor::New(rpc::ConnectRequest());
  if (!visitor) return base::Fail(std::move(visitor).error());
  return std::unique_ptr<TunnelRegistry>(new TunnelRegistry(std::make_shared<State>(
      std::move(log), registerer, std::move(own_private_api_url), std::move(*visitor), max_queued)));
}

TunnelRegistry::TunnelRegistry(std::shared_ptr<State> state) : state_(std::move(state)) {}

TunnelRegistry::~TunnelRegistry() = default;

base::Result<void> TunnelRegistry::Run(const base::Context& ctx) {
  State& s = *state_;
  auto wake = ctx.OnDone([&s] {
    base::MutexLock lock(&s.mu);
    s.changed.SignalAll();
  });
  while (true) {
    std::optional<Job> job;
    {
      base::MutexLock lock(&s.mu);
      s.changed.Wait(lock, [&] { return !s.jobs.empty() || ctx.Done(); });
      if (s.jobs.empty()) {
        // The jobs taken in are done: from here on nothing new is taken in.
        s.stopped = true;
        break;
      }
      job = std::move(s.jobs.front());
      s.jobs.pop_front();
      if (std::holds_alternative<AdvertiseJob>(*job)) --s.queued_advertisements;
    }
    s.Do(*job);
  }
  s.Cleanup();
  return base::Ok();
}

void TunnelRegistry::FindTunnelAsync(const base::Context& ctx, int64_t agent_id,
                                     std::move_only_function<void(base::Result<std::shared_ptr<Tunnel>>)> done) {
  if (ctx.Done()) {
    done(base::Fail(*ctx.Err()));
    return;
  }
  auto req = std::make_shared<FindRequest>();
  req->agent_id = agent_id;
  req->ctx = ctx;
  req->done = std::move(done);
  std::weak_ptr<State> s = state_;
  // Watched before the request is filed: an abort that overtakes its request is ignored, and the filing
  // answers a request whose context already ended at once. The registration points at the request only
  // weakly, so that the request does not keep itself alive.
  std::weak_ptr<FindRequest> weak = req;
  req->on_ctx_done = ctx.OnDone([s, weak] {
    auto r = weak.lock();
    auto state = s.lock();
    if (r && state) state->Post(AbortJob{r});
  });
  state_->Find(std::move(req));
}

void TunnelRegistry::HandleTunnel(const base::Context& ctx, const api::AgentInfo& agent_info, ServerStream stream) {
  std::make_shared<TunnelImpl>(state_, ctx, std::move(stream))->Start(agent_info.Id);
}

}  // namespace agent_server::module::reverse_tunnel::tunnel
