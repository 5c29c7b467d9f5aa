// A stream relayed as raw frames (client -> server A -> server B and back) against the same stream made
// directly to server B: round-trip latency and messages per second. Server A relays without holding a
// thread (`RelayRawFrames`); server B echoes. Everything runs in this process over loopback TCP.
//
//   build/bench/raw_relay_bench
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent-server/internal/tool/grpctool/raw_codec.h"
#include "agent-server/internal/tool/grpctool/relay.h"
#include "echotest/echo.grpc.pb.h"
#include "echotest/echo.pb.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"

namespace {

namespace grpctool = agent_server::tool::grpctool;

constexpr char kBidi[] = "/echotest.Echo/Bidi";

class Setup {
 public:
  Setup() {
    pillar::rpc::ServerOptions b_options;
    b_options.codec = &grpctool::RawCodec::Get();
    back_ = std::make_unique<pillar::rpc::Server>(std::move(b_options));
    back_->Handle(kBidi, [](pillar::rpc::ServerStream& stream) -> base::Result<void> {
      for (;;) {
        grpctool::RawFrame frame;
        if (auto r = stream.Recv(frame); !r) return base::Is(r.error(), pillar::rpc::kEOF) ? base::Ok() : r;
        if (auto r = stream.Send(frame); !r) return r;
      }
    });
    back_serving_ = std::thread([this] { (void)back_->Serve(pillar::rpc::PortListener{.address = "127.0.0.1:0"}); });
    (void)back_->WaitStarted(base::Context::Background());
    std::string back_addr = "127.0.0.1:" + std::to_string(back_->BoundPort());

    pillar::rpc::ClientOptions to_back;
    to_back.codec = &grpctool::RawCodec::Get();
    a_to_b_.emplace(pillar::rpc::Dial(back_addr, {}, std::move(to_back)));
    pillar::rpc::ServerOptions a_options;
    a_options.codec = &grpctool::RawCodecWithProtoFallback::Get();
    front_ = std::make_unique<pillar::rpc::Server>(std::move(a_options));
    front_->HandleAsync(kBidi, [this](pillar::rpc::ServerStream in) {
      auto out = a_to_b_->NewStream(in.Context(), in.Method());
      if (!out) {
        in.Finish(base::Result<void>(std::unexpected(out.error())));
        return;
      }
      grpctool::RelayRawFrames(std::move(in), std::move(*out));
    });
    front_serving_ = std::thread([this] { (void)front_->Serve(pillar::rpc::PortListener{.address = "127.0.0.1:0"}); });
    (void)front_->WaitStarted(base::Context::Background());

    std::string front_addr = "127.0.0.1:" + std::to_string(front_->BoundPort());
    direct_.emplace(pillar::rpc::Dial(back_addr, {}, {}));
    relayed_.emplace(pillar::rpc::Dial(front_addr, {}, {}));
    sync_direct_ = echotest::Echo::NewStub(grpc::CreateChannel(back_addr, grpc::InsecureChannelCredentials()));
    sync_relayed_ = echotest::Echo::NewStub(grpc::CreateChannel(front_addr, grpc::InsecureChannelCredentials()));
  }

  ~Setup() {
    front_->GracefulStop();
    back_->GracefulStop();
    front_serving_.join();
    back_serving_.join();
  }

  pillar::rpc::ClientConn& Conn(bool relayed) { return relayed ? *relayed_ : *direct_; }
  // A stub of the stock synchronous client API, for comparison with the callback-based client above.
  echotest::Echo::Stub& SyncStub(bool relayed) { return relayed ? *sync_relayed_ : *sync_direct_; }

 private:
  std::unique_ptr<pillar::rpc::Server> back_;
  std::unique_ptr<pillar::rpc::Server> front_;
  std::optional<pillar::rpc::ClientConn> a_to_b_;
  std::optional<pillar::rpc::ClientConn> direct_;
  std::optional<pillar::rpc::ClientConn> relayed_;
  std::unique_ptr<echotest::Echo::Stub> sync_direct_;
  std::unique_ptr<echotest::Echo::Stub> sync_relayed_;
  std::thread back_serving_;
  std::thread front_serving_;
};

Setup& TheSetup() {
  static auto& setup = *new Setup();
  return setup;
}

echotest::EchoRequest Payload(int64_t size) {
  echotest::EchoRequest req;
  req.set_payload(std::string(size, 'x'));
  return req;
}

// One message out and its echo back, per iteration.
void BM_RoundTrip(benchmark::State& state) {
  const bool relayed = state.range(0) != 0;
  auto stream = TheSetup().Conn(relayed).NewStream(base::Context::Background(), kBidi);
  if (!stream) {
    state.SkipWithError(stream.error().Text().c_str());
    return;
  }
  echotest::EchoRequest req = Payload(state.range(1));
  echotest::EchoResponse resp;
  for (auto _ : state) {
    if (!stream->Send(req) || !stream->Recv(resp)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  (void)stream->CloseSend();
  (void)stream->Recv(resp);
  state.SetLabel(relayed ? "relayed" : "direct");
}
BENCHMARK(BM_RoundTrip)->ArgsProduct({{0, 1}, {64, 16384}})->UseRealTime()->Unit(benchmark::kMicrosecond);

// Messages streamed one way while their echoes stream back, per second.
void BM_Stream(benchmark::State& state) {
  const bool relayed = state.range(0) != 0;
  constexpr int kBatch = 1000;
  echotest::EchoRequest req = Payload(state.range(1));
  for (auto _ : state) {
    auto stream = TheSetup().Conn(relayed).NewStream(base::Context::Background(), kBidi);
    if (!stream) {
      state.SkipWithError(stream.error().Text().c_str());
      return;
    }
    std::thread sender([&] {
      for (int i = 0; i < kBatch; ++i) {
        if (!stream->Send(req)) return;
      }
      (void)stream->CloseSend();
    });
    echotest::EchoResponse resp;
    int received = 0;
    while (stream->Recv(resp)) ++received;
    sender.join();
    if (received != kBatch) {
      state.SkipWithError("lost messages");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel(relayed ? "relayed" : "direct");
}
BENCHMARK(BM_Stream)->ArgsProduct({{0, 1}, {64, 16384}})->UseRealTime()->Unit(benchmark::kMillisecond);

// The same two measurements with the stock synchronous client: what the servers and the relay cost without
// the callback-based client's own hops.
void BM_SyncClientRoundTrip(benchmark::State& state) {
  const bool relayed = state.range(0) != 0;
  grpc::ClientContext ctx;
  auto stream = TheSetup().SyncStub(relayed).Bidi(&ctx);
  echotest::EchoRequest req = Payload(state.range(1));
  echotest::EchoResponse resp;
  for (auto _ : state) {
    if (!stream->Write(req) || !stream->Read(&resp)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  stream->WritesDone();
  (void)stream->Finish();
  state.SetLabel(relayed ? "relayed" : "direct");
}
BENCHMARK(BM_SyncClientRoundTrip)->ArgsProduct({{0, 1}, {64}})->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SyncClientStream(benchmark::State& state) {
  const bool relayed = state.range(0) != 0;
  constexpr int kBatch = 1000;
  echotest::EchoRequest req = Payload(state.range(1));
  for (auto _ : state) {
    grpc::ClientContext ctx;
    auto stream = TheSetup().SyncStub(relayed).Bidi(&ctx);
    std::thread sender([&] {
      for (int i = 0; i < kBatch; ++i) {
        if (!stream->Write(req)) return;
      }
      stream->WritesDone();
    });
    echotest::EchoResponse resp;
    int received = 0;
    while (stream->Read(&resp)) ++received;
    sender.join();
    (void)stream->Finish();
    if (received != kBatch) {
      state.SkipWithError("lost messages");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel(relayed ? "relayed" : "direct");
}
BENCHMARK(BM_SyncClientStream)->ArgsProduct({{0, 1}, {64}})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
