#pragma once

#include <functional>
#include <optional>

#include "base/error.h"
#include "pillar/rpc/server.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace agent_server::tool::grpctool {

// Hands a step of a waiting stream's work to a bounded pool of workers; false when they refused it (the task
// is then dropped unrun).
using PostFunc = std::function<bool(std::move_only_function<void()> task)>;

// How a paced sending ended (`SendPaced`).
struct PacedEnd {
  // Empty after the last message was queued.
  std::optional<base::Error> Err;
  // Whether `Err` is the stream's (a failed send, or its context's end while waiting for room) rather than
  // `Next`'s.
  bool SendFailed = false;
};

// The messages of one answer, made one at a time (`SendPaced`).
struct PacedSend {
  // The next message, or null after the last one. Runs on a worker and does bounded work (one read of the
  // storage service, say); the message need stay valid only until the next call. An error ends the sending.
  std::move_only_function<base::Result<const google::protobuf::Message*>()> Next;
  // When set, asked instead of `Next`, and never blocks: the next message as `Next` gives it, or none yet
  // when its content has not come; `ready` is then called once, on the thread that brings it (where nothing
  // may block), and the sending goes on from that thread without waking another. `Done` then runs on a
  // worker.
  std::move_only_function<base::Result<std::optional<const google::protobuf::Message*>>(std::function<void()> ready)>
      TryNext;
  // Called once, on a worker or before `SendPaced` returns (or, when no worker takes the sending on, with
  // ResourceExhausted on the thread that found the room).
  std::move_only_function<void(PacedEnd end)> Done;
};

// Sends what `send.Next` makes on `stream`, making each message only once the previous one was queued, so
// that at most the queue and one message wait for a slow reader. While the stream's send queue is full no
// thread waits: the stream tells when it has room, and the sending goes on through `post`. Call from a
// worker; `stream` and `post` must outlive the sending (until `Done`).
void SendPaced(pillar::rpc::ServerStream& stream, const PostFunc& post, PacedSend send);

}  // namespace agent_server::tool::grpctool
