// One large answer streamed down one call in fixed-size messages over loopback, with one of three stream
// implementations on either side: pillar/rpc's public streams ("rpc": pillar::rpc's server and client, each
// message sent from the completion of the previous one, as the raw-frame relay does), gRPC's completion-queue
// API driven by one thread per side that posts the next operation from the thread that saw the previous one
// complete ("cq"), and gRPC's blocking API ("sync"). The server runs in a process of its own so that the
// context switches and CPU time counted (getrusage, every thread of the process) belong to one side: the
// server counts from the start of the call to just before it ends it and reports its counts in the trailer;
// the client counts around the whole call.
//
//   build/bench/stream_api_bench [--runs=3] [--warmups=1] [--mb=100] [--msg-kb=32] [--pairs=rpc/rpc,cq/cq,sync/sync]
//
// A pair is "<server API>/<client API>"; mixed pairs show which side pays for what. A triple
// "<server API>/<relay API>/<client API>" puts a relay in a third process between them: "rpc" is
// `RelayRawFrames` on pillar::rpc, as ostrel relays; "cq" is one poller thread driving both calls of every
// relayed stream from one completion queue, each read posted from the previous write's completion and each
// write from the read's. The relay's counts are read from its /proc entries. MB here is 2^20 bytes.
// STREAM_BENCH_INT_ARGS="name=value,..." sets integer gRPC channel arguments on both sides (the server child
// inherits it), e.g. "grpc.experimental.tcp_max_read_chunk_size=65536".
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/method_handler.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent-server/internal/tool/grpctool/raw_codec.h"
#include "bench/relay_child.h"
#include "bench/server_child.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/status.h"

namespace {

namespace grpctool = agent_server::tool::grpctool;
using benchsupport::ProcUsage;
using benchsupport::Usage;

constexpr char kMethod[] = "/streambench.Stream/Down";
constexpr char kUsageKey[] = "bench-usage";

// The request names the answer: "<total bytes> <message bytes>".
struct Ask {
  int64_t total = 0;
  int64_t message = 0;
  int64_t Messages() const { return message > 0 ? (total + message - 1) / message : 0; }
  std::string Encode() const { return std::to_string(total) + " " + std::to_string(message); }
  static Ask Decode(const std::string& text) {
    Ask a;
    std::istringstream in(text);
    in >> a.total >> a.message;
    return a;
  }
};

std::vector<std::pair<std::string, int>> IntArgs() {
  std::vector<std::pair<std::string, int>> args;
  const char* env = std::getenv("STREAM_BENCH_INT_ARGS");
  std::istringstream in(env == nullptr ? "" : env);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos) args.emplace_back(item.substr(0, eq), std::atoi(item.c_str() + eq + 1));
  }
  return args;
}

grpc::ChannelArguments ChannelArgs() {
  grpc::ChannelArguments args;
  for (const auto& [name, value] : IntArgs()) args.SetInt(name, value);
  return args;
}

void AddServerArgs(grpc::ServerBuilder& builder) {
  for (const auto& [name, value] : IntArgs()) builder.AddChannelArgument(name, value);
}

std::string Bytes(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer BufferOf(std::string_view bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

// One message's worth of bytes; every message sent shares its slice, so no variant copies payload.
grpc::ByteBuffer Block(int64_t size) { return BufferOf(std::string(static_cast<size_t>(size), 'x')); }

// ---- Servers, each in the child process named after its API ----

// pillar/rpc: the waiting-style handler sends each message from the previous one's completion.
class RpcSender : public std::enable_shared_from_this<RpcSender> {
 public:
  explicit RpcSender(pillar::rpc::ServerStream stream) : stream_(std::move(stream)), start_(Usage::Now()) {}

  void Start() {
    stream_.RecvAsync(&request_, [self = shared_from_this()](base::Result<void> r) {
      if (!r) {
        self->stream_.Finish(r);
        return;
      }
      const Ask ask = Ask::Decode(self->request_.Bytes());
      self->left_ = ask.Messages();
      self->block_.data = Block(ask.message);
      self->Next();
    });
  }

 private:
  void Next() {
    if (left_ == 0) {
      pillar::rpc::Metadata trailer;
      trailer.Set(kUsageKey, {Usage::Now().Since(start_).Encode()});
      stream_.SetTrailer(trailer);
      stream_.Finish(grpc::Status::OK);
      return;
    }
    --left_;
    stream_.SendAsync(block_, [self = shared_from_this()](base::Result<void> sent) {
      if (sent) self->Next();
    });
  }

  pillar::rpc::ServerStream stream_;
  Usage start_;
  pillar::rpc::RawFrame request_;
  pillar::rpc::RawFrame block_;
  int64_t left_ = 0;
};

[[noreturn]] void ServeRpc(int port_fd, int stop_fd) {
  pillar::rpc::ServerOptions options;
  options.codec = &grpctool::RawCodec::Get();
  options.int_args = IntArgs();
  auto* server = new pillar::rpc::Server(std::move(options));
  server->HandleAsync(kMethod, [](pillar::rpc::ServerStream stream) {
    std::make_shared<RpcSender>(std::move(stream))->Start();
  });
  std::thread([server] { (void)server->Serve(pillar::rpc::PortListener{.address = "127.0.0.1:0"}); }).detach();
  if (!server->WaitStarted(base::Context::Background())) _exit(1);
  benchsupport::ServeUntilStopped(port_fd, stop_fd, server->BoundPort());
}

// The completion-queue API: one call's steps, each posted by the poller thread that saw the previous one end.
class CqCall {
 public:
  CqCall(grpc::AsyncGenericService& service, grpc::ServerCompletionQueue& cq)
      : service_(service), cq_(cq), stream_(&ctx_) {
    service_.RequestCall(&ctx_, &stream_, &cq_, &cq_, this);
  }

  void Step(bool ok) {
    switch (state_) {
      case State::kRequested:
        if (!ok) {  // shutting down
          delete this;
          return;
        }
        new CqCall(service_, cq_);
        start_ = Usage::Now();
        state_ = State::kReading;
        stream_.Read(&request_, this);
        return;
      case State::kReading:
        if (!ok) return Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
        {
          const Ask ask = Ask::Decode(Bytes(request_));
          left_ = ask.Messages();
          block_ = Block(ask.message);
        }
        state_ = State::kWriting;
        return Write();
      case State::kWriting:
        if (!ok) return Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
        return Write();
      case State::kFinishing:
        delete this;
        return;
    }
  }

 private:
  enum class State { kRequested, kReading, kWriting, kFinishing };

  void Write() {
    if (left_ == 0) {
      ctx_.AddTrailingMetadata(kUsageKey, Usage::Now().Since(start_).Encode());
      return Finish(grpc::Status::OK);
    }
    --left_;
    stream_.Write(block_, this);
  }

  void Finish(const grpc::Status& status) {
    state_ = State::kFinishing;
    stream_.Finish(status, this);
  }

  grpc::AsyncGenericService& service_;
  grpc::ServerCompletionQueue& cq_;
  grpc::GenericServerContext ctx_;
  grpc::GenericServerAsyncReaderWriter stream_;
  State state_ = State::kRequested;
  Usage start_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer block_;
  int64_t left_ = 0;
};

[[noreturn]] void ServeCq(int port_fd, int stop_fd) {
  auto* service = new grpc::AsyncGenericService();
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterAsyncGenericService(service);
  AddServerArgs(builder);
  grpc::ServerCompletionQueue* cq = builder.AddCompletionQueue().release();
  grpc::Server* server = builder.BuildAndStart().release();
  if (server == nullptr) _exit(1);
  new CqCall(*service, *cq);
  std::thread([cq] {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) static_cast<CqCall*>(tag)->Step(ok);
  }).detach();
  benchsupport::ServeUntilStopped(port_fd, stop_fd, port);
}

// The blocking API: a handler thread writes each message and waits for it.
class SyncService : public grpc::Service {
 public:
  SyncService() {
    AddMethod(new grpc::internal::RpcServiceMethod(
        kMethod, grpc::internal::RpcMethod::SERVER_STREAMING,
        new grpc::internal::ServerStreamingHandler<SyncService, grpc::ByteBuffer, grpc::ByteBuffer>(
            [](SyncService*, grpc::ServerContext* ctx, const grpc::ByteBuffer* req,
               grpc::ServerWriter<grpc::ByteBuffer>* writer) {
              const Usage start = Usage::Now();
              const Ask ask = Ask::Decode(Bytes(*req));
              const grpc::ByteBuffer block = Block(ask.message);
              for (int64_t i = ask.Messages(); i > 0; --i) {
                if (!writer->Write(block)) return grpc::Status(grpc::StatusCode::CANCELLED, "write failed");
              }
              ctx->AddTrailingMetadata(kUsageKey, Usage::Now().Since(start).Encode());
              return grpc::Status::OK;
            },
            this)));
  }
};

[[noreturn]] void ServeSync(int port_fd, int stop_fd) {
  auto* service = new SyncService();
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service);
  AddServerArgs(builder);
  grpc::Server* server = builder.BuildAndStart().release();
  if (server == nullptr) _exit(1);
  benchsupport::ServeUntilStopped(port_fd, stop_fd, port);
}

// ---- Relays, each in a child process named "relay-<API>:<back port>" ----

// One relayed call on the completion-queue API: the incoming call ("front") and the call to the back end
// ("back") share the poller's queue, so every step runs on the poller thread and posts the next one at once.
// At most one read and one write per direction are in flight, as in `RelayRawFrames`.
class CqRelayCall {
 public:
  CqRelayCall(grpc::AsyncGenericService& service, grpc::ServerCompletionQueue& cq, grpc::GenericStub& stub)
      : service_(service), cq_(cq), stub_(stub), front_(&front_ctx_) {
    Post();
    service_.RequestCall(&front_ctx_, &front_, &cq_, &cq_, Tag(Op::kRequested));
  }

  // `tag` is one of this call's `ops_`.
  static void Done(void* tag, bool ok) {
    auto* op = static_cast<OpTag*>(tag);
    op->call->Step(op->op, ok);
  }

 private:
  enum class Op { kRequested, kBackStarted, kFrontRead, kBackWrite, kBackWritesDone, kBackRead, kFrontWrite,
                  kBackFinish, kFrontFinish, kCount };
  struct OpTag {
    CqRelayCall* call;
    Op op;
  };

  void* Tag(Op op) {
    OpTag& t = ops_[static_cast<size_t>(op)];
    t = OpTag{this, op};
    return &t;
  }
  void Post() { ++pending_; }

  void Step(Op op, bool ok) {
    --pending_;
    switch (op) {
      case Op::kRequested:
        if (!ok) break;  // shutting down
        new CqRelayCall(service_, cq_, stub_);
        back_ = stub_.PrepareCall(&back_ctx_, front_ctx_.method(), &cq_);
        Post();
        back_->StartCall(Tag(Op::kBackStarted));
        Post();
        front_.Read(&up_, Tag(Op::kFrontRead));
        break;
      case Op::kBackStarted:
        back_started_ = true;
        if (!ok) {
          back_failed_ = true;
          FinishBack();
          break;
        }
        if (up_ready_) SendUp();
        Post();
        back_->Read(&down_, Tag(Op::kBackRead));
        break;
      case Op::kFrontRead:
        up_ready_ = true;
        up_ok_ = ok;
        if (back_started_ && !back_failed_) SendUp();
        break;
      case Op::kBackWrite:
        if (ok) {
          up_ready_ = false;
          Post();
          front_.Read(&up_, Tag(Op::kFrontRead));
        }
        break;
      case Op::kBackWritesDone:
        break;
      case Op::kBackRead:
        if (!ok) {
          FinishBack();
          break;
        }
        Post();
        front_.Write(down_, Tag(Op::kFrontWrite));
        break;
      case Op::kFrontWrite:
        down_.Clear();
        if (!ok) {
          back_ctx_.TryCancel();
          break;
        }
        Post();
        back_->Read(&down_, Tag(Op::kBackRead));
        break;
      case Op::kBackFinish:
        for (const auto& [key, value] : back_ctx_.GetServerTrailingMetadata()) {
          front_ctx_.AddTrailingMetadata(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
        }
        Post();
        front_.Finish(back_status_, Tag(Op::kFrontFinish));
        break;
      case Op::kFrontFinish:
        finished_ = true;
        break;
      case Op::kCount:
        break;
    }
    if ((finished_ || (op == Op::kRequested && !ok)) && pending_ == 0) delete this;
  }

  // The caller's next message goes to the back end, or its half-close does.
  void SendUp() {
    Post();
    if (up_ok_) {
      back_->Write(up_, Tag(Op::kBackWrite));
    } else {
      back_->WritesDone(Tag(Op::kBackWritesDone));
    }
  }

  void FinishBack() {
    if (back_failed_) {
      back_status_ = grpc::Status(grpc::StatusCode::UNAVAILABLE, "back end unreachable");
      Post();
      front_.Finish(back_status_, Tag(Op::kFrontFinish));
      return;
    }
    Post();
    back_->Finish(&back_status_, Tag(Op::kBackFinish));
  }

  grpc::AsyncGenericService& service_;
  grpc::ServerCompletionQueue& cq_;
  grpc::GenericStub& stub_;
  grpc::GenericServerContext front_ctx_;
  grpc::GenericServerAsyncReaderWriter front_;
  grpc::ClientContext back_ctx_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> back_;
  grpc::Status back_status_;
  grpc::ByteBuffer up_;
  grpc::ByteBuffer down_;
  OpTag ops_[static_cast<size_t>(Op::kCount)];
  int pending_ = 0;
  bool back_started_ = false;
  bool back_failed_ = false;
  bool up_ready_ = false;
  bool up_ok_ = false;
  bool finished_ = false;
};

[[noreturn]] void RelayCq(int port_fd, int stop_fd, const std::string& back) {
  auto* stub = new grpc::GenericStub(grpc::CreateCustomChannel(back, grpc::InsecureChannelCredentials(), ChannelArgs()));
  auto* service = new grpc::AsyncGenericService();
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterAsyncGenericService(service);
  AddServerArgs(builder);
  grpc::ServerCompletionQueue* cq = builder.AddCompletionQueue().release();
  grpc::Server* server = builder.BuildAndStart().release();
  if (server == nullptr) _exit(1);
  new CqRelayCall(*service, *cq, *stub);
  std::thread([cq] {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) CqRelayCall::Done(tag, ok);
  }).detach();
  benchsupport::ServeUntilStopped(port_fd, stop_fd, port);
}

// A child's counts from /proc: CPU and faults of the whole process, context switches summed over its threads
// (a thread that ended in between takes its own with it).

// ---- Clients, in this process ----

struct Outcome {
  int64_t bytes = 0;
  int64_t messages = 0;
  std::string error;  // empty: the call ended with OK
  Usage server;
};

std::optional<Usage> ServerUsageFrom(const std::multimap<grpc::string_ref, grpc::string_ref>& trailer) {
  auto it = trailer.find(kUsageKey);
  if (it == trailer.end()) return std::nullopt;
  return Usage::Decode(std::string(it->second.data(), it->second.size()));
}

Outcome FetchRpc(const std::string& addr, const Ask& ask) {
  pillar::rpc::ClientOptions options;
  options.codec = &grpctool::RawCodec::Get();
  pillar::rpc::ClientConn conn = pillar::rpc::Dial(addr, {.int_args = IntArgs()}, std::move(options));
  Outcome out;
  auto stream = conn.NewStream(base::Context::Background(), kMethod);
  if (!stream) {
    out.error = stream.error().Text();
    return out;
  }
  if (auto r = stream->Send(pillar::rpc::RawFrame::FromBytes(ask.Encode())); !r) {
    out.error = r.error().Text();
    return out;
  }
  (void)stream->CloseSend();
  // Each receive is posted from the previous one's completion, as the relay does.
  struct Reader {
    pillar::rpc::ClientStream* stream;
    Outcome* out;
    pillar::rpc::RawFrame frame;
    std::promise<base::Result<void>> ended;
    void Next() {
      stream->RecvAsync(&frame, [this](base::Result<void> r) {
        if (!r) {
          ended.set_value(std::move(r));
          return;
        }
        out->bytes += static_cast<int64_t>(frame.Size());
        ++out->messages;
        frame.data.Clear();
        Next();
      });
    }
  } reader{.stream = &*stream, .out = &out, .frame = {}, .ended = {}};
  auto ended = reader.ended.get_future();
  reader.Next();
  base::Result<void> r = ended.get();
  if (!r && !base::Is(r.error(), pillar::rpc::kEOF)) out.error = r.error().Text();
  const pillar::rpc::Metadata trailer = stream->Trailer();
  const auto& usage = trailer.Get(kUsageKey);
  if (!usage.empty()) out.server = Usage::Decode(usage.front());
  return out;
}

Outcome FetchCq(const std::string& addr, const Ask& ask) {
  grpc::GenericStub stub(grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), ChannelArgs()));
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  Outcome out;
  // This thread is the poller: each step waits on the queue and posts the next one itself.
  auto step = [&cq](void* want) {
    void* tag = nullptr;
    bool ok = false;
    return cq.Next(&tag, &ok) && tag == want && ok;
  };
  void* const tag = &out;
  auto call = stub.PrepareCall(&ctx, kMethod, &cq);
  call->StartCall(tag);
  bool ok = step(tag);
  if (ok) {
    call->Write(BufferOf(ask.Encode()), tag);
    ok = step(tag);
  }
  if (ok) {
    call->WritesDone(tag);
    ok = step(tag);
  }
  grpc::ByteBuffer buf;
  while (ok) {
    call->Read(&buf, tag);
    if (!step(tag)) break;
    out.bytes += static_cast<int64_t>(buf.Length());
    ++out.messages;
    buf.Clear();
  }
  grpc::Status status;
  call->Finish(&status, tag);
  (void)step(tag);
  if (!status.ok()) out.error = status.error_message();
  if (auto u = ServerUsageFrom(ctx.GetServerTrailingMetadata())) out.server = *u;
  cq.Shutdown();
  void* t = nullptr;
  bool o = false;
  while (cq.Next(&t, &o)) {
  }
  return out;
}

Outcome FetchSync(const std::string& addr, const Ask& ask) {
  auto channel = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), ChannelArgs());
  grpc::ClientContext ctx;
  Outcome out;
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
          channel.get(), grpc::internal::RpcMethod(kMethod, grpc::internal::RpcMethod::SERVER_STREAMING), &ctx,
          BufferOf(ask.Encode())));
  grpc::ByteBuffer buf;
  while (reader->Read(&buf)) {
    out.bytes += static_cast<int64_t>(buf.Length());
    ++out.messages;
    buf.Clear();
  }
  grpc::Status status = reader->Finish();
  if (!status.ok()) out.error = status.error_message();
  if (auto u = ServerUsageFrom(ctx.GetServerTrailingMetadata())) out.server = *u;
  return out;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::optional<std::string> Flag(int argc, char** argv, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(prefix)) return std::string(argv[i] + prefix.size());
  }
  return std::nullopt;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, sep);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  int port_fd = -1, stop_fd = -1;
  if (benchsupport::IsServerChild(argc, argv, &port_fd, &stop_fd)) {
    const std::string_view api = argv[0];
    if (api == "rpc") ServeRpc(port_fd, stop_fd);
    if (api == "cq") ServeCq(port_fd, stop_fd);
    if (api == "sync") ServeSync(port_fd, stop_fd);
    if (api.starts_with("relay-rpc:")) {
      benchsupport::RunRawRelay(port_fd, stop_fd, "127.0.0.1:" + std::string(api.substr(10)), kMethod,
                                grpctool::RawCodec::Get(), IntArgs());
    }
    if (api.starts_with("relay-cq:")) RelayCq(port_fd, stop_fd, "127.0.0.1:" + std::string(api.substr(9)));
    return 2;
  }
  const int runs = std::atoi(Flag(argc, argv, "runs").value_or("3").c_str());
  const int warmups = std::atoi(Flag(argc, argv, "warmups").value_or("1").c_str());
  const Ask ask{.total = std::atoll(Flag(argc, argv, "mb").value_or("100").c_str()) << 20,
                .message = std::atoll(Flag(argc, argv, "msg-kb").value_or("32").c_str()) * 1024};
  const std::vector<std::string> pairs = Split(Flag(argc, argv, "pairs").value_or("rpc/rpc,cq/cq,sync/sync"), ',');
  if (runs <= 0 || warmups < 0 || ask.total <= 0 || ask.message <= 0 || pairs.empty()) {
    std::fprintf(stderr, "usage: %s [--runs=N] [--warmups=N] [--mb=N] [--msg-kb=N] [--pairs=server/[relay/]client,...]\n", argv[0]);
    return 2;
  }

  std::printf("%lld bytes in %lld-byte messages (%lld messages), load %s\n", static_cast<long long>(ask.total),
              static_cast<long long>(ask.message), static_cast<long long>(ask.Messages()), LoadAverage().c_str());
  std::printf("%-13s %3s %6s | %-30s | %-30s | %-30s\n", "srv/[rel/]cli", "run", "MB/s",
              "client: sw/msg vol+invol, flt/msg, cpu", "relay: sw/msg vol+invol, flt/msg, cpu",
              "server: sw/msg vol+invol, flt/msg, cpu");
  auto side = [](const Usage& u, double n) {
    char text[64];
    std::snprintf(text, sizeof text, "%5.2f + %5.2f %5.1f %6.2fs", static_cast<double>(u.voluntary) / n,
                  static_cast<double>(u.involuntary) / n, static_cast<double>(u.faults) / n, u.cpu_seconds);
    return std::string(text);
  };
  auto known = [](const std::string& api) { return api == "rpc" || api == "cq" || api == "sync"; };
  int failures = 0;
  for (const std::string& pair : pairs) {
    const auto sides = Split(pair, '/');
    const bool relayed = sides.size() == 3;
    if (sides.size() != 2 && !relayed) {
      std::fprintf(stderr, "bad pair %s\n", pair.c_str());
      return 2;
    }
    const std::string& client_api = sides.back();
    Outcome (*fetch)(const std::string&, const Ask&) = client_api == "rpc"   ? &FetchRpc
                                                       : client_api == "cq" ? &FetchCq
                                                       : client_api == "sync" ? &FetchSync
                                                                              : nullptr;
    if (fetch == nullptr || !known(sides[0]) || (relayed && sides[1] != "rpc" && sides[1] != "cq")) {
      std::fprintf(stderr, "unknown API in %s (rpc, cq, sync; relays rpc, cq)\n", pair.c_str());
      return 2;
    }
    auto child = benchsupport::ServerChild::Start(sides[0].c_str());
    if (!child) {
      std::fprintf(stderr, "%s: the server did not start\n", pair.c_str());
      return 1;
    }
    const std::string relay_name = relayed ? "relay-" + sides[1] + ":" + std::to_string(child->port()) : "";
    std::optional<benchsupport::ServerChild> relay =
        relayed ? benchsupport::ServerChild::Start(relay_name.c_str()) : std::optional<benchsupport::ServerChild>();
    if (relayed && !relay) {
      std::fprintf(stderr, "%s: the relay did not start\n", pair.c_str());
      return 1;
    }
    const std::string addr = "127.0.0.1:" + std::to_string(relayed ? relay->port() : child->port());
    // Whole answers first, unmeasured: connecting, and the allocators' heaps growing to their working size,
    // are not what is compared.
    for (int i = 0; i < warmups; ++i) (void)fetch(addr, ask);
    for (int run = 1; run <= runs; ++run) {
      const Usage start = Usage::Now();
      const Usage relay_start = relayed ? ProcUsage(relay->pid()) : Usage{};
      const auto t0 = std::chrono::steady_clock::now();
      const Outcome out = fetch(addr, ask);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const Usage client = Usage::Now().Since(start);
      const Usage relay_usage = relayed ? ProcUsage(relay->pid()).Since(relay_start) : Usage{};
      if (!out.error.empty() || out.bytes != ask.Messages() * ask.message) {
        std::printf("%-13s %3d failed: %s (%lld of %lld bytes)\n", pair.c_str(), run, out.error.c_str(),
                    static_cast<long long>(out.bytes), static_cast<long long>(ask.total));
        ++failures;
        continue;
      }
      const double n = static_cast<double>(out.messages);
      std::printf("%-13s %3d %6.0f | %-30s | %-30s | %-30s\n", pair.c_str(), run,
                  static_cast<double>(out.bytes) / seconds / (1 << 20), side(client, n).c_str(),
                  relayed ? side(relay_usage, n).c_str() : "-", side(out.server, n).c_str());
      std::fflush(stdout);
    }
    if (relay) relay->Stop();
    child->Stop();
  }
  std::printf("load %s\n", LoadAverage().c_str());
  return failures == 0 ? 0 : 1;
}
