#include "agent-server/internal/tool/grpctool/relay.h"

#include <memory>
#include <utility>

#include "agent-server/internal/tool/grpctool/raw_codec.h"
#include "base/mutex.h"
#include "pillar/rpc/status.h"

namespace agent_server::tool::grpctool {

namespace {

// Both directions of one relay. Each direction has at most one receive in flight and touches only its own
// frame; what it sends waits in the other stream's bounded send queue, and the direction takes its next frame
// once that queue has room. The callbacks keep the state alive until both calls have ended.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(pillar::rpc::ServerStream in, pillar::rpc::ClientStream out) : in_(std::move(in)), out_(std::move(out)) {}

  void Start() {
    std::weak_ptr<Relay> weak = weak_from_this();
    cancel_out_ = in_.Context().OnDone([weak] {
      if (auto self = weak.lock()) self->out_.Cancel();
    });
    // The back end's header goes on as soon as it arrives: an exchange whose back end sends its header and
    // then waits for the caller must not wait for a first message that never comes.
    out_.HeaderAsync([self = shared_from_this()](base::Result<pillar::rpc::Metadata> header) {
      self->PassHeader(std::move(header), /*send_now=*/true);
    });
    Up();
    Down();
  }

 private:
  // Caller to `out`.
  void Up() {
    in_.RecvAsync(&up_, [self = shared_from_this()](base::Result<void> r) {
      if (!r) {
        if (base::Is(r.error(), pillar::rpc::kEOF)) {
          (void)self->out_.CloseSend();
        } else {
          self->out_.Cancel();
        }
        return;
      }
      // A failed send means `out` ended; the other direction reports how.
      self->out_.SendAsync(std::move(self->up_), [](base::Result<void>) {});
      // The next frame is taken as soon as the send queue has room, not once this one went out: frames that
      // arrive together are queued together, and leave together.
      self->out_.WhenSendable([self](base::Result<void> room) {
        if (room) self->Up();
      });
    });
  }

  // `out` to the caller.
  void Down() {
    out_.RecvAsync(&down_, [self = shared_from_this()](base::Result<void> r) {
      if (!r) {
        self->End(r.error());
        return;
      }
      self->PassHeader(self->out_.Header(), /*send_now=*/false);
      self->in_.SendAsync(std::move(self->down_), [self](base::Result<void> sent) {
        if (!sent) self->out_.Cancel();
      });
      self->in_.WhenSendable([self](base::Result<void> room) {
        if (!room) {
          self->out_.Cancel();
          return;
        }
        self->Down();
      });
    });
  }

  // Once, whichever comes first: the header's arrival, the first message (which the header precedes), or the
  // end. Under the lock until the header is on its way, so that no message overtakes it.
  void PassHeader(base::Result<pillar::rpc::Metadata> header, bool send_now) {
    base::MutexLock lock(&header_mu_);
    if (header_passed_) return;
    header_passed_ = true;
    if (!header) return;
    if (send_now) {
      (void)in_.SendHeader(*header);
    } else {
      (void)in_.SetHeader(*header);
    }
  }

  void End(const base::Error& err) {
    PassHeader(out_.Header(), /*send_now=*/false);
    in_.SetTrailer(out_.Trailer());
    if (base::Is(err, pillar::rpc::kEOF)) {
      in_.Finish(grpc::Status::OK);
    } else {
      in_.Finish(pillar::rpc::ToGrpcStatus(err));
    }
  }

  pillar::rpc::ServerStream in_;
  pillar::rpc::ClientStream out_;
  RawFrame up_;
  RawFrame down_;
  base::Mutex header_mu_;
  bool header_passed_ ABSL_GUARDED_BY(header_mu_) = false;
  // Last: its callback uses the streams.
  base::DoneRegistration cancel_out_;
};

}  // namespace

void RelayRawFrames(pillar::rpc::ServerStream in, pillar::rpc::ClientStream out) {
  std::make_shared<Relay>(std::move(in), std::move(out))->Start();
}

}  // namespace agent_server::tool::grpctool
