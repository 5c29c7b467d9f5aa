#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/scoped_fd.h"
#include "pillar/rpc/server.h"

namespace agent_server::tool::grpctool {

// The address of a `DialListener`: network and text are both "pipe".
struct PipeAddr {
  std::string_view Network() const { return "pipe"; }
  std::string_view String() const { return "pipe"; }
};

// A listener that exists only inside the process: the internal gRPC server serves on it, and in-process
// clients reach that server through `DialContext`. Each connection is a pair of connected, non-blocking
// Unix stream sockets; a dialler and an acceptor meet without any queue between them.
//
// Thread-safe. `Accept` blocks until a dialler hands over a connection or the listener closes;
// `DialContext` until an acceptor takes one, the listener closes or its context ends.
class DialListener final : public pillar::rpc::ConnListener {
 public:
  DialListener();
  ~DialListener() override;
  DialListener(const DialListener&) = delete;
  DialListener& operator=(const DialListener&) = delete;

  // Fails with "listener closed, cannot accept" once the listener is closed, also while waiting.
  base::Result<base::ScopedFd> Accept() override;
  // The first call closes the listener; later calls do nothing. Connections already accepted stay open.
  void Close() override;
  PipeAddr Addr() const { return {}; }

  // A new connection to the acceptor; `address` is ignored. Fails with "listener closed, cannot dial" once
  // the listener is closed, also while waiting, or with the context's error when it ends first. A connection
  // that was not handed over is discarded.
  base::Result<base::ScopedFd> DialContext(const base::Context& ctx, std::string_view address);

 private:
  struct Offer;

  base::Mutex mu_;
  base::CondVar changed_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  // Diallers waiting for an acceptor, oldest first.
  std::deque<std::shared_ptr<Offer>> offers_ ABSL_GUARDED_BY(mu_);
};

// A new, open listener.
std::unique_ptr<DialListener> NewDialListener();

}  // namespace agent_server::tool::grpctool
