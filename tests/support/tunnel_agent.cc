/*
 * Serves calls that reach the agent through reverse tunnels. Each slot thread opens a tunnel,
 * waits for a request and replays it on a local connection, passing the messages as raw bytes.
 * While the slot carries the answer down, its helper thread carries the caller's messages up. The
 * token, descriptor and context are set before the slots start and only read afterwards, so they
 * need no lock. One shared context stops everything.
 */
#include "tests/support/tunnel_agent.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "agent-server/internal/tool/grpctool/http_pipe.h"
#include "agent-server/internal/tool/grpctool/raw_codec.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "base/probe.h"
#include "internal/module/reverse_tunnel/rpc/rpc.pb.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/raw_frame.h"
#include "pillar/rpc/status.h"

namespace testsupport {

namespace {

namespace rpc = ::varnel::agent::reverse_tunnel::rpc;
using namespace std::chrono_literals;

constexpr char kConnect[] = "/varnel.agent.reverse_tunnel.rpc.ReverseTunnel/Connect";

// Keys the RPC library sets itself: a call that names them again is refused or confused.
bool Reserved(const std::string& key) {
  return key.starts_with(":") || key.starts_with("grpc-") || key == "content-type" || key == "te" ||
         key == "user-agent";
}

// Clears the frame first, because callers reuse one message for the whole answer.
void SetError(rpc::ConnectRequest& frame, const base::Error& err) {
  frame.Clear();
  auto* status = frame.mutable_error()->mutable_status();
  status->set_code(static_cast<int32_t>(pillar::rpc::StatusCodeOf(err)));
  status->set_message(pillar::rpc::StatusMessage(err));
}

// A thread of a slot that runs one job at a time: a call's messages go up on it while the slot's own thread
// carries the answer down, as a deployed agent does without making a thread for each call.
class Helper {
 public:
  Helper() : thread_([this] { Loop(); }) {}
  ~Helper() {
    {
      base::MutexLock lock(&mu_);
      stop_ = true;
    }
    changed_.SignalAll();
    thread_.join();
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Call this only when the job before has finished: a job not yet taken would be overwritten.
  void Start(std::function<void()> job) {
    {
      base::MutexLock lock(&mu_);
      job_ = std::move(job);
      // Cleared here and not in `Loop`, so that a `Wait` right after `Start` cannot return before
      // the job has run.
      done_ = false;
    }
    changed_.SignalAll();
  }

  // Until the job that `Start` gave has returned.
  void Wait() {
    base::MutexLock lock(&mu_);
    changed_.Wait(lock, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return done_; });
  }

 private:
  void Loop() {
    base::MutexLock lock(&mu_);
    for (;;) {
      changed_.Wait(lock, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return stop_ || job_ != nullptr; });
      // Tests the job and not `stop_`, so that a job handed over before the stop still runs.
      if (job_ == nullptr) return;
      std::function<void()> job = std::exchange(job_, nullptr);
      // The job runs unlocked: it may block for long, and `Wait` and the destructor need the mutex
      // meanwhile.
      lock.Native().unlock();
      job();
      // Drops what the job captured before `Wait` can return, as it may refer to the waiter's
      // locals.
      job = nullptr;
      lock.Native().lock();
      done_ = true;
      changed_.SignalAll();
    }
  }

  base::Mutex mu_;
  base::CondVar changed_;
  std::function<void()> job_ ABSL_GUARDED_BY(mu_);
  bool done_ ABSL_GUARDED_BY(mu_) = true;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  // Last: the thread starts in the constructor and uses the members above.
  std::thread thread_;
};

}  // namespace

struct TunnelAgent::Impl {
  pillar::rpc::ClientConn server;
  std::string token;
  pillar::rpc::ClientConn local;
  rpc::ConnectRequest descriptor;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::atomic<int> served{0};
  std::vector<std::jthread> slots;

  Impl(pillar::rpc::ClientConn server, pillar::rpc::ClientConn local)
      : server(std::move(server)), local(std::move(local)) {}

  // One tunnel after another until the agent stops.
  void Slot() {
    Helper up;
    while (!ctx.Done()) {
      // The pause keeps a refused or broken tunnel from being reopened in a tight loop. After a
      // carried call the next tunnel opens at once.
      if (!ServeOne(up)) (void)base::Sleep(ctx, 50ms);
    }
  }

  // Opens a tunnel and carries the call forwarded through it; false when no call came.
  bool ServeOne(Helper& up) {
    base::Context tctx = pillar::rpc::AppendToOutgoingMetadata(ctx, "authorization", "Bearer " + token);
    auto tunnel = server.NewStream(tctx, kConnect);
    if (!tunnel || !tunnel->Send(descriptor)) return false;
    rpc::ConnectResponse first;
    // Blocks while the tunnel is idle; the first frame must describe the request.
    if (!tunnel->Recv(first) || !first.has_request_info()) return false;
    base::probe::Here("tunnel_agent.request");

    pillar::rpc::Metadata md;
    for (const auto& [key, values] : agent_server::tool::grpctool::ValuesMapToMeta(first.request_info().meta())) {
      if (!Reserved(key)) md.Set(key, values);
    }
    // Built on `ctx` and not on `tctx`, so the agent's own token stays out of the local call. The
    // raw codec spares the agent from knowing the message types.
    auto call = local.NewStream(pillar::rpc::WithOutgoingMetadata(ctx, std::move(md)),
                                first.request_info().method_name(),
                                {.codec = &agent_server::tool::grpctool::RawCodec::Get()});
    rpc::ConnectRequest frame;
    if (!call) {
      // A call that cannot be opened is still answered, with an error frame, and counts as served.
      SetError(frame, call.error());
      (void)tunnel->Send(frame);
      (void)tunnel->CloseSend();
      (void)tunnel->Recv(first);
      ++served;
      return true;
    }
    // The caller's messages go up on the helper, then it waits there for the tunnel's end.
    up.Start([&tunnel, &call] {
      rpc::ConnectResponse msg;
      for (;;) {
        msg.Clear();
        if (!tunnel->Recv(msg)) {
          // The tunnel ended before the caller had finished sending. Cancelling the call releases
          // the slot's thread, which may be blocked on its answer.
          call->Cancel();
          return;
        }
        if (msg.has_close_send()) break;
        if (!msg.has_message() || !call->Send(pillar::rpc::RawFrame::FromBytes(msg.message().data()))) {
          call->Cancel();
          return;
        }
      }
      (void)call->CloseSend();
      // Anything after the half-close is discarded; the loop only waits for the tunnel to end.
      while (tunnel->Recv(msg)) {
      }
    });

    auto header = call->Header();
    base::probe::Here("tunnel_agent.answer_head");
    if (!header) {
      SetError(frame, header.error());
      (void)tunnel->Send(frame);
    } else {
      *frame.mutable_header()->mutable_meta() = agent_server::tool::grpctool::MetaToValuesMap(*header);
      // `open` tells whether the tunnel still takes frames, and `r` why the local call stopped
      // giving messages. A successful answer of two messages goes down as header, message,
      // message, trailer.
      bool open = tunnel->Send(frame).has_value();
      pillar::rpc::RawFrame in;
      base::Result<void> r = base::Ok();
      while (open && (r = call->Recv(in))) {
        frame.Clear();
        frame.mutable_message()->set_data(in.Bytes());
        open = tunnel->Send(frame).has_value();
      }
      if (open) {
        // The trailer is read only after receiving has ended. A failed call sends its error frame
        // after the trailer.
        frame.Clear();
        *frame.mutable_trailer()->mutable_meta() = agent_server::tool::grpctool::MetaToValuesMap(call->Trailer());
        open = tunnel->Send(frame).has_value();
        if (open && !r && !base::Is(r.error(), pillar::rpc::kEOF)) {
          SetError(frame, r.error());
          (void)tunnel->Send(frame);
        }
      }
      // With the tunnel gone nobody can take the answer, so the local call is ended too.
      if (!open) call->Cancel();
    }
    (void)tunnel->CloseSend();
    // The helper's job holds `tunnel` and `call` by reference, so this function must not return
    // before it is done.
    up.Wait();
    ++served;
    return true;
  }
};

TunnelAgent::TunnelAgent(pillar::rpc::ClientConn server, std::string token, pillar::rpc::ClientConn local,
                         std::vector<Service> services, int idle)
    : impl_(std::make_shared<Impl>(std::move(server), std::move(local))) {
  impl_->token = std::move(token);
  auto* descriptor = impl_->descriptor.mutable_descriptor_()->mutable_agent_descriptor();
  for (const Service& s : services) {
    auto* service = descriptor->add_services();
    service->set_name(s.name);
    for (const std::string& m : s.methods) service->add_methods()->set_name(m);
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  impl_->ctx = ctx;
  impl_->cancel = cancel;
  // The threads hold a plain pointer, which stays valid because the destructor joins them before
  // it releases `impl_`.
  for (int i = 0; i < idle; ++i) impl_->slots.emplace_back([impl = impl_.get()] { impl->Slot(); });
}

TunnelAgent::~TunnelAgent() {
  // Cancel first: clearing the slots joins their threads, and these leave their loop only once the
  // context is done.
  impl_->cancel();
  impl_->slots.clear();
}

int TunnelAgent::Served() const { return impl_->served.load(); }

}  // namespace testsupport
