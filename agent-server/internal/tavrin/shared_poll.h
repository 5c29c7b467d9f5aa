#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>

#include "agent-server/internal/tavrin/pool_interface.h"
#include "agent-server/internal/tool/cache/cache.h"
#include "agent-server/internal/tool/mathz/mathz.h"
#include "base/clock.h"

namespace agent_server::tavrin {

// What a shared poll found: where the reference points, compared with the caller's commit, and when the
// read it came from stops being used, which is the time to poll again.
struct SharedPollInfo {
  PollInfo Info;
  base::SteadyTime FreshUntil{};
};

// Reference polls of many streams watching the same repository, sharing one advertisement read per poll
// period: a read's outcome serves every poll of that repository and reference for `period` after it (a
// failure for at most a second, long enough for the polls that waited for it), and polls that arrive while
// it is in flight wait for it. A stream that polls again after `NextPollDelay` sees a commit at most one
// period after it was pushed, as when it read on its own.
//
// A read whose caller's context ends is not shared: the next waiting poll reads for itself, so a stream
// that goes away never fails the others. Thread-safe. `clock` and `rand` must outlive the polls.
class SharedPolls {
 public:
  explicit SharedPolls(std::chrono::nanoseconds period, base::Clock& clock = base::Clock::Real(),
                       tool::mathz::Rand& rand = tool::mathz::Default());

  // Where `ref_name` points in `repo` on the storage server `info` names (see `PollerInterface::Poll`), read
  // with `poller` (made for `info`) unless a recent read of the same reference is at hand.
  base::Result<SharedPollInfo> Poll(const base::Context& ctx, const api::TavrinInfo& info, PollerInterface& poller,
                                    const ::tavrin::Repository& repo, std::string_view last_processed_commit_id,
                                    std::string_view ref_name);

  // The wait before the next poll of a stream served from a read that is used until `fresh_until`: a moment
  // past it, so that the first stream back reads again and the others share that read. The moment is
  // spread at random over up to `kMaxNextPollSpreadPercent` of the period (at most `kMaxNextPollSpread`):
  // thousands of streams that share a read do not all wake in one instant, which would make every one of
  // them wait for the new read on a thread of its own.
  std::chrono::nanoseconds NextPollDelay(base::SteadyTime fresh_until) const;

  static constexpr int64_t kMaxNextPollSpreadPercent = 2;
  static constexpr std::chrono::nanoseconds kMaxNextPollSpread = std::chrono::seconds(1);

  // Repositories and references with an entry, fresh or not yet evicted.
  size_t EntriesForTest() { return cache_.SizeForTest(); }

 private:
  // Storage address, storage token, the repository's serialized form and the reference name.
  using Key = std::tuple<std::string, std::string, std::string, std::string>;

  const std::chrono::nanoseconds period_;
  const std::chrono::nanoseconds error_ttl_;
  const std::chrono::nanoseconds spread_;
  tool::mathz::Rand& rand_;
  // The commit the reference pointed at, or why the read failed.
  tool::cache::Cache<Key, base::Result<std::string>> cache_;
};

}  // namespace agent_server::tavrin
