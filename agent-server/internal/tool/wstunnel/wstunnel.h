#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/scoped_fd.h"
#include "pillar/httpserver/server.h"
#include "pillar/rpc/server.h"

namespace agent_server::tool::wstunnel {

// The one subprotocol a tunnelled connection speaks.
inline constexpr std::string_view kTunnelSubprotocol = "ws-tunnel";

// What `Accept` returns once the wrapped listener was closed: "use of closed network connection", wrapped
// with the listener's address. Serving ended by `Shutdown` returns `pillar::httpserver::kErrServerClosed`.
extern const base::Error kErrListenerClosed;

enum class CompressionMode {
  kDisabled,
  // permessage-deflate, keeping the compression context between messages.
  kContextTakeover,
  kNoContextTakeover,
};

// The WebSocket upgrade's settings.
struct AcceptOptions {
  // Ignored: a tunnel always offers exactly `kTunnelSubprotocol`.
  std::vector<std::string> subprotocols;
  // Accept any Origin. Otherwise a request that sends an Origin must name the request's own host or match
  // one of `origin_patterns` (shell patterns over the origin's host, such as "*.example.com").
  bool insecure_skip_verify = false;
  std::vector<std::string> origin_patterns;
  CompressionMode compression_mode = CompressionMode::kDisabled;
  // Kept for callers that set it; this WebSocket library compresses every message once compression is on.
  int compression_threshold = 0;
};

// A listener whose connections arrive inside WebSocket: each upgraded request with the subprotocol
// "ws-tunnel" becomes a byte stream of binary messages, handed to whoever calls `Accept` as a connected,
// non-blocking socket (one end of a socket pair whose other end the listener relays to the WebSocket).
// A gRPC server serves these as it serves TCP connections.
//
// Thread-safe. `Accept` blocks until a connection is handed over or serving ends. The listener's own I/O
// threads carry every connection it handed over: destroying it ends them all.
class Listener : public pillar::rpc::ConnListener {
 public:
  // The next upgraded connection; the caller owns it. Once serving has ended, fails with the error that
  // ended it, now and on every later call.
  base::Result<base::ScopedFd> Accept() override = 0;
  // Closes the wrapped listener (only the first call does): serving ends with `kErrListenerClosed`, and
  // upgraded connections not yet handed over are closed with 1001 "Shutting down".
  void Close() override = 0;
  // `Close`, with the result of the wrapped listener's first close, the same on every call.
  virtual base::Result<void> CloseListener() = 0;
  // The wrapped listener's network ("tcp" or "unix") and address.
  virtual const std::string& Network() const = 0;
  virtual const std::string& Addr() const = 0;
  // Stops listening (serving ends with `pillar::httpserver::kErrServerClosed`), closes the connections waiting for
  // `Accept` with 1001 "Shutting down", and waits until upgrades in progress have ended or `ctx` ends (then
  // fails with its error). Connections already handed over are not waited for.
  virtual base::Result<void> Shutdown(const base::Context& ctx) = 0;
};

// The settings of a tunnel listener, applied by `Wrap`.
struct ListenerWrapper {
  AcceptOptions accept_options;
  // The largest message a connection reads, in bytes; 0 keeps the default of 32768. A longer message ends
  // the connection with 1009 "read limited at <limit + 1> bytes".
  int64_t read_limit = 0;
  // Bound the upgrade request; a client that has not completed the upgrade by then is dropped. The first
  // that is set of `read_header_timeout` and `read_timeout` applies, else `kDefaultHandshakeTimeout`.
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds read_header_timeout{0};
  // Bound the answer to a refused upgrade.
  std::chrono::nanoseconds write_timeout{0};
  // Not used: an upgraded connection is never idle in the HTTP sense.
  std::chrono::nanoseconds idle_timeout{0};
  // The largest request head; 0: 1 MiB.
  size_t max_header_bytes = 0;
  // Connections open at once, upgrading or upgraded; beyond, a new one is closed as soon as it is accepted.
  // 0: no cap.
  size_t max_connections = 0;

  static constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};

  // Serves the upgrade on `listener`, which the result owns from now on.
  base::Result<std::unique_ptr<Listener>> Wrap(pillar::httpserver::Listener listener) const;
};

}  // namespace agent_server::tool::wstunnel
