#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/status.h"

namespace pillar::rpc::internal {

// What `SendAsync` fails with when the stream's send queue is full: the sender waits for room with
// `WhenSendable` and sends again.
inline base::Error SendQueueFullError() {
  return NewStatusError(base::StatusCode::kResourceExhausted, "grpc: the send queue is full");
}

// Both ends of a stream send the same way: encode with the call's codec, then hand the bytes to the call's
// core. `Core` is the client or the server call core; `T` a message or a `RawFrame`.
template <class Core, class T>
base::Result<void> EncodeAndSend(Core& core, const T& value) {
  grpc::ByteBuffer buf;
  if (auto r = core.codec().Marshal(value, buf); !r) return r;
  return core.Send(std::move(buf));
}

// The asynchronous form: an encoding failure is reported through `done`, like a failed send.
template <class Core, class T>
void EncodeAndSendAsync(Core& core, const T& value, DoneCallback done) {
  grpc::ByteBuffer buf;
  if (auto r = core.codec().Marshal(value, buf); !r) return done(r);
  core.SendAsync(std::move(buf), std::move(done));
}

// Both ends keep the senders waiting for room in the send queue alike. `Core`, the client or the server call
// core, befriends this and has `mu_`, `room_waiters_`, `SendsOverLocked()` (the stream sends no more),
// `OutboxHasRoomLocked()` and `EndedError()` (what the waiters get then; called without `mu_`).
struct SendRoom {
  // Runs `done` once the send queue has room (at once when it has), or with the stream's end once it sends
  // no more.
  template <class Core>
  static void WhenSendable(Core& core, DoneCallback done) {
    {
      base::MutexLock lock(&core.mu_);
      if (!core.SendsOverLocked() && !core.OutboxHasRoomLocked()) {
        core.room_waiters_.push_back(std::move(done));
        return;
      }
    }
    std::vector<DoneCallback> now;
    now.push_back(std::move(done));
    Tell(core, now);
  }

  // Runs the callbacks taken from `room_waiters_`: success while the stream can still send, its end otherwise.
  template <class Core>
  static void Tell(Core& core, std::vector<DoneCallback>& waiters) {
    if (waiters.empty()) return;
    bool over;
    {
      base::MutexLock lock(&core.mu_);
      over = core.SendsOverLocked();
    }
    for (auto& w : waiters) {
      if (over) {
        w(std::unexpected(core.EndedError()));
      } else {
        w(base::Ok());
      }
    }
    waiters.clear();
  }
};

}  // namespace pillar::rpc::internal
