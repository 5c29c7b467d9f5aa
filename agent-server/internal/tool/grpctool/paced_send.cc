#include "agent-server/internal/tool/grpctool/paced_send.h"

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "base/memory_headroom.h"
#include "base/mutex.h"
#include "pillar/rpc/status.h"

namespace agent_server::tool::grpctool {

namespace {

class PacedSender;

// The sending carried on by this thread from `PacedSend::TryNext`'s `ready`, if any.
thread_local PacedSender* ready_thread_sender = nullptr;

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
        auto next = MakeNext();
        if (!next) return End({std::move(next).error(), false});
        if (!next->has_value()) return;
        if (**next == nullptr) return End({});
        held_ = **next;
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
  // One wait for the next message's content (`PacedSend::TryNext`).
  struct NextWait {
    enum Phase : int { kInline, kAway, kTold };
    std::atomic<int> phase = kInline;
  };

  // The next message, null after the last, or unset when the sending waits for it and goes on from
  // `NextReady`.
  base::Result<std::optional<const google::protobuf::Message*>> MakeNext() {
    if (!send_.TryNext) {
      auto next = send_.Next();
      if (!next) return base::Fail(std::move(next).error());
      return std::optional<const google::protobuf::Message*>(*next);
    }
    for (;;) {
      auto wait = std::make_shared<NextWait>();
      auto next = send_.TryNext([self = shared_from_this(), wait] { self->NextReady(*wait); });
      if (!next || next->has_value()) return next;
      int inline_phase = NextWait::kInline;
      if (wait->phase.compare_exchange_strong(inline_phase, NextWait::kAway)) return std::nullopt;
      // Ready while it was being asked for: asked again here.
    }
  }

  // On the thread that brought the next message's content: the sending goes on here.
  void NextReady(NextWait& wait) {
    int inline_phase = NextWait::kInline;
    if (wait.phase.compare_exchange_strong(inline_phase, NextWait::kTold)) return;
    CarryOnHere([this] { Run(); });
  }

  // Runs `step` of the sending on a thread that is not a worker's: `End` leaves `Done` to a worker. That
  // thread (an HTTP client's loop, the RPC runtime's poller) would end the process on an exception: memory
  // running out ends this sending instead.
  template <class Step>
  void CarryOnHere(Step step) {
    PacedSender* outer = std::exchange(ready_thread_sender, this);
    try {
      step();
    } catch (const std::bad_alloc&) {
      ready_thread_sender = outer;
      base::MemoryHeadroom::Process().MarkShort();
      // Unless its end was already under way, the sending ends here, its `Done` run on this thread.
      if (!send_.Done) return;
      try {
        End({pillar::rpc::NewStatusError(base::StatusCode::kResourceExhausted, "out of memory while sending"), true});
      } catch (const std::bad_alloc&) {
        // Nothing more can be done here: the stream ends with its context.
      }
      return;
    }
    ready_thread_sender = outer;
  }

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
    auto self = shared_from_this();
    if (send_.TryNext) {
      // Making the next message never blocks: the sending goes on from here, and only its end goes to a worker.
      CarryOnHere([this] { Resume(); });
      return;
    }
    // The sender had left: a worker carries it on, as nothing here may block or make a message.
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
    if (ready_thread_sender == this) {
      // That thread is another's (an HTTP client's loop, the RPC runtime's), and `Done` may block.
      auto self = shared_from_this();
      auto ended = std::make_shared<PacedEnd>(std::move(end));
      if (post_([self, ended] { self->End(std::move(*ended)); })) return;
      end = std::move(*ended);
    }
    auto done = std::move(send_.Done);
    send_.Next = nullptr;
    send_.TryNext = nullptr;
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
