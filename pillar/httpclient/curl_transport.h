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
};

// The process's HTTP client transport over libcurl. Both bodies stream: the request body is read as it is
// sent and the response body is handed out as it arrives, with back-pressure, so neither is held whole in
// memory. Redirects are not followed. Each request runs on a transfer task of its own until its response
// body is closed or read to its end; the request's context ending aborts the transfer at once.
// Connections, DNS answers and TLS sessions are shared between requests. Thread-safe.
std::shared_ptr<RoundTripperInterface> NewCurlTransport(CurlTransportOptions options = {});

}  // namespace pillar::httpclient
