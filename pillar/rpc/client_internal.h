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
#include "pillar/rpc/stream_core_internal.h"

namespace pillar::rpc {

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

// One client stream: the gRPC reactor and the state its user's threads share with it. Its messages flow as at
// the server's end (`internal::StreamCore`); what is the client's own is the half-close, the header and how
// the call's outcome reaches the receivers.
//
// Owned by the `ClientStream` handle and, until gRPC reports the end (`OnDone`), by itself. Operations on the
// reactor are started outside `mu_`; our hold keeps gRPC from ending the reactor while the user may still
// start one, and it is released (after any start in progress) once reading is over or the handle goes.
class ClientStreamCore final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                               public internal::StreamCore {
 public:
  ClientStreamCore(ClientCall call, const Codec& codec, std::shared_ptr<ClientConn::Impl> conn);
  ~ClientStreamCore() override;

  static base::Result<ClientStream> Start(PreparedCall prepared, std::shared_ptr<ClientConn::Impl> conn,
                                          const Codec& codec);

  const base::Context& Context() const { return call_.Context(); }

  base::Result<void> CloseSend();
  base::Result<Metadata> Header();
  void HeaderAsync(std::move_only_function<void(base::Result<Metadata>)> done);
  Metadata Trailer();
  void Cancel();
  void ReleaseHold();

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  bool BeginOpLocked(bool internal) override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void EndOp() override;
  void StartReadLocked(base::MutexLock& lock) override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void StartWriteLocked(base::MutexLock& lock, bool more) override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The half-close goes out once every queued write has.
  void OutboxDrainedLocked(base::MutexLock& lock) override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether sending is over: a write failed, or the stream was closed or released.
  bool SendsOverLocked() const override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return writes_over_ || close_wanted_ || release_requested_;
  }
  // What a send gets once sending is over: its outcome comes from receiving.
  base::Error EndedError() override { return kEOF; }
  base::Error ReadEndError() override { return FinalError(); }
  // The end of reading is reported with the call's status, which gRPC gives only after reading ended: an
  // asynchronous receive cannot wait for it, so `OnDone` tells it.
  bool DeferReadEndLocked(PendingRecv& recv) override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::vector<RecvHook>& RecvHooks() override { return call_.recv_hooks(); }
  std::string_view StatsMethod() const override { return call_.Method(); }

  // Runs the `HeaderAsync` callbacks once the header is known.
  void TellHeader();
  // Waits for the call's status: `kEOF` for OK, its error otherwise.
  base::Error FinalError();

  ClientCall call_;
  // Kept alive for the stream: its channel, and the stats handlers the stream reports to.
  const std::shared_ptr<ClientConn::Impl> conn_;
  grpc::ClientContext cctx_;

  std::shared_ptr<ClientStreamCore> self_ ABSL_GUARDED_BY(mu_);
  int in_op_ ABSL_GUARDED_BY(mu_) = 0;
  bool release_requested_ ABSL_GUARDED_BY(mu_) = false;
  bool hold_released_ ABSL_GUARDED_BY(mu_) = false;

  // Asynchronous receivers told of the end of reading once the status is known.
  std::vector<PendingRecv> end_receivers_ ABSL_GUARDED_BY(mu_);
  std::vector<std::move_only_function<void(base::Result<Metadata>)>> header_waiters_ ABSL_GUARDED_BY(mu_);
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
