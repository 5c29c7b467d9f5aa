#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "pillar/httpclient/header.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace pillar::httpserver {

// The server and the client share one header type.
using Header = pillar::httpclient::Header;

// What `Server::Serve` returns once `Shutdown` or `Close` has been called: "http: Server closed".
extern const base::Error kErrServerClosed;

// A listening socket. Move-only; closes the socket (and removes a unix socket's file) when destroyed or
// closed. Thread-compatible; `Close` may be called while a server serves on it only after that server
// has been shut down.
class Listener {
 public:
  // Listens on `network` ("tcp", "tcp4", "tcp6" or "unix") at `address` ("host:port", ":port",
  // "[::1]:port", or a socket path for "unix"). Port 0 picks a free port; `Address()` tells which.
  static base::Result<Listener> Listen(std::string_view network, std::string_view address);

  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Fd() const { return fd_; }
  // "tcp" or "unix" (the family the socket has, as the network names it).
  const std::string& Network() const { return network_; }
  // The bound address: "127.0.0.1:8151", "[::]:8154", or the socket path.
  const std::string& Address() const { return address_; }
  void Close();

 private:
  int fd_ = -1;
  std::string network_;
  std::string address_;
  std::string unlink_path_;
};

// One request as the server read it. The body is read through `ReadBody`, which is only valid while the
// handler runs. Owned by the connection's task; handlers must not keep it after returning, unless they
// detached the exchange (`ResponseWriter::Detach`).
class Request {
 public:
  virtual ~Request() = default;

  std::string method;
  // The request target as sent: "/path?query" (or an absolute URL from a proxy client).
  std::string target;
  // "HTTP/1.1" or "HTTP/1.0".
  std::string proto;
  // Header fields with canonical names; "Host" is moved to `host`.
  Header header;
  std::string host;
  // The declared body length; -1 when unknown (chunked).
  int64_t content_length = -1;
  // The peer's address ("127.0.0.1:50432"), empty for unix sockets.
  std::string remote_addr;
  // Ends when the handler returns (a detached exchange: when it is completed), the server is closed, or the
  // client closes the connection after sending the whole request.
  base::Context context = base::Context::Background();

  // The path of `target`, without the query, not decoded.
  std::string_view RawPath() const;
  // The query of `target` without the "?", not decoded.
  std::string_view RawQuery() const;

  // Reads the next bytes of the body into `buf`: the number read, 0 at the end of the body. Blocks until
  // some bytes arrived, the body ended, or the read deadline passed (an error).
  virtual base::Result<size_t> ReadBody(std::span<char> buf) = 0;
  // `ReadBody` for an exchange taken off the handler's thread (`ResponseWriter::Detach`): never blocks;
  // `done` gets what `ReadBody` would return, on the connection's I/O thread or at once on the caller's when
  // the result is known at once. `buf` must stay valid until then. One read at a time.
  virtual void ReadBodyNoWait(std::span<char> buf, std::move_only_function<void(base::Result<size_t>)> done) = 0;
};

// What a handler answers with. Header fields set on `Header()` before the first `WriteHeader`/`Write` are
// sent; later changes are ignored. Up to 2 KiB of body is held back so that a short answer gets a
// Content-Length; `Flush` sends what is held and commits the head. Used by one task at a time, which may
// be another than the one reading the request's body: both directions stream at once.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual httpserver::Header& Header() = 0;
  // Records the status; only the first call counts, and one outside 100..999 is sent as 500. Nothing is
  // sent yet.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (and records status 200 when none was). Returns once the bytes are queued behind the
  // piece being sent (waiting while 256 KiB are queued), so the caller prepares its next bytes meanwhile.
  // Fails when the client went away or the write deadline passed, which a queued piece reports in the next
  // `Write`, `Flush` or the end of the answer; later writes fail too.
  virtual base::Result<void> Write(std::string_view data) = 0;
  // What `WriteNoWait` did with the bytes.
  enum class Queued {
    kNow,    // queued (or held) at once, as `Write` would
    kLater,  // waiting in the writer for the head to be sent or for room in the queue
  };
  // `Write` for a caller that must not block (a callback of another I/O layer). The bytes are queued at
  // once when there is room; otherwise they wait in the writer (one piece at most) and `queued` runs on
  // the connection's I/O thread once they are queued, or with the error once writing failed; it must not
  // block either. Fails as `Write` does.
  virtual base::Result<Queued> WriteNoWait(std::string_view data,
                                           std::move_only_function<void(base::Result<void>)> queued) = 0;
  // Sends the head and every held or queued byte now, and waits until they are written.
  virtual base::Result<void> Flush() = 0;
  // `Flush` without waiting: the head and the held bytes are queued, and `done` runs once they are (at once
  // when the head was already sent), on the connection's I/O thread or on the caller's; it must not block.
  virtual void FlushNoWait(std::move_only_function<void(base::Result<void>)> done) = 0;
  // Takes the exchange off the handler's thread, for an answer that waits on peers: the handler may return
  // at once, holding no thread while it waits, and `w` and `r` stay valid until the returned function is
  // called. That function completes the answer as the handler's return would, without blocking; call it
  // once, from any thread, when nothing uses `w` or `r` any more. Until then only what never blocks may be
  // used: `Header`, `WriteHeader`, `WriteNoWait`, `FlushNoWait`, `Abort`, `HeaderWritten` and the request's
  // `ReadBodyNoWait`.
  virtual std::move_only_function<void()> Detach() = 0;
  // Ends the exchange without completing the answer: the connection is closed as it stands, so the client
  // sees a truncated answer (or none).
  virtual void Abort() = 0;
  // Whether the status has been recorded (by `WriteHeader` or a first `Write`).
  virtual bool HeaderWritten() const = 0;
};

// Serves one request. Runs on a thread of the server's handler pool; may block (it holds that thread), or
// hand the exchange on without a thread (`ResponseWriter::Detach`).
using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// Writes `text` and a line feed as the whole answer with `status`, as plain text.
void Error(ResponseWriter& w, std::string_view text, int status);
// The answer for a path no route serves: 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

struct ServerOptions {
  // The whole request, body included; 0: none. Also bounds the wait for the next request on a kept-alive
  // connection when `idle_timeout` is 0.
  std::chrono::nanoseconds read_timeout{0};
  // From the end of the request head to the end of the answer; 0: none.
  std::chrono::nanoseconds write_timeout{0};
  // How long a kept-alive connection may wait for its next request; 0: `read_timeout`.
  std::chrono::nanoseconds idle_timeout{0};
  size_t max_header_bytes = 1 << 20;
  // Connections served at once; a connection beyond it is refused (a plain one gets a 503 answer) and
  // closed at once. 0: no limit.
  size_t max_connections = 0;
  // Handlers running at once, each holding a thread of the server's pool (threads are made on demand and
  // end when idle). At least 1.
  size_t max_handlers = 128;
  // Requests that may wait for a pool thread once `max_handlers` run; a request beyond them, or one no
  // thread can be made for, is answered 503 and its connection closed.
  size_t max_queued_requests = 1024;
  // Serves TLS with this OpenSSL context when set; the server takes a reference of its own.
  std::shared_ptr<SSL_CTX> tls;
};

// An HTTP/1.1 server. Connections are read and written asynchronously on the process's few shared I/O
// threads (see io_internal.h), so an idle or slow connection costs memory, not a thread; only a running handler
// holds a thread, one of the server's bounded pool. Running out of threads, memory or descriptors refuses
// the work that needed them and never ends the process.
//
// Thread-safe. `Serve` blocks until `Shutdown` or `Close` is called; `Shutdown` blocks until every
// connection has finished its current request (or its context ends); `Close` drops every connection at
// once and ends the contexts of requests in flight. The destructor closes and waits for every handler.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on `listener` until the server is shut down or closed (then `kErrServerClosed`),
  // or accepting fails (that error). `Shutdown` and `Close` shut the listening socket down, so that new
  // connections are refused at once; the descriptor itself stays the listener's to close.
  base::Result<void> Serve(Listener& listener);
  // Stops accepting (shutting the listeners down), closes idle connections and waits until the others have answered their current
  // request; fails with the context's error when `ctx` ends first (connections then stay open).
  base::Result<void> Shutdown(const base::Context& ctx);
  // Stops accepting (shutting the listeners down) and drops every connection now.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pillar::httpserver
