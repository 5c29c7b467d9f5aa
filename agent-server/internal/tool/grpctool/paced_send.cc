#include "agent-server/internal/tool/grpctool/paced_send.h"

#include <atomic>
#include <memory>
#include <utility>

#include "base/mutex.h"
#include "pillar/rpc/status.h"

namespace agent_server::tool::grpctool {

namespace {

// One paced sending (`SendPaced`): owned by whoever will carry it on, the worker that runs it or the stream's
// callbacks while it waits for room.
class PacedSender final : public std::enable_shared_from_this<PacedSender> {
 public:
  PacedSender(pillar::rpc::ServerStream& stream, const PostFunc& post, PacedSend send)
      : stream_(stream), post_(post), send_(std::move(send)) {}

  // Makes and queues messages until the queue is full (then returns, and the sending goes on when the stream
  // has room) or the sending ends.
  void Run() {
    for (;;) {
      if (auto err = TakeSendError()) return End({std::move(*err), true});
      if (held_ == nullptr) {
        auto next = send_.Next();
        if (!next) return End({std::move(next).error(), false});
        if (*next == nullptr) return End({});
        held_ = *next;
      }
      auto room = WaitForRoom();
      if (!room) return;
      if (!*room) return End({std::move(*room).error(), true});
      // The stream had room, and nothing else sends on it: the message is queued (or the stream's end shows).
      stream_.SendAsync(*held_, [self = shared_from_this()](base::Result<void> r) {
        if (!r) self->SetSendError(std::move(r).error());
      });
      held_ = nullptr;
    }
  }

 private:
  // One wait for room in the send queue: the first of the stream's answer and its context's end counts.
  struct RoomWait {
    enum Phase : int { kInline, kAway, kTold };
    std::atomic<int> phase = kInline;
    std::atomic<bool> told = false;
    base::Result<void> result = base::Ok();
    base::DoneRegistration ctx_done;
  };

  // The room there is now: unset when the stream has none yet, and the sending goes on from `Resume`.
  std::optional<base::Result<void>> WaitForRoom() {
    auto wait = std::make_shared<RoomWait>();
    auto self = shared_from_this();
    stream_.WhenSendable([self, wait](base::Result<void> r) { self->Told(*wait, std::move(r)); });
    if (!wait->told.load()) {
      const base::Context& ctx = stream_.Context();
      wait->ctx_done = ctx.OnDone([self, wait, ctx] {
        self->Told(*wait, base::Fail(pillar::rpc::NewStatusError(base::StatusCode::kCanceled,
                                                                 "waiting to send: " + ctx.Err()->Text())));
      });
    }
    // Set before the wait can be told elsewhere: `Resume` takes it.
    wait_ = wait;
    int inline_phase = RoomWait::kInline;
    if (wait->phase.compare_exchange_strong(inline_phase, RoomWait::kAway)) return std::nullopt;
    wait_.reset();
    wait->ctx_done.Stop();
    return std::move(wait->result);
  }

  void Told(RoomWait& wait, base::Result<void> result) {
    if (wait.told.exchange(true)) return;
    wait.result = std::move(result);
    int inline_phase = RoomWait::kInline;
    if (wait.phase.compare_exchange_strong(inline_phase, RoomWait::kTold)) return;
    // The sender had left: a worker carries it on, as nothing here may block or make a message.
    auto self = shared_from_this();
    if (!post_([self] { self->Resume(); })) {
      self->End({pillar::rpc::NewStatusError(base::StatusCode::kResourceExhausted, "no worker to go on sending"),
                 true});
    }
  }

  void Resume() {
    std::shared_ptr<RoomWait> wait = std::move(wait_);
    wait->ctx_done.Stop();
    if (!wait->result) return End({std::move(wait->result).error(), true});
    stream_.SendAsync(*held_, [self = shared_from_this()](base::Result<void> r) {
      if (!r) self->SetSendError(std::move(r).error());
    });
    held_ = nullptr;
    Run();
  }

  void SetSendError(base::Error err) {
    base::MutexLock lock(&mu_);
    if (!send_error_) send_error_ = std::move(err);
  }

  std::optional<base::Error> TakeSendError() {
    base::MutexLock lock(&mu_);
    return std::exchange(send_error_, std::nullopt);
  }

  void End(PacedEnd end) {
    auto done = std::move(send_.Done);
    send_.Next = nullptr;
    done(std::move(end));
  }

  pillar::rpc::ServerStream& stream_;
  const PostFunc& post_;
  PacedSend send_;
  // The message made and not yet queued; touched only by the thread that carries the sending on.
  const google::protobuf::Message* held_ = nullptr;
  std::shared_ptr<RoomWait> wait_;
  base::Mutex mu_;
  // A queued message whose write failed, told from the stream's thread.
  std::optional<base::Error> send_error_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

void SendPaced(pillar::rpc::ServerStream& stream, const PostFunc& post, PacedSend send) {
  std::make_shared<PacedSender>(stream, post, std::move(send))->Run();
}

}  // namespace agent_server::tool::grpctool
