/*
 * Answers reference polls from a cache, so that one read can serve many callers. Poll locks the
 * entry for the storage server, token, repository and reference, reads through the caller's poller
 * if the entry is stale, and stores the commit or the error with its expiry. The comparison with
 * the caller's own commit comes after unlocking. NextPollDelay turns the returned expiry into a
 * wait.
 */
#include "agent-server/internal/tavrin/shared_poll.h"

#include <algorithm>
#include <utility>

namespace agent_server::tavrin {

namespace {

constexpr std::chrono::nanoseconds kMaxErrorTtl = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kNextPollSlack = std::chrono::milliseconds(1);

}  // namespace

// A period of 20 seconds gives a spread of 400 ms; from 50 seconds on the cap of one second holds.
SharedPolls::SharedPolls(std::chrono::nanoseconds period, base::Clock& clock, tool::mathz::Rand& rand)
    : period_(period),
      error_ttl_(std::min(period, kMaxErrorTtl)),
      spread_(std::min(period * kMaxNextPollSpreadPercent / 100, kMaxNextPollSpread)),
      rand_(rand),
      cache_(period, clock) {}

std::chrono::nanoseconds SharedPolls::NextPollDelay(base::SteadyTime fresh_until) const {
  // An expiry already past counts as zero, leaving just the slack and the random part.
  return std::max<std::chrono::nanoseconds>(fresh_until - cache_.clock().Now(), std::chrono::nanoseconds(0)) +
         kNextPollSlack + std::chrono::nanoseconds(rand_.Int63n(spread_.count()));
}

base::Result<SharedPollInfo> SharedPolls::Poll(const base::Context& ctx, const api::TavrinInfo& info,
                                               PollerInterface& poller, const ::tavrin::Repository& repo,
                                               std::string_view last_processed_commit_id, std::string_view ref_name) {
  cache_.EvictExpiredEntries();
  auto entry =
      cache_.GetOrCreateCacheEntry(Key{info.Address, info.Token, repo.SerializeAsString(), std::string(ref_name)});
  // The lock is held during a read, so later callers wait here until it is done or their own
  // context ends.
  if (!entry->Lock(ctx)) return base::Fail(ctx.Err().value_or(base::kCanceled));
  // Callers that waited find the entry fresh and skip the read.
  if (entry->IsNeedRefreshLocked()) {
    // Asked for with no last commit, so that the read's outcome fits every caller.
    base::Result<PollInfo> read = poller.Poll(ctx, repo, "", ref_name);
    if (!read && ctx.Done()) {
      // Says nothing about the repository: the next caller reads for itself.
      entry->Unlock();
      return base::Fail(std::move(read).error());
    }
    // Counted from the end of the read, so a slow read does not shorten its own use.
    entry->Expires =
        cache_.clock().Now() + std::chrono::duration_cast<base::SteadyTime::duration>(read ? period_ : error_ttl_);
    if (read) {
      entry->Item = std::move(read->CommitId);
    } else {
      entry->Item = base::Fail(std::move(read).error());
    }
  }
  // Copied, since the entry keeps its value for other callers.
  base::Result<std::string> commit = *entry->Item;
  const base::SteadyTime fresh_until = entry->Expires;
  entry->Unlock();
  if (!commit) return base::Fail(std::move(commit).error());
  return SharedPollInfo{
      .Info = PollInfo{.UpdateAvailable = *commit != last_processed_commit_id, .CommitId = std::move(*commit)},
      .FreshUntil = fresh_until,
  };
}

}  // namespace agent_server::tavrin
