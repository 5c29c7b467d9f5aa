// One large answer streamed down one call in fixed-size messages over loopback, with each of gRPC's three
// C++ APIs on either side: the callback API as pillar/rpc drives it ("cb": pillar::rpc's server and client,
// each message sent from the completion of the previous one, as the raw-frame relay does), the
// completion-queue API driven by one thread per side that posts the next operation from the thread that saw
// the previous one complete ("cq"), and the blocking API ("sync"). The server runs in a process of its own so
// that the context switches and CPU time counted (getrusage, every thread of the process) belong to one side:
// the server counts from the start of the call to just before it ends it and reports its counts in the
// trailer; the client counts around the whole call.
//
//   build/bench/stream_api_bench [--runs=3] [--mb=100] [--msg-kb=32] [--pairs=cb/cb,cq/cq,sync/sync]
//
// A pair is "<server API>/<client API>"; mixed pairs show which side pays for what. MB here is 2^20 bytes.
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/method_handler.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "bench/server_child.h"
#include "pillar/rpc/channel.h"
#include "pillar/rpc/client.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/status.h"

namespace {

namespace grpctool = agent_server::tool::grpctool;

constexpr char kMethod[] = "/streambench.Stream/Down";
constexpr char kUsageKey[] = "bench-usage";

// What getrusage says of the whole process.
struct Usage {
  long voluntary = 0;
  long involuntary = 0;
  long faults = 0;  // minor page faults: fresh memory touched
  double cpu_seconds = 0;

  static Usage Now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return Usage{.voluntary = ru.ru_nvcsw,
                 .involuntary = ru.ru_nivcsw,
                 .faults = ru.ru_minflt,
                 .cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                                static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6};
  }
  Usage Since(const Usage& start) const {
    return Usage{.voluntary = voluntary - start.voluntary,
                 .involuntary = involuntary - start.involuntary,
                 .faults = faults - start.faults,
                 .cpu_seconds = cpu_seconds - start.cpu_seconds};
  }
  std::string Encode() const {
    return std::to_string(voluntary) + " " + std::to_string(involuntary) + " " + std::to_string(faults) + " " +
           std::to_string(cpu_seconds);
  }
  static Usage Decode(const std::string& text) {
    Usage u;
    std::istringstream in(text);
    in >> u.voluntary >> u.involuntary >> u.faults >> u.cpu_seconds;
    return u;
  }
};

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
class CbSender : public std::enable_shared_from_this<CbSender> {
 public:
  explicit CbSender(pillar::rpc::ServerStream stream) : stream_(std::move(stream)), start_(Usage::Now()) {}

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

[[noreturn]] void ServeCb(int port_fd, int stop_fd) {
  pillar::rpc::ServerOptions options;
  options.codec = &grpctool::RawCodec::Get();
  auto* server = new pillar::rpc::Server(std::move(options));
  server->HandleAsync(kMethod, [](pillar::rpc::ServerStream stream) {
    std::make_shared<CbSender>(std::move(stream))->Start();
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
  grpc::Server* server = builder.BuildAndStart().release();
  if (server == nullptr) _exit(1);
  benchsupport::ServeUntilStopped(port_fd, stop_fd, port);
}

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

Outcome FetchCb(const std::string& addr, const Ask& ask) {
  pillar::rpc::ClientOptions options;
  options.codec = &grpctool::RawCodec::Get();
  pillar::rpc::ClientConn conn = pillar::rpc::Dial(addr, {}, std::move(options));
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
  grpc::GenericStub stub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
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
  auto channel = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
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
    if (api == "cb") ServeCb(port_fd, stop_fd);
    if (api == "cq") ServeCq(port_fd, stop_fd);
    if (api == "sync") ServeSync(port_fd, stop_fd);
    return 2;
  }
  const int runs = std::atoi(Flag(argc, argv, "runs").value_or("3").c_str());
  const Ask ask{.total = std::atoll(Flag(argc, argv, "mb").value_or("100").c_str()) << 20,
                .message = std::atoll(Flag(argc, argv, "msg-kb").value_or("32").c_str()) * 1024};
  const std::vector<std::string> pairs = Split(Flag(argc, argv, "pairs").value_or("cb/cb,cq/cq,sync/sync"), ',');
  if (runs <= 0 || ask.total <= 0 || ask.message <= 0 || pairs.empty()) {
    std::fprintf(stderr, "usage: %s [--runs=N] [--mb=N] [--msg-kb=N] [--pairs=server/client,...]\n", argv[0]);
    return 2;
  }

  std::printf("%lld bytes in %lld-byte messages (%lld messages), load %s\n", static_cast<long long>(ask.total),
              static_cast<long long>(ask.message), static_cast<long long>(ask.Messages()), LoadAverage().c_str());
  std::printf("%-10s %4s %7s | %-36s | %-36s\n", "srv/cli", "run", "MB/s",
              "client: vol+invol sw/msg, faults/msg, cpu", "server: vol+invol sw/msg, faults/msg, cpu");
  int failures = 0;
  for (const std::string& pair : pairs) {
    const auto sides = Split(pair, '/');
    if (sides.size() != 2) {
      std::fprintf(stderr, "bad pair %s\n", pair.c_str());
      return 2;
    }
    Outcome (*fetch)(const std::string&, const Ask&) = sides[1] == "cb"   ? &FetchCb
                                                       : sides[1] == "cq" ? &FetchCq
                                                       : sides[1] == "sync" ? &FetchSync
                                                                            : nullptr;
    if (fetch == nullptr || (sides[0] != "cb" && sides[0] != "cq" && sides[0] != "sync")) {
      std::fprintf(stderr, "unknown API in %s (cb, cq, sync)\n", pair.c_str());
      return 2;
    }
    auto child = benchsupport::ServerChild::Start(sides[0].c_str());
    if (!child) {
      std::fprintf(stderr, "%s: the server did not start\n", pair.c_str());
      return 1;
    }
    const std::string addr = "127.0.0.1:" + std::to_string(child->port());
    // One small call first, so that connecting is not measured.
    (void)fetch(addr, Ask{.total = ask.message, .message = ask.message});
    for (int run = 1; run <= runs; ++run) {
      const Usage start = Usage::Now();
      const auto t0 = std::chrono::steady_clock::now();
      const Outcome out = fetch(addr, ask);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const Usage client = Usage::Now().Since(start);
      if (!out.error.empty() || out.bytes != ask.Messages() * ask.message) {
        std::printf("%-10s %4d failed: %s (%lld of %lld bytes)\n", pair.c_str(), run, out.error.c_str(),
                    static_cast<long long>(out.bytes), static_cast<long long>(ask.total));
        ++failures;
        continue;
      }
      const double n = static_cast<double>(out.messages);
      std::printf("%-10s %4d %7.0f | %6.2f + %5.2f %7.1f %8.2fs        | %6.2f + %5.2f %7.1f %8.2fs\n",
                  pair.c_str(), run, static_cast<double>(out.bytes) / seconds / (1 << 20),
                  static_cast<double>(client.voluntary) / n, static_cast<double>(client.involuntary) / n,
                  static_cast<double>(client.faults) / n, client.cpu_seconds,
                  static_cast<double>(out.server.voluntary) / n, static_cast<double>(out.server.involuntary) / n,
                  static_cast<double>(out.server.faults) / n, out.server.cpu_seconds);
      std::fflush(stdout);
    }
    child->Stop();
  }
  std::printf("load %s\n", LoadAverage().c_str());
  return failures == 0 ? 0 : 1;
}
