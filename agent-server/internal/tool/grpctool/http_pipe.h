#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "agent-server/internal/tool/grpctool/stream_visitor.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/tool/grpctool/grpctool.pb.h"
#include "pillar/httpclient/http.h"
#include "pillar/log/logger.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/server.h"

// HTTP carried inside gRPC streams.
namespace agent_server::tool::grpctool {

using ValuesMap = google::protobuf::Map<std::string, ::varnel::agent::prototool::Values>;

// Call metadata as a map of values and back, every list copied. Empty metadata gives an empty map, and an
// empty map empty metadata.
ValuesMap MetaToValuesMap(const pillar::rpc::Metadata& md);
pillar::rpc::Metadata ValuesMapToMeta(const ValuesMap& m);

// Reports an error that ended an exchange (the module API's handler logs it or captures it).
using HandleProcessingErrorFunc = std::function<void(const base::Context& ctx, const pillar::log::Logger& log,
                                                     std::string_view msg, const base::Error& err)>;
// Reports a failed send to the client and returns the error the exchange ends with.
using HandleSendErrorFunc =
    std::function<base::Error(const pillar::log::Logger& log, std::string_view msg, const base::Error& err)>;
// Makes the outgoing HTTP request for a request head, sending `body` as the request's body. The response's
// body is read and closed by the caller.
using HttpDo = std::function<base::Result<pillar::httpclient::Response>(
    const base::Context& ctx, const ::varnel::agent::grpctool::HttpRequest_Header& header,
    std::unique_ptr<pillar::httpclient::BodyReader> body)>;

// What the pipe needs of a server stream: its context, receiving and sending messages. The RPC runtime's
// server stream has all three.
class InboundGrpcToOutboundHttpStream {
 public:
  virtual ~InboundGrpcToOutboundHttpStream() = default;
  virtual const base::Context& Context() const = 0;
  virtual base::Result<void> Recv(google::protobuf::Message& msg) = 0;
  virtual base::Result<void> Send(const google::protobuf::Message& msg) = 0;
};

// Serves a stream of `HttpRequest` envelopes by making one outgoing HTTP request and streaming the answer
// back as `HttpResponse` envelopes: a header, the body in chunks of at most 32,768 bytes, a trailer. The
// request body flows to the HTTP client as the client sends it, without buffering.
//
// Thread-safe and immutable: one pipe serves any number of concurrent calls. Each `Pipe` runs two tasks
// (one receiving, one sending) and returns when both ended.
class InboundGrpcToOutboundHttp {
 public:
  // A failure to read the envelope's automaton is a schema defect: the program stops.
  InboundGrpcToOutboundHttp(HandleProcessingErrorFunc handle_processing_error, HandleSendErrorFunc handle_send_error,
                            HttpDo http_do);

  // Serves one call to its end; the handler returns the result as the call's result. The stream's context
  // must hold the request logger. A failure reads Unavailable "unavailable" unless it already is an RPC status
  // (a receive failure, or what the send-error handler returned); failures that are not the end of the
  // call's context go to the processing-error handler with "gRPC -> HTTP" first.
  base::Result<void> Pipe(InboundGrpcToOutboundHttpStream& stream) const;
  base::Result<void> Pipe(pillar::rpc::ServerStream& stream) const;

 private:
  const HandleProcessingErrorFunc handle_processing_error_;
  const HandleSendErrorFunc handle_send_error_;
  const HttpDo http_do_;
  std::unique_ptr<StreamVisitor> visitor_;
};

// Same as the constructor.
inline std::unique_ptr<InboundGrpcToOutboundHttp> NewInboundGrpcToOutboundHttp(
    HandleProcessingErrorFunc handle_processing_error, HandleSendErrorFunc handle_send_error, HttpDo http_do) {
  return std::make_unique<InboundGrpcToOutboundHttp>(std::move(handle_processing_error), std::move(handle_send_error),
                                                     std::move(http_do));
}

}  // namespace agent_server::tool::grpctool
