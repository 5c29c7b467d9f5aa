#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"

namespace pillar::rpc {

namespace internal {
struct SendRoom;
}  // namespace internal

// A call that passed the middleware and the credentials, ready to start.
struct PreparedCall {
  ClientCall call;
  Metadata credentials;
  grpc::GenericStub* stub = nullptr;
  grpc::Channel* channel = nullptr;
};

struct ClientConn::Impl {
  Impl(ChannelProvider provider, ClientOptions options);
  ~Impl();

  // The stub, made from the provider's channel at first use, and that channel.
  base::Result<std::pair<grpc::GenericStub*, grpc::Channel*>> Stub(const base::Context& ctx);
  base::Result<PreparedCall> Prepare(const base::Context& ctx, std::string_view method);
  void Configure(grpc::ClientContext& cctx, const ClientCall& call, const Metadata& credentials);
  base::Result<void> Unary(const base::Context& ctx, std::string_view method,
                           const std::function<base::Result<void>(grpc::ByteBuffer&)>& marshal,
                           const std::function<base::Result<void>(grpc::ByteBuffer&)>& unmarshal,
                           google::protobuf::Message* typed_resp);

  const ChannelProvider provider;
  const ClientOptions options;
  const Codec* const codec;
  base::Mutex mu;
  std::unique_ptr<grpc::GenericStub> stub ABSL_GUARDED_BY(mu);
  std::shared_ptr<grpc::Channel> channel ABSL_GUARDED_BY(mu);
};

// One client stream: the gRPC reactor and the state its user's threads share with it.
//
// Owned by the `ClientStream` handle and, until gRPC reports the end (`OnDone`), by itself. Operations on the
// reactor are started outside `mu_`; our hold keeps gRPC from ending the reactor while the user may still
// start one, and it is released (after any start in progress) once reading is over or the handle goes.
class ClientStreamCore final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                               public std::enable_shared_from_this<ClientStreamCore> {
 public:
  ClientStreamCore(ClientCall call, const Codec& codec, std::shared_ptr<ClientConn::Impl> conn);
  ~ClientStreamCore() override;

  static base::Result<ClientStream> Start(PreparedCall prepared, std::shared_ptr<ClientConn::Impl> conn,
                                          const Codec& codec);

  const base::Context& Context() const { return call_.Context(); }
  const Codec& codec() const { return codec_; }

  base::Result<void> Send(grpc::ByteBuffer buf);
  void SendAsync(grpc::ByteBuffer buf, DoneCallback done);
  base::Result<void> CloseSend();
  base::Result<void> Recv(google::protobuf::Message* msg, RawFrame* frame);
  void RecvAsync(google::protobuf::Message* msg, RawFrame* frame, DoneCallback done);
  base::Result<Metadata> Header();
  void HeaderAsync(std::move_only_function<void(base::Result<Metadata>)> done);
  void WhenSendable(DoneCallback done);
  Metadata Trailer();
  void Cancel();
  void ReleaseHold();

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  friend struct internal::SendRoom;

  using ReadConsumer = std::move_only_function<void(std::optional<grpc::ByteBuffer> buf)>;

  bool BeginOpLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void EndOp();
  void MaybeStartReadLocked(base::MutexLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool InboxHasRoomLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool OutboxHasRoomLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether sending is over: a write failed, or the stream was closed or released.
  bool SendsOverLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return writes_over_ || close_wanted_ || release_requested_;
  }
  // What a send gets once sending is over.
  static base::Error EndedError() { return kEOF; }
  // Starts the first queued write, or the half-close once the queue is empty, when nothing is in flight;
  // releases `mu_` around the reactor call. Callbacks of writes that can no longer start go to `failed`.
  void MaybeStartWriteLocked(base::MutexLock& lock, std::vector<std::move_only_function<void(bool)>>& failed)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Result<void> Decode(std::optional<grpc::ByteBuffer> buf, google::protobuf::Message* msg, RawFrame* frame);
  // Runs the callbacks of `WhenSendable` (see `internal::SendRoom`).
  void TellRoom(std::vector<DoneCallback>& waiters);
  // Runs the `HeaderAsync` callbacks once the header is known.
  void TellHeader();
  // Waits for the call's status: `kEOF` for OK, its error otherwise.
  base::Error FinalError();

  ClientCall call_;
  const Codec& codec_;
  // Kept alive for the stream: its channel, and the stats handlers the stream reports to.
  const std::shared_ptr<ClientConn::Impl> conn_;
  const std::vector<StatsHandler*>& stats_;
  grpc::ClientContext cctx_;

  base::Mutex mu_;
  base::CondVar changed_;
  std::shared_ptr<ClientStreamCore> self_ ABSL_GUARDED_BY(mu_);
  int in_op_ ABSL_GUARDED_BY(mu_) = 0;
  bool release_requested_ ABSL_GUARDED_BY(mu_) = false;
  bool hold_released_ ABSL_GUARDED_BY(mu_) = false;

  // Reading runs ahead of the user while `inbox_` has room; writes queue in `outbox_` behind the one in flight.
  // The bounds are those of the server side.
  grpc::ByteBuffer read_buf_ ABSL_GUARDED_BY(mu_);
  bool read_pending_ ABSL_GUARDED_BY(mu_) = false;
  bool reads_over_ ABSL_GUARDED_BY(mu_) = false;
  // Vectors rather than deques: an empty one costs nothing, and an idle stream's queues are empty.
  std::vector<grpc::ByteBuffer> inbox_ ABSL_GUARDED_BY(mu_);
  size_t inbox_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  ReadConsumer read_consumer_ ABSL_GUARDED_BY(mu_);
  // Asynchronous receivers told of the end of reading once the status is known.
  std::vector<ReadConsumer> end_consumers_ ABSL_GUARDED_BY(mu_);

  struct Outgoing {
    grpc::ByteBuffer buf;
    std::move_only_function<void(bool ok)> done;
  };
  grpc::ByteBuffer write_buf_ ABSL_GUARDED_BY(mu_);
  std::move_only_function<void(bool ok)> write_done_ ABSL_GUARDED_BY(mu_);
  bool write_pending_ ABSL_GUARDED_BY(mu_) = false;
  bool writes_over_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<Outgoing> outbox_ ABSL_GUARDED_BY(mu_);
  size_t outbox_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<DoneCallback> room_waiters_ ABSL_GUARDED_BY(mu_);
  std::vector<std::move_only_function<void(base::Result<Metadata>)>> header_waiters_ ABSL_GUARDED_BY(mu_);
  // The half-close goes out once every queued write has.
  bool close_wanted_ ABSL_GUARDED_BY(mu_) = false;
  bool close_started_ ABSL_GUARDED_BY(mu_) = false;

  std::optional<Metadata> header_ ABSL_GUARDED_BY(mu_);
  bool header_done_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<grpc::Status> status_ ABSL_GUARDED_BY(mu_);
  Metadata trailer_ ABSL_GUARDED_BY(mu_);

  // Last: cancels the call when its context ends; dropped before anything it touches.
  base::DoneRegistration cancel_;
};

}  // namespace pillar::rpc
