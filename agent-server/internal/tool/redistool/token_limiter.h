#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent-server/internal/tool/grpctool/interceptors.h"
#include "base/context.h"
#include "pillar/log/logger.h"
#include "pillar/redis/client.h"

namespace agent_server::tool::redistool {

// The token a call presents, from its context.
using TokenGetter = std::function<std::string(const base::Context& ctx)>;
// The wall clock the minute buckets follow.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Limits how many calls one agent token may open per minute of the clock, with a counter per token and
// minute in Redis that every server instance shares. Approximate under concurrency: the read of the count
// and the increment are separate round trips.
//
// Thread-safe (immutable settings). `Allow` blocks on Redis until done or `ctx` ends; it never fails: a Redis
// failure is logged and refuses the call. `client` must outlive the limiter.
class TokenLimiter final : public grpctool::ServerLimiter {
 public:
  TokenLimiter(pillar::log::Logger log, pillar::redis::Client& client, std::string key_prefix,
               uint64_t limit_per_minute, TokenGetter get_token, WallClock now);

  bool Allow(const base::Context& ctx) override;

  // The Redis key of `token` in the minute of `t`: the prefix, ":", the SHA-256 digest of the token's first
  // half, ":", and the minute of the hour in UTC as 2 little-endian bytes.
  std::string BuildKey(std::string_view token, std::chrono::system_clock::time_point t) const;

 private:
  pillar::log::Logger log_;
  pillar::redis::Client& redis_client_;
  std::string key_prefix_;
  uint64_t limit_per_minute_;
  TokenGetter get_token_;
  WallClock now_;
};

// `now` defaults to the system clock.
std::unique_ptr<TokenLimiter> NewTokenLimiter(pillar::log::Logger log, pillar::redis::Client& client,
                                              std::string key_prefix, uint64_t limit_per_minute,
                                              TokenGetter get_token, WallClock now = nullptr);

}  // namespace agent_server::tool::redistool
