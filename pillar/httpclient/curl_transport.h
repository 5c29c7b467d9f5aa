#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pillar/httpclient/http.h"

namespace pillar::httpclient {

struct CurlTransportOptions {
  // 0: no limit besides the request's context.
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(30)};
  // Trusted roots for HTTPS; empty: the system's.
  std::string ca_file;
  // Connect to this unix socket instead of the URL's host (the URL still gives the Host header and path).
  std::string unix_socket_path;
  // Sent when the request sets no User-Agent header; empty: none.
  std::string user_agent;
  // PEM certificates trusted for HTTPS besides the roots above.
  std::string extra_ca_pem;
  // PEM client certificate and key files, presented when the server asks for a certificate.
  std::string client_cert_file;
  std::string client_key_file;
  // The server's certificate and name are not verified.
  bool insecure_skip_verify = false;
  // Each request opens a connection of its own, closed once the answer is read.
  bool no_connection_reuse = false;
  // A request whose body is empty or held in memory is sent, and its answer received, by the thread that
  // waits for them: `RoundTrip` until the head, then each read of the body, with no hand-over to the event
  // thread and back. For callers that read answers with blocking reads: such an answer cannot be read
  // without blocking (`CanTryRead` is false), and what nobody reads waits in the kernel's buffers.
  // Connections of these transfers are kept by their drivers (at most 16 idle), apart from the event thread's.
  bool transfer_on_caller = false;
};

// The process's HTTP client transport over libcurl. Both bodies stream at once: the request body is read
// as it is sent and the response body is handed out as it arrives, each with back-pressure, so neither is
// held whole in memory and the answer's head comes back while the request body is still being sent.
// Redirects are not followed. Every transfer of the process is driven by one event thread through
// libcurl's multi interface, unless its caller drives it (`transfer_on_caller`). A request body that can be
// read without blocking (`BodyReader::CanTryRead`) is read by that thread as the connection takes it; any
// other body that is not held in memory is read by a task of its own while it is being sent. A transfer
// runs until its response body is closed or read to its end; the request's context ending aborts it at
// once. Methods and header names must be HTTP tokens; the caller's Content-Length and Transfer-Encoding
// headers are dropped, the body's framing is the transport's. DNS answers and TLS sessions are shared between
// the requests of one transport, connections between those the event thread drives. Thread-safe.
std::shared_ptr<RoundTripperInterface> NewCurlTransport(CurlTransportOptions options = {});

}  // namespace pillar::httpclient
