/*
 * Turns a connection string into a tracer, and wraps an HTTP transport so that a request runs
 * inside a client span. NewRoundTripper fills a config with defaults, lets the options overwrite
 * it and freezes it in the wrapper. For a request the wrapper starts a span, tags it, writes the
 * span's context into the headers, and for a sampled span also hooks the request's callbacks. Then
 * the delegate runs, the outcome is logged and the span finishes. The tagging and injection have
 * to come first, because the request is moved into the delegate.
 */
#include "agent-server/internal/tool/tracing/tracing.h"

#include <optional>
#include <utility>

#include "agent-server/internal/tool/logz/logz.h"
#include "pillar/tracing/connstr/connstr.h"

namespace agent_server::tool::tracing {

namespace httpclient = pillar::httpclient;
using pillar::tracing::LogField;
using pillar::tracing::Span;

base::Result<TracerAndCloser> ConstructTracer(std::string_view service_name, std::string_view connection_string) {
  if (connection_string.empty()) {
    return TracerAndCloser{.tracer = std::make_shared<pillar::tracing::NopTracer>(),
                           .closer = std::make_unique<pillar::tracing::NopCloser>()};
  }
  auto conn = pillar::tracing::connstr::Parse(connection_string);
  // Only the text of the parse error is kept, so a caller cannot match it with base::Is. The
  // driver's own errors two lines down are passed on unchanged and can be matched.
  if (!conn) return base::Fail(base::Error("unable to parse connection: " + conn.error().Text()));
  if (!service_name.empty()) conn->options["service_name"] = std::string(service_name);
  auto built = pillar::tracing::impl::New(conn->driver_name, conn->options);
  if (!built) return std::unexpected(std::move(built).error());
  // Replaces a null closer, so that on success callers can call Close without testing for null.
  if (built->closer == nullptr) built->closer = std::make_unique<pillar::tracing::NopCloser>();
  return std::move(*built);
}

RoundTripperOption WithRoundTripperTracer(std::shared_ptr<pillar::tracing::Tracer> tracer) {
  // The lambda is not mutable, so its capture is const and the assignment copies; the same option
  // can be applied to several configs.
  return [tracer = std::move(tracer)](RoundTripperConfig& c) { c.tracer = tracer; };
}

RoundTripperOption WithLogger(pillar::log::Logger log) {
  return [log = std::move(log)](RoundTripperConfig& c) { c.log = log; };
}

namespace {

// No error becomes an empty string, so the "error" field is present in a "done" record whether or
// not the step succeeded.
std::string ErrorText(const std::optional<base::Error>& err) { return err ? err->Text() : std::string(); }

// Adds the span's log records at the moments of the request's life, then calls what the request already
// had. The callbacks keep the span alive; a moment after the span finished (a body still being sent when
// the answer came) is not recorded.
std::shared_ptr<const httpclient::ClientTrace> NewClientTrace(std::shared_ptr<Span> span,
                                                              std::shared_ptr<const httpclient::ClientTrace> inner) {
  // Each callback holds its own copies of `span` and `inner`. The caller may have set no trace, or
  // a trace with only some callbacks filled in, so both `inner` and the single callback are tested
  // before the call.
  auto t = std::make_shared<httpclient::ClientTrace>();
  t->connect_start = [span, inner](std::string_view network, std::string_view addr) {
    span->LogFields(
        {{"event", std::string("connect started")}, {"network", std::string(network)}, {"addr", std::string(addr)}});
    if (inner && inner->connect_start) inner->connect_start(network, addr);
  };
  t->connect_done = [span, inner](std::string_view network, std::string_view addr,
                                  const std::optional<base::Error>& err) {
    span->LogFields({{"event", std::string("connect done")},
                     {"network", std::string(network)},
                     {"addr", std::string(addr)},
                     {"error", ErrorText(err)}});
    if (inner && inner->connect_done) inner->connect_done(network, addr, err);
  };
  t->tls_handshake_start = [span, inner] {
    span->LogFields({{"event", std::string("tls handshake started")}});
    if (inner && inner->tls_handshake_start) inner->tls_handshake_start();
  };
  t->tls_handshake_done = [span, inner](const std::optional<base::Error>& err) {
    span->LogFields({{"event", std::string("tls handshake done")}, {"error", ErrorText(err)}});
    if (inner && inner->tls_handshake_done) inner->tls_handshake_done(err);
  };
  t->wrote_headers = [span, inner] {
    span->LogFields({{"event", std::string("headers written")}});
    if (inner && inner->wrote_headers) inner->wrote_headers();
  };
  t->wrote_request = [span, inner](const std::optional<base::Error>& err) {
    span->LogFields({{"event", std::string("request written")}, {"error", ErrorText(err)}});
    if (inner && inner->wrote_request) inner->wrote_request(err);
  };
  t->got_first_response_byte = [span, inner] {
    span->LogFields({{"event", std::string("got first response byte")}});
    if (inner && inner->got_first_response_byte) inner->got_first_response_byte();
  };
  return t;
}

class TracingRoundTripper : public httpclient::RoundTripperInterface {
 public:
  TracingRoundTripper(std::shared_ptr<httpclient::RoundTripperInterface> delegate, RoundTripperConfig config)
      : delegate_(std::move(delegate)), config_(std::move(config)) {}

  base::Result<httpclient::Response> RoundTrip(const base::Context& ctx, httpclient::Request request) override {
    // The delegate gets `span_ctx`, not `ctx`, so that work below this transport sees the new span
    // and not its parent.
    auto [span, span_ctx] =
        pillar::tracing::StartSpanFromContext(ctx, *config_.tracer, config_.get_operation_name(request));
    span->SetTag("span.kind", std::string("client"));
    // The URL may carry credentials; spans are exported and shown to people, so it is masked like a log.
    span->SetTag("http.url", logz::MaskURL(request.url.String()));
    span->SetTag("http.method", request.method);
    // Writes into the request's headers, so it must run before the request is moved away. A
    // failure costs only the link to the server's trace: it is logged and the request still goes
    // out.
    auto injected = config_.tracer->Inject(
        span->Context(), pillar::tracing::Format::kHttpHeaders,
        [&request](std::string key, std::string value) { request.header.Set(key, std::move(value)); });
    if (!injected) {
      config_.log.Warn("tracing span injection failed",
                       {pillar::log::Field::Err(injected.error()), logz::CorrelationIdFromContext(ctx)});
    }
    // Only a sampled span's records leave the process. The moments of the request are asked of the HTTP
    // client only for one: reporting them puts libcurl in its verbose mode, which formats a message at every
    // step of every request and hands it, and every chunk of the answer, to a callback.
    if (span->Context().sampled) request.trace = NewClientTrace(span, std::move(request.trace));
    // `request` is moved from here on; nothing below may read it.
    base::Result<httpclient::Response> res = delegate_->RoundTrip(span_ctx, std::move(request));
    if (!res) {
      span->LogFields({{"event", std::string("roundtrip error")}, {"error", res.error().Text()}});
    } else {
      span->LogFields({{"event", std::string("roundtrip complete")}, {"status", int64_t{res->status_code}}});
    }
    // Comes after the last LogFields, since a finished span takes no more records. The body has
    // not been read yet, so the span's length does not include the time the caller spends on it.
    span->Finish();
    return res;
  }

 private:
  // Both members are fixed at construction and RoundTrip keeps its span in locals, so concurrent
  // calls change no state of this object.
  const std::shared_ptr<httpclient::RoundTripperInterface> delegate_;
  const RoundTripperConfig config_;
};

}  // namespace

std::shared_ptr<httpclient::RoundTripperInterface> NewRoundTripper(
    std::shared_ptr<httpclient::RoundTripperInterface> delegate, std::vector<RoundTripperOption> options) {
  RoundTripperConfig config{
      .get_operation_name =
          [](const httpclient::Request& r) { return r.method + " " + r.url.scheme + "://" + r.url.host; },
      .tracer = pillar::tracing::GlobalTracer(),
  };
  // Options run in the order given; of two that set the same field, the later one wins.
  for (const auto& apply : options) apply(config);
  return std::make_shared<TracingRoundTripper>(std::move(delegate), std::move(config));
}

}  // namespace agent_server::tool::tracing
