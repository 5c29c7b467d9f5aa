#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace testsupport {

// One request as the loopback server received it, body read whole.
struct HttpRequest {
  std::string method;
  // "/path?query" as sent.
  std::string target;
  // Names as sent, in the order they came.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Whether the body came chunked.
  bool chunked = false;
  // Over TLS: the subject of the certificate the client presented ("" for none).
  std::string client_cert_subject;

  // The first value of `name` (compared without regard to case), or "" when there is none.
  std::string Header(std::string_view name) const;
  // Every value of `name`.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return !HeaderValues(name).empty(); }
};

// How a handler answers. Owned by the connection task that runs the handler.
class HttpResponseWriter {
 public:
  virtual ~HttpResponseWriter() = default;
  // Only before the first `Write`.
  virtual void SetStatus(int status) = 0;
  virtual void SetHeader(std::string name, std::string value) = 0;
  // Sends the head (chunked) when it has not been sent, then `data` as one chunk, at once. With a
  // "Content-Length" header set, the answer is not chunked: the head and the first `data` go in one write, and
  // later bytes as they are. False when the client went away. A handler that never writes answers with its
  // status, headers and an empty body.
  virtual bool Write(std::string_view data) = 0;
};

using HttpHandler = std::function<void(const HttpRequest& request, HttpResponseWriter& writer)>;

// An HTTP/1.1 server on 127.0.0.1 and a free port (or a unix socket; optionally over TLS), for tests: records every request (before its handler
// runs) and answers through `handler` (default: 200 with an empty body). Keeps connections alive. One task
// per connection. Thread-safe. The destructor ends `Stopping()`, drops every connection and waits for
// every handler to return, so a handler that blocks must watch `Stopping()` or something the test ends.
class HttpServer {
 public:
  struct Options {
    // Listen on this unix socket instead of a loopback port.
    std::string unix_socket_path;
    // Serve HTTPS with this certificate and key (PEM) instead of plain HTTP.
    std::string tls_cert_pem;
    std::string tls_key_pem;
    // With TLS: ask clients for a certificate signed by this CA (PEM). A client without one is still served
    // (with an empty `client_cert_subject`); one with a certificate the CA did not sign fails the handshake.
    std::string client_ca_pem;
  };

  explicit HttpServer(HttpHandler handler = nullptr);
  HttpServer(HttpHandler handler, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>", "https://127.0.0.1:<port>" with TLS, or the socket path for a unix socket.
  std::string Url() const;
  // Ends when the server is being destroyed.
  const base::Context& Stopping() const;

  std::vector<HttpRequest> Requests() const;
  // Blocks until `n` requests have arrived (true) or `timeout` passed (false).
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
