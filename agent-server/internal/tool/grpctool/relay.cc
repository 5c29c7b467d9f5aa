#include "agent-server/internal/tool/grpctool/relay.h"

#include <memory>
#include <utility>

#include "agent-server/internal/tool/grpctool/raw_codec.h"
#include "base/mutex.h"
#include "pillar/rpc/status.h"

namespace agent_server::tool::grpctool {

namespace {

// Both directions of one relay. Each direction has at most one operation in flight and touches only its own
// frame; the callbacks keep the state alive until both calls have ended.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(pillar::rpc::ServerStream in, pillar::rpc::ClientStream out) : in_(std::move(in)), out_(std::move(out)) {}

  void Start() {
    std::weak_ptr<Relay> weak = weak_from_this();
    cancel_out_ = in_.Context().OnDone([weak] {
      if (auto self = weak.lock()) self->out_.Cancel();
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
      self->out_.SendAsync(std::move(self->up_), [self](base::Result<void> sent) {
        // A failed send means `out` ended; the other direction reports how.
        if (sent) self->Up();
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
      self->PassHeader();
      self->in_.SendAsync(std::move(self->down_), [self](base::Result<void> sent) {
        if (!sent) {
          self->out_.Cancel();
          return;
        }
        self->Down();
      });
    });
  }

  void PassHeader() {
    if (header_passed_) return;
    header_passed_ = true;
    if (auto header = out_.Header(); header) (void)in_.SetHeader(*header);
  }

  void End(const base::Error& err) {
    PassHeader();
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
  // Only the down direction touches it, one callback at a time.
  bool header_passed_ = false;
  // Last: its callback uses the streams.
  base::DoneRegistration cancel_out_;
};

}  // namespace

void RelayRawFrames(pillar::rpc::ServerStream in, pillar::rpc::ClientStream out) {
  std::make_shared<Relay>(std::move(in), std::move(out))->Start();
}

}  // namespace agent_server::tool::grpctool
