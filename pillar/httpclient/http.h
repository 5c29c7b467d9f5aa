#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/pipe.h"
#include "base/url.h"
#include "pillar/httpclient/header.h"

namespace pillar::httpclient {

// A body read piece by piece, as it is produced or as it arrives. Owned by one reader at a time:
// thread-compatible, except that `Close` may be called from another thread to wake a blocked `Read`.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads the next bytes into `buf`: the number read, 0 only at the end of the body (or for an empty
  // `buf`). Blocks until some bytes are there, the body ends, or `ctx` ends (then the context's error).
  virtual base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) = 0;
  // Releases the body; later reads fail. Safe to call more than once.
  virtual void Close() = 0;

  // Whether `TryRead` works for this body: a transport then sends it from its event loop instead of a task
  // of its own. False unless the body says otherwise.
  virtual bool CanTryRead() const { return false; }
  // Reads without blocking: the number of bytes read (0 only at the end of the body, or for an empty `buf`),
  // or no count when none are ready; then `ready` is called once, on the thread that makes the body readable
  // (bytes, its end, a failure, `Close`). A later `TryRead` replaces a `ready` not called yet. `ready` must
  // not block. Fails for a body that cannot do this.
  virtual base::Result<std::optional<size_t>> TryRead(std::span<char> buf, std::function<void()> ready);
};

// A body that hands out `data`.
std::unique_ptr<BodyReader> StringBody(std::string data);
// A body read from `reader`: the pipe's end of stream reads as the end of the body, and a writer's error as
// a failure. It can be read without blocking. Releasing the body closes the pipe's reading end.
std::unique_ptr<BodyReader> PipeBody(std::shared_ptr<base::PipeReader> reader);
// Reads `body` to its end.
base::Result<std::string> ReadAll(const base::Context& ctx, BodyReader& body);

// Callbacks at moments of one request's life, for tracing. Each is optional and runs on the thread that
// performs the transfer; they must not block. An error argument is empty on success.
struct ClientTrace {
  // A connection is being opened to `addr` ("127.0.0.1:8080") over `network` ("tcp", "unix").
  std::function<void(std::string_view network, std::string_view addr)> connect_start;
  std::function<void(std::string_view network, std::string_view addr, const std::optional<base::Error>& err)>
      connect_done;
  std::function<void()> tls_handshake_start;
  std::function<void(const std::optional<base::Error>& err)> tls_handshake_done;
  std::function<void()> wrote_headers;
  std::function<void(const std::optional<base::Error>& err)> wrote_request;
  std::function<void()> got_first_response_byte;
};

// One HTTP request. Move-only because of the body.
struct Request {
  std::string method = "GET";
  base::Url url;
  Header header;
  // Null for no body.
  std::unique_ptr<BodyReader> body;
  // The body's length, -1 when unknown (then it is sent chunked).
  int64_t content_length = 0;
  // Null for no tracing callbacks.
  std::shared_ptr<const ClientTrace> trace;
};

// The answer to a request, available once its head has arrived. Move-only because of the body.
struct Response {
  int status_code = 0;
  // The reason phrase ("OK"); the standard one when the server sent none.
  std::string status_text;
  Header header;
  // Never null; reading it past the head is what receives the rest of the answer. Destroying it ends the
  // transfer.
  std::unique_ptr<BodyReader> body;
  // From the Content-Length header, -1 when unknown.
  int64_t content_length = -1;
};

// The standard reason phrase of `code` ("Not Found"), or "" for a code without one.
std::string_view StatusText(int code);

// Sends one request and returns the answer's head; the body streams afterwards. Wrappers (correlation,
// tracing) implement it around another round tripper. Implementations are thread-safe. `RoundTrip`
// blocks until the answer's head arrives, the transfer fails, or `ctx` ends (then the context's error);
// the same `ctx` bounds reading the answer's body.
class RoundTripperInterface {
 public:
  virtual ~RoundTripperInterface() = default;
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, Request request) = 0;
};

}  // namespace pillar::httpclient
