#include "agent-server/internal/tool/grpctool/http_pipe.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "agent-server/internal/tool/errz/errz.h"
#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "agent-server/internal/tool/prototool/prototool.h"
#include "base/chan.h"
#include "base/pipe.h"
#include "base/tasks.h"
#include "pillar/rpc/status.h"

namespace agent_server::tool::grpctool {
namespace {

using ::varnel::agent::grpctool::HttpRequest;
using ::varnel::agent::grpctool::HttpResponse;

constexpr size_t kChunkSize = 32768;

class ServerStreamAdapter : public InboundGrpcToOutboundHttpStream {
 public:
  explicit ServerStreamAdapter(pillar::rpc::ServerStream& s) : s_(s) {}
  const base::Context& Context() const override { return s_.Context(); }
  base::Result<void> Recv(google::protobuf::Message& msg) override { return s_.Recv(msg); }
  base::Result<void> Send(const google::protobuf::Message& msg) override { return s_.Send(msg); }

 private:
  pillar::rpc::ServerStream& s_;
};

}  // namespace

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
      http_do_(std::move(http_do)) {
  auto v = NewStreamVisitor(HttpRequest::default_instance());
  if (!v) {
    std::fprintf(stderr, "HTTP request envelope: %s\n", v.error().Text().c_str());
    std::abort();
  }
  visitor_ = std::move(*v);
}

base::Result<void> InboundGrpcToOutboundHttp::Pipe(pillar::rpc::ServerStream& stream) const {
  ServerStreamAdapter adapter(stream);
  return Pipe(adapter);
}

base::Result<void> InboundGrpcToOutboundHttp::Pipe(InboundGrpcToOutboundHttpStream& stream) const {
  const pillar::log::Logger log = LoggerFromContext(stream.Context());
  auto [reader_end, writer_end] = base::NewPipe();
  auto reader = std::make_shared<base::PipeReader>(std::move(reader_end));
  base::PipeWriter writer = std::move(writer_end);
  base::Chan<HttpRequest::Header> header_chan;
  base::TaskGroup group(stream.Context());
  const base::Context shared_ctx = group.Ctx();

  // gRPC to HTTP: receives the envelopes in their declared order.
  group.Go([&](const base::Context& ctx) -> base::Result<void> {
    auto visited = visitor_->Visit(
        [&stream](google::protobuf::Message& m) { return stream.Recv(m); },
        {
            WithCallback(1,
                         [&](HttpRequest::Header header) { return header_chan.Send(ctx, std::move(header)); }),
            WithCallback(2, [&](const HttpRequest::Data& data) { return writer.Write(ctx, data.data()); }),
            WithCallback(3, [](const HttpRequest::Trailer&) { return base::Ok(); }),
            WithEOFCallback([&] {
              writer.Close();
              return base::Ok();
            }),
        });
    // A body cut short must not read as complete.
    if (!visited) writer.CloseWithError(visited.error());
    return visited;
  });

  // HTTP to gRPC: makes the request and streams the answer back.
  group.Go([&](const base::Context& ctx) -> base::Result<void> {
    struct CloseReader {
      std::shared_ptr<base::PipeReader>& reader;
      ~CloseReader() { reader->Close(); }
    } close_reader{reader};
    auto header = header_chan.Recv(ctx);
    if (!header) return base::Fail(header.error());
    auto resp = http_do_(ctx, *header, pillar::httpclient::PipeBody(reader));
    if (!resp) return base::Fail(resp.error());

    std::optional<base::Error> err;
    {
      HttpResponse head;
      auto* r = head.mutable_header()->mutable_response();
      r->set_status_code(resp->status_code);
      r->set_status(fmt::format("{} {}", resp->status_code, resp->status_text));
      *r->mutable_header() = prototool::HttpHeaderToValuesMap(resp->header);
      if (auto sent = stream.Send(head); !sent) err = handle_send_error_(log, "Failed to send HTTP header", sent.error());
    }
    if (!err) {
      std::array<char, kChunkSize> buf;
      HttpResponse data;
      while (true) {
        auto n = resp->body->Read(ctx, buf);
        if (!n) {
          err = base::Wrap(n.error(), "read response body");
          break;
        }
        if (*n == 0) break;
        data.mutable_data()->set_data(buf.data(), *n);
        if (auto sent = stream.Send(data); !sent) {
          err = handle_send_error_(log, "Failed to send HTTP data", sent.error());
          break;
        }
      }
    }
    resp->body->Close();
    if (err) return base::Fail(*err);
    HttpResponse trailer;
    trailer.mutable_trailer();
    if (auto sent = stream.Send(trailer); !sent) {
      return base::Fail(handle_send_error_(log, "Failed to send HTTP trailer", sent.error()));
    }
    return base::Ok();
  });

  auto result = group.Wait();
  if (result) return result;
  const base::Error& failure = result.error();
  if (errz::ContextDone(failure)) {
    return base::Fail(pillar::rpc::NewStatusError(base::StatusCode::kUnavailable, "unavailable"));
  }
  if (IsStatusError(failure)) return result;
  handle_processing_error_(shared_ctx, log, "gRPC -> HTTP", failure);
  return base::Fail(pillar::rpc::NewStatusError(base::StatusCode::kUnavailable, "unavailable"));
}

}  // namespace agent_server::tool::grpctool
