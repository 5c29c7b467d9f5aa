#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "agent-server/internal/tool/grpctool/paced_send.h"
#include "agent-server/internal/tool/grpctool/stream_visitor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "internal/tool/grpctool/grpctool.pb.h"
#include "pillar/httpclient/http.h"
#include "pillar/log/logger.h"
#include "pillar/rpc/metadata.h"
#include "pillar/rpc/server.h"
#include "pillar/rpc/worker_pool.h"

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
// Makes the outgoing HTTP request for a request head, sending `body` as the request's body, and returns once
// the answer's head arrived. The response's body is read and closed by the caller.
using HttpDo = std::function<base::Result<pillar::httpclient::Response>(
    const base::Context& ctx, const ::varnel::agent::grpctool::HttpRequest_Header& header,
    std::unique_ptr<pillar::httpclient::BodyReader> body)>;

// Serves a stream of `HttpRequest` envelopes by making one outgoing HTTP request and streaming the answer
// back as `HttpResponse` envelopes: a header, the body in chunks of at most 32,768 bytes, a trailer. The
// request body flows to the HTTP client as the client sends it, one data message at a time, and the answer
// is read one chunk ahead of what the client has taken, so a slow client holds neither body whole.
//
// No shared thread waits for the client: its messages are received as they come, and while its send queue
// is full the answer waits for room without a thread. The HTTP request runs on a task of its own until the
// answer's head arrives (the client may send the request body slowly meanwhile; the HTTP client takes it
// without a thread as it comes); after the head, each next chunk of the answer is read on one of a few
// shared workers, which only ever wait for the web application.
//
// Thread-safe: one pipe serves any number of concurrent calls. The destructor waits for the exchanges'
// tasks, so the calls must have ended by then (their contexts end when the server stops).
class InboundGrpcToOutboundHttp {
 public:
  // A failure to read the envelope's automaton is a schema defect: the program stops.
  InboundGrpcToOutboundHttp(HandleProcessingErrorFunc handle_processing_error, HandleSendErrorFunc handle_send_error,
                            HttpDo http_do);
  ~InboundGrpcToOutboundHttp();

  // Serves one call to its end in the waiting style, and finishes the stream with the outcome. The stream's
  // context must hold the request logger. A failure reads Unavailable "unavailable" unless it already is an
  // RPC status (a receive failure, or what the send-error handler returned); failures that are not the end
  // of the call's context go to the processing-error handler with "gRPC -> HTTP" first. The first failure of
  // either direction ends the call at once.
  void Serve(pillar::rpc::ServerStream stream) const;
  // The same for a blocking handler: returns the outcome once the exchange is over.
  base::Result<void> Pipe(pillar::rpc::ServerStream& stream) const;

 private:
  class Exchange;
  using Outcome = std::move_only_function<void(base::Result<void> result)>;
  // Starts an exchange on `stream`, which must outlive it: `at_rest` runs with the call's outcome once
  // nothing of the exchange touches the stream any more.
  void Start(pillar::rpc::ServerStream& stream, Outcome at_rest) const;

  const HandleProcessingErrorFunc handle_processing_error_;
  const HandleSendErrorFunc handle_send_error_;
  const HttpDo http_do_;
  std::unique_ptr<StreamVisitor> visitor_;
  // Reads the next chunks of answers. Destroyed after the tasks below, which post to it.
  mutable pillar::rpc::WorkerPool workers_;
  const PostFunc post_;
  // The HTTP requests until their heads arrive.
  mutable base::TaskGroup requests_;
};

// Same as the constructor.
inline std::unique_ptr<InboundGrpcToOutboundHttp> NewInboundGrpcToOutboundHttp(
    HandleProcessingErrorFunc handle_processing_error, HandleSendErrorFunc handle_send_error, HttpDo http_do) {
  return std::make_unique<InboundGrpcToOutboundHttp>(std::move(handle_processing_error), std::move(handle_send_error),
                                                     std::move(http_do));
}

}  // namespace agent_server::tool::grpctool
