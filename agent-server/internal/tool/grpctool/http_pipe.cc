#include "agent-server/internal/tool/grpctool/http_pipe.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "agent-server/internal/tool/errz/errz.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "agent-server/internal/tool/prototool/prototool.h"
#include "base/mutex.h"
#include "base/pipe.h"
#include "base/probe.h"
#include "pillar/rpc/status.h"

namespace agent_server::tool::grpctool {
namespace {

using ::varnel::agent::grpctool::HttpRequest;
using ::varnel::agent::grpctool::HttpResponse;

constexpr size_t kChunkSize = 32768;
// Reading the next chunk of an answer waits only for the web application; a few threads serve every call's.
constexpr size_t kMaxAnswerThreads = 16;

// The request body as the client sends it: the bytes of one data message at a time, the next message
// received only once the HTTP client has read all of these (the client's flow control holds the rest). The
// writing side is the exchange's receiving, the reading side the HTTP client. Thread-safe.
class RelayBody {
 public:
  // Told once the offered bytes were all read (success), or that the reader closed first (`kClosedPipe`).
  using Taken = std::move_only_function<void(base::Result<void> taken)>;

  // Offers the bytes of one data message: true when there was nothing to take, false when `taken` will
  // tell. Fails with `kClosedPipe` once the reader closed.
  base::Result<bool> Offer(std::string data, Taken taken) {
    std::function<void()> ready;
    {
      base::MutexLock lock(&mu_);
      if (reader_closed_) return base::Fail(base::kClosedPipe);
      if (data.empty()) return true;
      chunk_ = std::move(data);
      offset_ = 0;
      taken_ = std::move(taken);
      ready = std::exchange(ready_, nullptr);
      changed_.SignalAll();
    }
    if (ready) ready();
    return false;
  }

  // The end of the body (`err` unset), or a failure that reads must report instead of the end. The first
  // end counts.
  void End(std::optional<base::Error> err = std::nullopt) {
    std::function<void()> ready;
    {
      base::MutexLock lock(&mu_);
      if (writer_closed_) return;
      writer_closed_ = true;
      writer_err_ = std::move(err);
      ready = std::exchange(ready_, nullptr);
      changed_.SignalAll();
    }
    if (ready) ready();
  }

  // The reader is done with the body: offered bytes not read yet are refused.
  void CloseReader() {
    Taken taken;
    {
      base::MutexLock lock(&mu_);
      if (reader_closed_) return;
      reader_closed_ = true;
      ready_ = nullptr;
      if (taken_) {
        taken = std::move(taken_);
        chunk_ = std::string();
      }
      changed_.SignalAll();
    }
    if (taken) taken(base::Fail(base::kClosedPipe));
  }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) {
    if (buf.empty()) return size_t{0};
    base::DoneRegistration wake = ctx.OnDone([this] {
      base::MutexLock lock(&mu_);
      changed_.SignalAll();
    });
    Taken taken;
    size_t n = 0;
    {
      base::MutexLock lock(&mu_);
      changed_.Wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return reader_closed_ || taken_ || writer_closed_ || ctx.Done();
      });
      if (reader_closed_) return base::Fail(base::kClosedPipe);
      if (!taken_) {
        if (writer_closed_) return AtEndLocked();
        return base::Fail(*ctx.Err());
      }
      n = TakeLocked(buf, taken);
    }
    if (taken) taken(base::Ok());
    return n;
  }

  base::Result<std::optional<size_t>> TryRead(std::span<char> buf, std::function<void()> ready) {
    Taken taken;
    size_t n = 0;
    {
      base::MutexLock lock(&mu_);
      if (reader_closed_) return base::Fail(base::kClosedPipe);
      if (buf.empty()) return std::optional<size_t>(0);
      if (!taken_) {
        if (writer_closed_) {
          auto end = AtEndLocked();
          if (!end) return base::Fail(std::move(end).error());
          return std::optional<size_t>(*end);
        }
        ready_ = std::move(ready);
        return std::optional<size_t>();
      }
      ready_ = nullptr;
      n = TakeLocked(buf, taken);
    }
    // Outside the lock: the next message may be offered from here.
    if (taken) taken(base::Ok());
    return std::optional<size_t>(n);
  }

 private:
  // Copies what fits of the offered bytes; `taken` gets the callback once they are all read.
  size_t TakeLocked(std::span<char> buf, Taken& taken) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const size_t n = std::min(buf.size(), chunk_.size() - offset_);
    std::memcpy(buf.data(), chunk_.data() + offset_, n);
    offset_ += n;
    if (offset_ == chunk_.size()) {
      chunk_ = std::string();
      taken = std::move(taken_);
    }
    return n;
  }

  base::Result<size_t> AtEndLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (writer_err_) return base::Fail(*writer_err_);
    return size_t{0};
  }

  base::Mutex mu_;
  base::CondVar changed_;
  // The bytes offered, while `taken_` is set.
  std::string chunk_ ABSL_GUARDED_BY(mu_);
  size_t offset_ ABSL_GUARDED_BY(mu_) = 0;
  Taken taken_ ABSL_GUARDED_BY(mu_);
  // A reader that found nothing to read waits for this.
  std::function<void()> ready_ ABSL_GUARDED_BY(mu_);
  bool writer_closed_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<base::Error> writer_err_ ABSL_GUARDED_BY(mu_);
  bool reader_closed_ ABSL_GUARDED_BY(mu_) = false;
};

// The HTTP client's side of a `RelayBody`; releasing it closes the reading side.
class RelayBodyReader final : public pillar::httpclient::BodyReader {
 public:
  explicit RelayBodyReader(std::shared_ptr<RelayBody> body) : body_(std::move(body)) {}
  ~RelayBodyReader() override { body_->CloseReader(); }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override { return body_->Read(ctx, buf); }
  void Close() override { body_->CloseReader(); }
  bool CanTryRead() const override { return true; }
  base::Result<std::optional<size_t>> TryRead(std::span<char> buf, std::function<void()> ready) override {
    return body_->TryRead(buf, std::move(ready));
  }

 private:
  std::shared_ptr<RelayBody> body_;
};

bool IsEndOfStream(const base::Error& err) { return base::Is(err, pillar::rpc::kEOF) || base::Is(err, base::kEof); }

base::Error Unavailable() { return pillar::rpc::NewStatusError(base::StatusCode::kUnavailable, "unavailable"); }

}  // namespace

// One call: its receiving, which feeds the request body, and its HTTP side (the request, then the answer
// sent back). Each direction is one part; the call ends at the first failure or when both succeeded, and
// the exchange is at rest once both parts ended. Kept alive by whatever carries a part on.
class InboundGrpcToOutboundHttp::Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(const InboundGrpcToOutboundHttp& pipe, pillar::rpc::ServerStream& stream, Outcome at_rest)
      : Exchange(pipe, stream, std::move(at_rest), base::WithCancel(stream.Context())) {}

  void Start() {
    // A receive waits for the client or the call's end only: the end of the call's context (the server
    // stopping) must end the exchange too.
    std::weak_ptr<Exchange> weak = weak_from_this();
    base::DoneRegistration ctx_done = stream_.Context().OnDone([weak] {
      if (auto self = weak.lock()) self->Settle(Part::kNone, base::Ok(), /*ctx_ended=*/true);
    });
    {
      base::MutexLock lock(&mu_);
      ctx_done_ = std::move(ctx_done);
    }
    Receive();
  }

 private:
  enum class Answer { kHead, kData, kTrailer, kOver };

  Exchange(const InboundGrpcToOutboundHttp& pipe, pillar::rpc::ServerStream& stream, Outcome at_rest,
           std::pair<base::Context, base::CancelFunc> ctx)
      : pipe_(pipe),
        stream_(stream),
        log_(LoggerFromContext(stream.Context())),
        ctx_(std::move(ctx.first)),
        cancel_(std::move(ctx.second)),
        at_rest_(std::move(at_rest)) {}

  enum class Part { kNone, kReceive, kHttp };

  // One receive: told at once (the loop goes on) or later (its callback carries the loop on).
  struct Receipt {
    enum Phase : int { kInline, kAway, kTold };
    std::atomic<int> phase = kInline;
    base::Result<void> result = base::Ok();
  };

  // Receives messages while each can be handled at once. Never blocks.
  void Receive() {
    for (;;) {
      auto receipt = std::make_shared<Receipt>();
      msg_.Clear();
      stream_.RecvAsync(&msg_, [self = shared_from_this(), receipt](base::Result<void> r) {
        receipt->result = std::move(r);
        int inline_phase = Receipt::kInline;
        if (receipt->phase.compare_exchange_strong(inline_phase, Receipt::kTold)) return;
        if (self->Received(std::move(receipt->result))) self->Receive();
      });
      int inline_phase = Receipt::kInline;
      if (receipt->phase.compare_exchange_strong(inline_phase, Receipt::kAway)) return;
      if (!Received(std::move(receipt->result))) return;
    }
  }

  // Handles one received message (or the stream's end) in the envelopes' declared order: true when the next
  // one may be received now.
  bool Received(base::Result<void> r) {
    if (!r) {
      if (!IsEndOfStream(r.error())) return ReceiveFailed(std::move(r).error());
      if (auto end = pipe_.visitor_->TransitionToEnd(state_); !end) return ReceiveFailed(std::move(end).error());
      base::probe::Here("agent.request_end");
      body_->End();
      Settle(Part::kReceive, base::Ok());
      return false;
    }
    auto next = pipe_.visitor_->Transition(state_, msg_);
    if (!next) return ReceiveFailed(std::move(next).error());
    state_ = *next;
    switch (msg_.message_case()) {
      case HttpRequest::kHeader:
        base::probe::Here("agent.request_head");
        StartRequest(std::move(*msg_.mutable_header()));
        return true;
      case HttpRequest::kData: {
        auto offered = body_->Offer(std::move(*msg_.mutable_data()->mutable_data()),
                                    [self = shared_from_this()](base::Result<void> taken) {
                                      if (!taken) {
                                        self->ReceiveFailed(std::move(taken).error());
                                      } else {
                                        self->Receive();
                                      }
                                    });
        if (!offered) return ReceiveFailed(std::move(offered).error());
        return *offered;
      }
      default:
        return true;
    }
  }

  bool ReceiveFailed(base::Error err) {
    // A body cut short must not read as complete.
    body_->End(err);
    Settle(Part::kReceive, base::Fail(std::move(err)));
    return false;
  }

  // The request goes out on a task of its own: until the answer's head arrives, it reads the request body as
  // the client sends it.
  void StartRequest(HttpRequest::Header header) {
    {
      base::MutexLock lock(&mu_);
      ++parts_;
      http_running_ = true;
    }
    struct Request {
      Request(std::shared_ptr<Exchange> s, HttpRequest::Header h) : self(std::move(s)), header(std::move(h)) {}
      Request(const Request&) = delete;
      Request& operator=(const Request&) = delete;
      std::shared_ptr<Exchange> self;
      HttpRequest::Header header;
      bool ran = false;
      // Not run: no thread could be made for it.
      ~Request() {
        if (!ran) self->AnswerEnded(base::Fail("start the HTTP request: no thread"));
      }
    };
    auto request = std::make_unique<Request>(shared_from_this(), std::move(header));
    pipe_.requests_.Go([request = std::move(request)]() -> base::Result<void> {
      request->ran = true;
      request->self->MakeRequest(request->header);
      return base::Ok();
    });
  }

  void MakeRequest(const HttpRequest::Header& header) {
    base::probe::Here("agent.http_request");
    auto resp = pipe_.http_do_(ctx_, header, std::make_unique<RelayBodyReader>(body_));
    base::probe::Here("agent.http_answer_head");
    if (!resp) return AnswerEnded(base::Fail(std::move(resp).error()));
    resp_ = std::move(*resp);
    PacedSend send{
        .Next = [self = shared_from_this()] { return self->NextAnswer(); },
        .Done = [self = shared_from_this()](PacedEnd end) { self->Answered(std::move(end)); },
    };
    // A body that says when it has more is relayed from the thread that receives it.
    if (resp_->body->CanTryRead()) {
      send.TryNext = [self = shared_from_this()](std::function<void()> ready) {
        return self->TryNextAnswer(std::move(ready));
      };
    }
    SendPaced(stream_, pipe_.post_, std::move(send));
  }

  // `NextAnswer` without blocking: no message while the body has nothing new.
  base::Result<std::optional<const google::protobuf::Message*>> TryNextAnswer(std::function<void()> ready) {
    auto made = [this]() -> base::Result<std::optional<const google::protobuf::Message*>> {
      auto next = NextAnswer();
      if (!next) return base::Fail(std::move(next).error());
      return std::optional<const google::protobuf::Message*>(*next);
    };
    if (answer_ != Answer::kData) return made();
    auto n = resp_->body->TryRead(DataBuffer(), std::move(ready));
    if (!n) return base::Fail(base::Wrap(n.error(), "read response body"));
    if (!n->has_value()) return std::nullopt;
    if (**n > 0) return std::optional<const google::protobuf::Message*>(Data(**n));
    // The body's end: it is released once the answer is over (`Answered`), off this thread.
    answer_ = Answer::kTrailer;
    return made();
  }

  // Room for the next chunk of the answer's body, read into its message.
  std::span<char> DataBuffer() {
    send_failure_ = "Failed to send HTTP data";
    std::string* data = out_.mutable_data()->mutable_data();
    data->resize(kChunkSize);
    return std::span<char>(data->data(), data->size());
  }

  // The message of a chunk of `n` bytes read into `DataBuffer()`.
  const google::protobuf::Message* Data(size_t n) {
    out_.mutable_data()->mutable_data()->resize(n);
    return &out_;
  }

  // The answer's next message: its head, its body a chunk at a time as it is read from the web
  // application, its trailer.
  base::Result<const google::protobuf::Message*> NextAnswer() {
    switch (answer_) {
      case Answer::kHead: {
        send_failure_ = "Failed to send HTTP header";
        auto* r = out_.mutable_header()->mutable_response();
        r->set_status_code(resp_->status_code);
        r->set_status(fmt::format("{} {}", resp_->status_code, resp_->status_text));
        *r->mutable_header() = prototool::HttpHeaderToValuesMap(resp_->header);
        answer_ = Answer::kData;
        return &out_;
      }
      case Answer::kData: {
        auto n = resp_->body->Read(ctx_, DataBuffer());
        if (!n) return base::Fail(base::Wrap(n.error(), "read response body"));
        if (*n > 0) return Data(*n);
        resp_->body->Close();
        answer_ = Answer::kTrailer;
        [[fallthrough]];
      }
      case Answer::kTrailer:
        send_failure_ = "Failed to send HTTP trailer";
        out_.mutable_trailer();
        answer_ = Answer::kOver;
        return &out_;
      case Answer::kOver:
        break;
    }
    return nullptr;
  }

  void Answered(PacedEnd end) {
    base::probe::Here("agent.answered");
    resp_->body->Close();
    if (!end.Err) return AnswerEnded(base::Ok());
    if (end.SendFailed) return AnswerEnded(base::Fail(pipe_.handle_send_error_(log_, send_failure_, *end.Err)));
    AnswerEnded(base::Fail(std::move(*end.Err)));
  }

  void AnswerEnded(base::Result<void> result) {
    Settle(Part::kHttp, std::move(result));
    // Bytes the client sent that the request did not read are refused (which ends the call).
    body_->CloseReader();
  }

  // Records how a part ended, or that the call's context ended (`ctx_ended`). The first failure, or the
  // success of both parts, decides the call's outcome and finishes it; once both parts ended the exchange is
  // at rest. The end of the call's context is a failure of its own only when no request runs, as a request
  // notices it and fails in its own way (a failed send, say).
  void Settle(Part part, base::Result<void> result, bool ctx_ended = false) {
    std::optional<std::optional<base::Error>> decided;
    {
      base::MutexLock lock(&mu_);
      if (part != Part::kNone) --parts_;
      if (part == Part::kHttp) http_running_ = false;
      if (ctx_ended) ctx_ended_ = true;
      if (!result && !failure_) failure_ = result.error();
      if (!failure_ && ctx_ended_ && !http_running_) failure_ = *stream_.Context().Err();
      if (!decided_ && (failure_ || parts_ == 0)) {
        decided_ = true;
        decided = failure_;
      }
    }
    if (decided) {
      base::Result<void> outcome = OutcomeOf(*decided);
      cancel_();
      base::probe::Here("agent.finish");
      stream_.Finish(outcome);
      base::MutexLock lock(&mu_);
      outcome_ = std::move(outcome);
    }
    Outcome at_rest;
    base::DoneRegistration ctx_done;
    base::Result<void> outcome = base::Ok();
    {
      base::MutexLock lock(&mu_);
      if (parts_ > 0 || !outcome_ || !at_rest_) return;
      at_rest = std::move(at_rest_);
      ctx_done = std::move(ctx_done_);
      outcome = *outcome_;
    }
    // Outside the lock: a callback it waits for may be waiting for the lock.
    ctx_done.Stop();
    at_rest(std::move(outcome));
  }

  base::Result<void> OutcomeOf(const std::optional<base::Error>& failure) {
    if (!failure) return base::Ok();
    if (errz::ContextDone(*failure)) return base::Fail(Unavailable());
    if (IsStatusError(*failure)) return base::Fail(*failure);
    pipe_.handle_processing_error_(ctx_, log_, "gRPC -> HTTP", *failure);
    return base::Fail(Unavailable());
  }

  const InboundGrpcToOutboundHttp& pipe_;
  pillar::rpc::ServerStream& stream_;
  const pillar::log::Logger log_;
  // The call's context, ended by the first failure.
  base::Context ctx_;
  base::CancelFunc cancel_;
  const std::shared_ptr<RelayBody> body_ = std::make_shared<RelayBody>();

  // Receiving: one receive at a time.
  HttpRequest msg_;
  int32_t state_ = kStartState;

  // The HTTP side: one step at a time.
  std::optional<pillar::httpclient::Response> resp_;
  Answer answer_ = Answer::kHead;
  HttpResponse out_;
  std::string_view send_failure_;

  base::Mutex mu_;
  // Parts under way: the receiving, and the HTTP side once the header came.
  int parts_ ABSL_GUARDED_BY(mu_) = 1;
  std::optional<base::Error> failure_ ABSL_GUARDED_BY(mu_);
  bool http_running_ ABSL_GUARDED_BY(mu_) = false;
  bool ctx_ended_ ABSL_GUARDED_BY(mu_) = false;
  bool decided_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<base::Result<void>> outcome_ ABSL_GUARDED_BY(mu_);
  Outcome at_rest_ ABSL_GUARDED_BY(mu_);
  base::DoneRegistration ctx_done_ ABSL_GUARDED_BY(mu_);
};

ValuesMap MetaToValuesMap(const pillar::rpc::Metadata& md) {
  ValuesMap m;
  for (const auto& [key, values] : md) m[key].mutable_value()->Assign(values.begin(), values.end());
  return m;
}

pillar::rpc::Metadata ValuesMapToMeta(const ValuesMap& m) {
  pillar::rpc::Metadata md;
  for (const auto& [key, values] : m) md.Set(key, std::vector<std::string>(values.value().begin(), values.value().end()));
  return md;
}

InboundGrpcToOutboundHttp::InboundGrpcToOutboundHttp(HandleProcessingErrorFunc handle_processing_error,
                                                     HandleSendErrorFunc handle_send_error, HttpDo http_do)
    : handle_processing_error_(std::move(handle_processing_error)),
      handle_send_error_(std::move(handle_send_error)),
      http_do_(std::move(http_do)),
      workers_(pillar::rpc::WorkerPoolOptions{
          .min_idle = 1,
          .eager_threads = 4,
          .idle_timeout = std::chrono::seconds(10),
          .spawn_delay = std::chrono::milliseconds(10),
          .max_threads = kMaxAnswerThreads,
          .max_queued = 65536,
          .may_start_thread = {},
          .thread_name = "http-relay",
      }),
      post_([this](std::move_only_function<void()> task) { return workers_.Post(std::move(task)); }),
      requests_(base::Context::Background()) {
  auto v = NewStreamVisitor(HttpRequest::default_instance());
  if (!v) {
    std::fprintf(stderr, "HTTP request envelope: %s\n", v.error().Text().c_str());
    std::abort();
  }
  visitor_ = std::move(*v);
}

InboundGrpcToOutboundHttp::~InboundGrpcToOutboundHttp() = default;

void InboundGrpcToOutboundHttp::Start(pillar::rpc::ServerStream& stream, Outcome at_rest) const {
  std::make_shared<Exchange>(*this, stream, std::move(at_rest))->Start();
}

void InboundGrpcToOutboundHttp::Serve(pillar::rpc::ServerStream stream) const {
  auto held = std::make_shared<pillar::rpc::ServerStream>(std::move(stream));
  pillar::rpc::ServerStream& s = *held;
  // The stream is released once the exchange is at rest.
  Start(s, [held = std::move(held)](base::Result<void>) mutable { held.reset(); });
}

base::Result<void> InboundGrpcToOutboundHttp::Pipe(pillar::rpc::ServerStream& stream) const {
  struct Wait {
    base::Mutex mu;
    base::CondVar over;
    std::optional<base::Result<void>> outcome ABSL_GUARDED_BY(mu);
  };
  auto wait = std::make_shared<Wait>();
  Start(stream, [wait](base::Result<void> outcome) {
    base::MutexLock lock(&wait->mu);
    wait->outcome = std::move(outcome);
    wait->over.SignalAll();
  });
  base::MutexLock lock(&wait->mu);
  wait->over.Wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(wait->mu) { return wait->outcome.has_value(); });
  return *wait->outcome;
}

}  // namespace agent_server::tool::grpctool
