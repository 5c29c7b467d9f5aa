#include "agent-server/internal/tool/redistool/tracker_loop.h"

#include <algorithm>

#include "agent-server/internal/tool/logz/logz.h"

namespace agent_server::tool::redistool::tracker_loop_internal {
namespace {

using pillar::log::Field;
using Clock = std::chrono::steady_clock;

// Every hash is refreshed even when one fails; the first failure is logged.
void Refresh(const base::Context& ctx, const TrackerLoopOptions& options) {
  std::optional<base::Error> first;
  for (ExpiringHashInterface* hash : options.hashes) {
    if (auto r = hash->Refresh(ctx); !r && !first) first = r.error();
  }
  if (first) options.log.Error("Failed to refresh data in Redis", {Field::Err(*first)});
}

void CollectGarbage(const base::Context& ctx, const TrackerLoopOptions& options) {
  int64_t removed = 0;
  std::optional<base::Error> first;
  for (ExpiringHashInterface* hash : options.hashes) {
    DeletedCount c = hash->GC(ctx);
    removed += c.deleted;
    if (c.error && !first) first = std::move(c.error);
  }
  if (first) options.log.Error("Failed to GC data in Redis", {Field::Err(*first)});
  if (removed > 0) options.log.Info(options.gc_deleted_message, {logz::RemovedHashKeys(removed)});
}

// The next time of a periodic task, or never for a period that is not positive: a zero period would
// otherwise make the loop spin on that task and never take a hand-over.
std::optional<Clock::time_point> Next(std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds(0)) return std::nullopt;
  return Clock::now() + period;
}

}  // namespace

void Run(const base::Context& ctx, const TrackerLoopOptions& options,
         const std::function<void(const base::Context& wait_ctx)>& wait_one) {
  std::optional<Clock::time_point> next_refresh = Next(options.refresh_period);
  std::optional<Clock::time_point> next_gc = Next(options.gc_period);
  while (!ctx.Done()) {
    const Clock::time_point now = Clock::now();
    if (next_refresh && *next_refresh <= now) {
      Refresh(ctx, options);
      next_refresh = Next(options.refresh_period);
      continue;
    }
    if (next_gc && *next_gc <= now) {
      CollectGarbage(ctx, options);
      next_gc = Next(options.gc_period);
      continue;
    }
    std::optional<Clock::time_point> deadline = next_refresh;
    if (next_gc) deadline = deadline ? std::min(*deadline, *next_gc) : *next_gc;
    auto [wait_ctx, cancel] = deadline ? base::WithDeadline(ctx, *deadline) : base::WithCancel(ctx);
    wait_one(wait_ctx);
    cancel();
  }
}

}  // namespace agent_server::tool::redistool::tracker_loop_internal
