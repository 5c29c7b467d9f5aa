/*
 * Turns finished spans into Thrift batches and delivers them from a background thread, over HTTP
 * to a collector or over UDP to an agent. Report queues a span under the mutex; Run takes batches
 * off the queue and gives them to the Sender without holding the mutex, so a slow send does not
 * hold up callers. Both senders share WriteBatch and differ in protocol, framing and transport,
 * and the decoders read the same field numbers back. Close sets a flag, waits for Run to empty the
 * queue, cancels the context if that takes too long, and joins the thread.
 */
#include "pillar/tracing/impl/reporter.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <type_traits>
#include <variant>

#include "base/base64.h"
#include "base/scoped_fd.h"
#include "base/thread_name.h"
#include "pillar/log/std_logger.h"
#include "pillar/tracing/impl/thrift.h"

namespace pillar::tracing::impl {

namespace {

using thrift::Type;
using thrift::Writer;

// Field IDs of the backend's structures.
namespace tag {
// These numbers go on the wire and are shared by WriteTag and ReadTag. Changing one breaks peers
// that already use it, even though the two functions here would still agree.
constexpr int16_t kKey = 1, kType = 2, kString = 3, kDouble = 4, kBool = 5, kLong = 6;
// Values of the tag type.
constexpr int32_t kTypeString = 0, kTypeDouble = 1, kTypeBool = 2, kTypeLong = 3;
}  // namespace tag
namespace log_record {
constexpr int16_t kTimestamp = 1, kFields = 2;
}
namespace span_ref {
constexpr int16_t kRefType = 1, kTraceIdLow = 2, kTraceIdHigh = 3, kSpanId = 4;
constexpr int32_t kChildOf = 0;
}  // namespace span_ref
namespace span {
constexpr int16_t kTraceIdLow = 1, kTraceIdHigh = 2, kSpanId = 3, kParentSpanId = 4, kOperationName = 5,
                  kReferences = 6, kFlags = 7, kStartTime = 8, kDuration = 9, kTags = 10, kLogs = 11;
// A bit in the flags field, not its whole value: ReadBatch masks with it, so flags of 3 still mean
// sampled.
constexpr int32_t kFlagSampled = 1;
}  // namespace span
namespace process {
constexpr int16_t kServiceName = 1, kTags = 2;
}
namespace batch {
constexpr int16_t kProcess = 1, kSpans = 2;
}
constexpr std::string_view kEmitBatch = "emitBatch";
// The largest datagram the agent reads.
constexpr size_t kMaxPacket = 65'000;

// The cast truncates, so anything finer than a microsecond is lost when a span is encoded.
int64_t Micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point FromMicros(int64_t us) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(us));
}

// A tag is a struct with the key, a type number and one value field chosen by that type. A tag
// "retries" holding the integer 3 becomes key "retries", type 2 and the number 3 in field 6.
void WriteTag(Writer& w, std::string_view key, const TagValue& value) {
  w.BeginStruct();
  w.Field(tag::kKey, Type::kString);
  w.String(key);
  w.Field(tag::kType, Type::kI32);
  // The type field's header is already written, so each branch must first write the I32 that
  // completes it, and only then open its value field.
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.I32(tag::kTypeString);
          w.Field(tag::kString, Type::kString);
          w.String(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.I32(tag::kTypeDouble);
          w.Field(tag::kDouble, Type::kDouble);
          w.Double(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.I32(tag::kTypeBool);
          w.Field(tag::kBool, Type::kBool);
          w.Bool(v);
        } else {
          // Takes whatever alternative is not named above. A new kind of TagValue would land here
          // and be written as a 64-bit integer if it converts to one.
          w.I32(tag::kTypeLong);
          w.Field(tag::kLong, Type::kI64);
          w.I64(v);
        }
      },
      value);
  w.EndStruct();
}

// Accepts both shapes of tag list in use: log fields with key and value members, and span or
// process tags stored as pairs.
template <class Tags>
void WriteTags(Writer& w, int16_t id, const Tags& tags) {
  w.Field(id, Type::kList);
  // The element count precedes the elements, so the loop must write exactly this many structs.
  w.List(Type::kStruct, tags.size());
  for (const auto& t : tags) {
    if constexpr (std::is_same_v<std::decay_t<decltype(t)>, LogField>) {
      WriteTag(w, t.key, t.value);
    } else {
      WriteTag(w, t.first, t.second);
    }
  }
}

// Writes one span as a struct. The order of calls matters: each Field must be followed by a value
// of the type it announced, or the reader loses its place.
void WriteSpan(Writer& w, const FinishedSpan& s) {
  w.BeginStruct();
  w.Field(span::kTraceIdLow, Type::kI64);
  // Thrift has no unsigned integers, so IDs travel as signed values with the same bits. An ID with
  // all 64 bits set goes out as -1, and ReadBatch casts it back.
  w.I64(static_cast<int64_t>(s.context.trace_id_low));
  w.Field(span::kTraceIdHigh, Type::kI64);
  w.I64(static_cast<int64_t>(s.context.trace_id_high));
  w.Field(span::kSpanId, Type::kI64);
  w.I64(static_cast<int64_t>(s.context.span_id));
  w.Field(span::kParentSpanId, Type::kI64);
  w.I64(static_cast<int64_t>(s.parent_span_id));
  w.Field(span::kOperationName, Type::kString);
  w.String(s.operation_name);
  // A parent ID of 0 marks a root span, which gets no reference. Otherwise the parent is repeated
  // as a child-of reference under the span's own trace ID.
  if (s.parent_span_id != 0) {
    w.Field(span::kReferences, Type::kList);
    w.List(Type::kStruct, 1);
    w.BeginStruct();
    w.Field(span_ref::kRefType, Type::kI32);
    w.I32(span_ref::kChildOf);
    w.Field(span_ref::kTraceIdLow, Type::kI64);
    w.I64(static_cast<int64_t>(s.context.trace_id_low));
    w.Field(span_ref::kTraceIdHigh, Type::kI64);
    w.I64(static_cast<int64_t>(s.context.trace_id_high));
    w.Field(span_ref::kSpanId, Type::kI64);
    w.I64(static_cast<int64_t>(s.parent_span_id));
    w.EndStruct();
  }
  w.Field(span::kFlags, Type::kI32);
  w.I32(s.context.sampled ? span::kFlagSampled : 0);
  w.Field(span::kStartTime, Type::kI64);
  w.I64(Micros(s.start));
  w.Field(span::kDuration, Type::kI64);
  // Start and duration are truncated separately, so a decoded finish can fall a microsecond short.
  // A span from 10.6 to 12.5 µs is sent as start 10 and duration 1, which gives a finish of 11
  // rather than 12.
  w.I64(std::chrono::duration_cast<std::chrono::microseconds>(s.finish - s.start).count());
  if (!s.tags.empty()) WriteTags(w, span::kTags, s.tags);
  if (!s.logs.empty()) {
    w.Field(span::kLogs, Type::kList);
    w.List(Type::kStruct, s.logs.size());
    for (const FinishedSpan::Log& l : s.logs) {
      w.BeginStruct();
      w.Field(log_record::kTimestamp, Type::kI64);
      w.I64(Micros(l.time));
      WriteTags(w, log_record::kFields, l.fields);
      w.EndStruct();
    }
  }
  w.EndStruct();
}

void WriteBatch(Writer& w, const Process& p, std::span<const FinishedSpan> spans) {
  w.BeginStruct();
  w.Field(batch::kProcess, Type::kStruct);
  w.BeginStruct();
  w.Field(process::kServiceName, Type::kString);
  w.String(p.service_name);
  if (!p.tags.empty()) WriteTags(w, process::kTags, p.tags);
  w.EndStruct();
  w.Field(batch::kSpans, Type::kList);
  w.List(Type::kStruct, spans.size());
  for (const FinishedSpan& s : spans) WriteSpan(w, s);
  w.EndStruct();
}

// The type number decides which value field is read. An unknown type is an error instead of a
// guess, and through ReadBatch it fails the whole batch.
base::Result<std::pair<std::string, TagValue>> ReadTag(const thrift::Value& v) {
  std::pair<std::string, TagValue> out{v.Get(tag::kKey).s, std::string()};
  switch (v.Get(tag::kType).i) {
    case tag::kTypeString:
      out.second = v.Get(tag::kString).s;
      break;
    case tag::kTypeDouble:
      out.second = v.Get(tag::kDouble).d;
      break;
    case tag::kTypeBool:
      out.second = v.Get(tag::kBool).i != 0;
      break;
    case tag::kTypeLong:
      out.second = v.Get(tag::kLong).i;
      break;
    default:
      return base::Fail(fmt::format("tag {}: unsupported type {}", out.first, v.Get(tag::kType).i));
  }
  return out;
}

base::Result<Batch> ReadBatch(const thrift::Value& v) {
  Batch b;
  const thrift::Value& p = v.Get(batch::kProcess);
  b.process.service_name = p.Get(process::kServiceName).s;
  for (const thrift::Value& t : p.Get(process::kTags).list) {
    auto tag = ReadTag(t);
    if (!tag) return std::unexpected(std::move(tag).error());
    b.process.tags.push_back(std::move(*tag));
  }
  for (const thrift::Value& s : v.Get(batch::kSpans).list) {
    FinishedSpan f;
    // The wire format names the service once per batch, so each span gets a copy of the process's
    // name.
    f.service_name = b.process.service_name;
    f.operation_name = s.Get(span::kOperationName).s;
    f.context.trace_id_low = static_cast<uint64_t>(s.Get(span::kTraceIdLow).i);
    f.context.trace_id_high = static_cast<uint64_t>(s.Get(span::kTraceIdHigh).i);
    f.context.span_id = static_cast<uint64_t>(s.Get(span::kSpanId).i);
    f.context.sampled = (s.Get(span::kFlags).i & span::kFlagSampled) != 0;
    f.parent_span_id = static_cast<uint64_t>(s.Get(span::kParentSpanId).i);
    for (const thrift::Value& r : s.Get(span::kReferences).list) {
      if (r.Get(span_ref::kRefType).i == span_ref::kChildOf) {
        // A child-of reference overrides the plain parent field, and the last one wins: parent 0
        // with a reference to span 7 gives parent 7. The reference's trace ID is not compared.
        f.parent_span_id = static_cast<uint64_t>(r.Get(span_ref::kSpanId).i);
      }
    }
    f.start = FromMicros(s.Get(span::kStartTime).i);
    f.finish = f.start + std::chrono::microseconds(s.Get(span::kDuration).i);
    for (const thrift::Value& t : s.Get(span::kTags).list) {
      auto tag = ReadTag(t);
      if (!tag) return std::unexpected(std::move(tag).error());
      f.tags.push_back(std::move(*tag));
    }
    for (const thrift::Value& l : s.Get(span::kLogs).list) {
      FinishedSpan::Log log{.time = FromMicros(l.Get(log_record::kTimestamp).i), .fields = {}};
      for (const thrift::Value& t : l.Get(log_record::kFields).list) {
        auto tag = ReadTag(t);
        if (!tag) return std::unexpected(std::move(tag).error());
        log.fields.push_back({std::move(tag->first), std::move(tag->second)});
      }
      f.logs.push_back(std::move(log));
    }
    b.spans.push_back(std::move(f));
  }
  return b;
}

}  // namespace

std::string EncodeCollectorBatch(const Process& process, std::span<const FinishedSpan> spans) {
  Writer w(thrift::Protocol::kBinary);
  WriteBatch(w, process, spans);
  return w.Take();
}

// The agent takes a call rather than a bare struct, so the batch is wrapped in an argument struct
// as its field 1. DecodeAgentBatch unwraps the same field.
std::string EncodeAgentBatch(const Process& process, std::span<const FinishedSpan> spans) {
  Writer w(thrift::Protocol::kCompact);
  w.Message(kEmitBatch, thrift::kOneway, 0);
  w.BeginStruct();
  w.Field(1, Type::kStruct);
  WriteBatch(w, process, spans);
  w.EndStruct();
  return w.Take();
}

base::Result<Batch> DecodeCollectorBatch(std::string_view data) {
  auto v = thrift::ReadStruct(thrift::Protocol::kBinary, data);
  if (!v) return std::unexpected(std::move(v).error());
  return ReadBatch(*v);
}

base::Result<Batch> DecodeAgentBatch(std::string_view data) {
  auto m = thrift::ReadMessage(thrift::Protocol::kCompact, data);
  if (!m) return std::unexpected(std::move(m).error());
  // Only a oneway emitBatch call has the batch in argument 1, so anything else is refused before
  // the arguments are read.
  if (m->name != kEmitBatch || m->kind != thrift::kOneway) {
    return base::Fail(fmt::format("unexpected call {} of kind {}", m->name, m->kind));
  }
  return ReadBatch(m->args.Get(1));
}

namespace {

class HttpSender : public Sender {
 public:
  HttpSender(Process process, base::Url endpoint, std::shared_ptr<httpclient::RoundTripperInterface> transport,
             std::string authorization)
      : process_(std::move(process)),
        endpoint_(std::move(endpoint)),
        transport_(std::move(transport)),
        authorization_(std::move(authorization)) {}

  base::Result<size_t> Send(const base::Context& ctx, std::span<const FinishedSpan> spans) override {
    std::string body = EncodeCollectorBatch(process_, spans);
    httpclient::Request req;
    req.method = "POST";
    req.url = endpoint_;
    req.header.Set("Content-Type", "application/x-thrift");
    if (!authorization_.empty()) req.header.Set("Authorization", authorization_);
    // The length must be taken before the next line moves the body away.
    req.content_length = static_cast<int64_t>(body.size());
    req.body = httpclient::StringBody(std::move(body));
    auto res = transport_->RoundTrip(ctx, std::move(req));
    if (!res) return base::Fail(base::Wrap(std::move(res).error(), "posting spans to the collector"));
    // The answer says nothing worth reading; reading it lets the connection be reused.
    (void)httpclient::ReadAll(ctx, *res->body);
    // A completed round trip may still carry a refusal. Redirects count as failures too, as only
    // 200 to 299 is accepted.
    if (res->status_code < 200 || res->status_code > 299) {
      return base::Fail(fmt::format("the collector answered {} {}", res->status_code, res->status_text));
    }
    // The collector gets the batch in one request, so there is no partial drop to report.
    return 0;
  }

 private:
  const Process process_;
  const base::Url endpoint_;
  const std::shared_ptr<httpclient::RoundTripperInterface> transport_;
  const std::string authorization_;
};

class UdpSender : public Sender {
 public:
  UdpSender(Process process, std::string host_port) : process_(std::move(process)), host_port_(std::move(host_port)) {}

  base::Result<size_t> Send(const base::Context&, std::span<const FinishedSpan> spans) override {
    // The socket is opened on the first send and kept until a send fails. No lock guards it,
    // because senders are called from one task at a time.
    if (!fd_.IsValid()) {
      if (auto r = Connect(); !r) return std::unexpected(std::move(r).error());
    }
    // Matters only on success. After a failure the count is discarded and Run counts the whole
    // batch as dropped, even if some datagrams had gone out.
    size_t dropped = 0;
    if (auto r = SendFitting(spans, dropped); !r) {
      // Ask the resolver again next time: the agent may have moved.
      fd_.Reset();
      return std::unexpected(std::move(r).error());
    }
    return dropped;
  }

 private:
  // Sends `spans` in as few datagrams as fit, halving what does not.
  base::Result<void> SendFitting(std::span<const FinishedSpan> spans, size_t& dropped) {
    if (spans.empty()) return base::Ok();
    // The size is known only after encoding, so each attempt encodes its spans afresh, process
    // included. If 100 equal spans take 150,000 bytes, the halves of about 75,000 are still too
    // big, and four datagrams of 25 spans go out.
    std::string packet = EncodeAgentBatch(process_, spans);
    if (packet.size() > kMaxPacket) {
      if (spans.size() == 1) {
        ++dropped;
        return base::Ok();
      }
      // At least two spans are left here, so both halves are non-empty and the recursion ends at
      // single spans at the latest.
      const size_t half = spans.size() / 2;
      if (auto r = SendFitting(spans.first(half), dropped); !r) return r;
      return SendFitting(spans.subspan(half), dropped);
    }
    // A signal may interrupt the call before anything is sent, so EINTR is retried. On a connected
    // UDP socket an error here can also stem from an earlier datagram that nobody received.
    while (::send(fd_.Get(), packet.data(), packet.size(), MSG_NOSIGNAL) < 0) {
      if (errno != EINTR) return base::Fail(fmt::format("sending spans to the agent at {}: {}", host_port_,
                                                        std::strerror(errno)));
    }
    return base::Ok();
  }

  base::Result<void> Connect() {
    std::string_view host = host_port_, port;
    // Splitting at the last colon leaves the colons of a bracketed IPv6 host alone; the brackets
    // are then removed, as the resolver does not take them. "agent:4000" gives host "agent" and
    // port "4000".
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    // Zeroed hints leave the address family open, so IPv4 and IPv6 results are both tried. The
    // socket type keeps the resolver from listing each address once per type.
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // The resolver needs null-terminated strings, which views into host_port_ are not.
    const std::string h(host.empty() ? "localhost" : host), p(port);
    if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &found); rc != 0) {
      return base::Fail(fmt::format("resolving the agent address {}: {}", host_port_, ::gai_strerror(rc)));
    }
    std::string last_error = "no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      base::ScopedFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
      // Connecting a UDP socket sends nothing. It fixes the peer, so send needs no address, and
      // success does not prove that an agent is listening.
      if (fd.IsValid() && ::connect(fd.Get(), a->ai_addr, a->ai_addrlen) == 0) {
        fd_ = std::move(fd);
        break;
      }
      // Read before the end of the iteration, where closing the failed socket could overwrite
      // errno.
      last_error = std::strerror(errno);
    }
    ::freeaddrinfo(found);
    if (!fd_.IsValid()) return base::Fail(fmt::format("connecting to the agent at {}: {}", host_port_, last_error));
    return base::Ok();
  }

  const Process process_;
  const std::string host_port_;
  base::ScopedFd fd_;
};

}  // namespace

std::unique_ptr<Sender> NewHttpSender(Process process, base::Url endpoint,
                                      std::shared_ptr<httpclient::RoundTripperInterface> transport, std::string user,
                                      std::string password) {
  std::string authorization;
  // Either part alone is enough to send the header: user "u" without a password is encoded as
  // "u:".
  if (!user.empty() || !password.empty()) authorization = "Basic " + base::Base64Encode(user + ":" + password);
  return std::make_unique<HttpSender>(std::move(process), std::move(endpoint), std::move(transport),
                                      std::move(authorization));
}

// Nothing is resolved yet, so a bad agent address shows up as a failed first send and not here.
std::unique_ptr<Sender> NewUdpSender(Process process, std::string host_port) {
  return std::make_unique<UdpSender>(std::move(process), std::move(host_port));
}

RemoteReporter::RemoteReporter(std::unique_ptr<Sender> sender, ReporterOptions options)
    : sender_(std::move(sender)), options_(options), ctx_(base::WithCancel(base::Context::Background())) {}

base::Result<std::shared_ptr<RemoteReporter>> RemoteReporter::Start(std::unique_ptr<Sender> sender,
                                                                    ReporterOptions options) {
  auto r = std::make_shared<RemoteReporter>(std::move(sender), options);
  try {
    // The thread starts only after the object is fully built. It holds a raw pointer because a
    // shared one would keep the reporter alive and its destructor from running; the destructor
    // joins the thread before the members go away.
    r->task_ = std::jthread([raw = r.get()] {
      base::SetThreadName("span-reporter");
      raw->Run();
    });
  } catch (const std::system_error& e) {
    return base::Fail(fmt::format("starting the span reporter: {}", e.what()));
  }
  return r;
}

RemoteReporter::~RemoteReporter() { Close(); }

void RemoteReporter::Report(FinishedSpan span) {
  {
    base::MutexLock lock(&mu_);
    // Checked under the same lock with which Run decides to finish, so no span can enter the queue
    // after Run has found it empty for the last time.
    if (!closing_ && queue_.size() < options_.queue_size) {
      queue_.push_back(std::move(span));
      // Smaller amounts wake nobody and wait for the flush interval.
      if (queue_.size() >= options_.batch_size) cv_.SignalAll();
      return;
    }
  }
  dropped_.fetch_add(1);
}

void RemoteReporter::Close() {
  // True after an earlier Close has joined the thread, and when Start could not create it. The
  // destructor relies on both.
  if (!task_.joinable()) return;
  bool flushed;
  {
    base::MutexLock lock(&mu_);
    closing_ = true;
    cv_.SignalAll();
    // What is queued gets the close timeout; then the send in progress is abandoned.
    flushed = cv_.WaitUntil(lock, std::chrono::steady_clock::now() + options_.close_timeout, [this] {
      return done_;
    });
  }
  // Cancelling does not stop Run directly. It ends a send that heeds its context, and Run then
  // drops the remaining batches until the queue is empty, which lets the join return.
  if (!flushed) ctx_.second();
  task_.join();
}

// Takes mu_ itself, so the caller must not hold it. A null error counts the spans without logging;
// they are included in the next message.
void RemoteReporter::Drop(size_t n, const base::Error* err) {
  if (n == 0) return;
  dropped_.fetch_add(n);
  base::MutexLock lock(&mu_);
  unlogged_drops_ += n;
  if (err == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  // The first failure is logged at once. With a 60 s interval and failures of 100 spans at 0, 10
  // and 60 s, the messages come at 0 s with 100 spans and at 60 s with 200.
  if (last_error_log_ && now - *last_error_log_ < options_.error_log_interval) return;
  last_error_log_ = now;
  pillar::log::PrintStd(
      fmt::format("tracing: failed to send spans: {} ({} spans dropped)", err->Text(), unlogged_drops_));
  unlogged_drops_ = 0;
}

void RemoteReporter::Run() {
  while (true) {
    std::vector<FinishedSpan> batch;
    {
      base::MutexLock lock(&mu_);
      // Ends on a full batch, on closing, or when the flush interval runs out, so a partial batch
      // still goes out. With 250 spans queued and a batch size of 100, two batches leave at once
      // and the last 50 wait for more spans or the timeout.
      cv_.WaitUntil(lock, std::chrono::steady_clock::now() + options_.flush_interval, [this] {
        return closing_ || queue_.size() >= options_.batch_size;
      });
      const size_t n = std::min(queue_.size(), options_.batch_size);
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
      queue_.erase(queue_.begin(), queue_.begin() + n);
      // Closing alone does not end the loop; the queue has to be empty as well, so spans queued
      // before Close still get their turn.
      if (closing_ && batch.empty()) {
        done_ = true;
        cv_.SignalAll();
        return;
      }
    }
    if (batch.empty()) continue;
    // Set once Close has given up waiting. Looping on instead of returning counts the remaining
    // spans as dropped and still reaches the point where done_ is set.
    if (ctx_.first.Err()) {
      Drop(batch.size(), nullptr);
      continue;
    }
    // Derived from the reporter's context, so a send is ended by its own timeout or by Close,
    // whichever comes first.
    auto [send_ctx, cancel] = base::WithTimeout(ctx_.first, options_.send_timeout);
    base::Result<size_t> r = sender_->Send(send_ctx, batch);
    cancel();
    if (!r) {
      Drop(batch.size(), &r.error());
      continue;
    }
    // A sender must not return more than the batch size, or this unsigned subtraction wraps. With
    // 2 of 100 spans too large, 98 count as sent and 2 as dropped.
    sent_.fetch_add(batch.size() - *r);
    if (*r > 0) {
      base::Error too_large(fmt::format("{} spans too large to send", *r));
      Drop(*r, &too_large);
    }
  }
}

}  // namespace pillar::tracing::impl
