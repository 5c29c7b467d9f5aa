#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent-server/internal/tool/redistool/expiring_hash.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "pillar/log/logger.h"

namespace agent_server::tool::redistool {

// The upkeep of a tracker's expiring hashes. A period that is not positive switches its work off.
struct TrackerLoopOptions {
  pillar::log::Logger log;
  // Refreshed and collected in this order; each must outlive the loop.
  std::vector<ExpiringHashInterface*> hashes;
  // How often every hash writes its records again.
  std::chrono::nanoseconds refresh_period{0};
  // How often every hash deletes its expired fields.
  std::chrono::nanoseconds gc_period{0};
  // Logged with the number of fields a collection deleted, when it deleted any.
  std::string gc_deleted_message;
};

namespace tracker_loop_internal {

// Until `ctx` ends: refreshes and collects the hashes when due, and in between calls `wait_one`, which
// waits until its context ends for one hand-over and handles it.
void Run(const base::Context& ctx, const TrackerLoopOptions& options,
         const std::function<void(const base::Context& wait_ctx)>& wait_one);

}  // namespace tracker_loop_internal

// The owner task of a tracker over expiring hashes: registrations and unregistrations are handed to the
// task that runs `Run`, which is the only one to write the hashes, and which also refreshes and collects them
// on their periods. Failures are logged, never returned.
//
// Thread-safe. `Register` and `Unregister` block until `Run` takes the record (true) or `ctx` ends (false).
// `Run` blocks until its context ends and calls the handlers with that context on its own task.
template <class Info>
class TrackerLoop {
 public:
  using Handler = std::function<void(const base::Context& ctx, const Info& info)>;

  TrackerLoop(TrackerLoopOptions options, Handler on_register, Handler on_unregister)
      : options_(std::move(options)), on_register_(std::move(on_register)), on_unregister_(std::move(on_unregister)) {}

  bool Register(const base::Context& ctx, std::shared_ptr<const Info> info) {
    return to_register_.Send(ctx, std::move(info)).has_value();
  }
  bool Unregister(const base::Context& ctx, std::shared_ptr<const Info> info) {
    return to_unregister_.Send(ctx, std::move(info)).has_value();
  }

  // Returns once `ctx` ends, without error.
  base::Result<void> Run(const base::Context& ctx) {
    tracker_loop_internal::Run(ctx, options_, [&](const base::Context& wait_ctx) {
      std::shared_ptr<const Info> to_register, to_unregister;
      auto fired = base::Select(wait_ctx, base::OnRecv(to_register_, [&](std::optional<std::shared_ptr<const Info>> v) {
                                  if (v) to_register = std::move(*v);
                                }),
                                base::OnRecv(to_unregister_, [&](std::optional<std::shared_ptr<const Info>> v) {
                                  if (v) to_unregister = std::move(*v);
                                }));
      // A failed wait is the end of `ctx` or a tick, both of which the caller sees.
      if (!fired) return;
      if (to_register) on_register_(ctx, *to_register);
      if (to_unregister) on_unregister_(ctx, *to_unregister);
    });
    return base::Ok();
  }

 private:
  const TrackerLoopOptions options_;
  const Handler on_register_;
  const Handler on_unregister_;
  base::Chan<std::shared_ptr<const Info>> to_register_;
  base::Chan<std::shared_ptr<const Info>> to_unregister_;
};

}  // namespace agent_server::tool::redistool
