/*
 * Decides whether a call may go ahead by counting the allowed calls per token and minute in Redis.
 * `Allow` takes the token from the context, has `BuildKey` turn it and the current time into a
 * counter key, reads the counter and increments it only when it is below the limit. Refused calls
 * therefore leave the counter and its expiry as they are.
 */
#include "agent-server/internal/tool/redistool/token_limiter.h"

#include <openssl/sha.h>

#include <charconv>
#include <utility>

#include "agent-server/internal/tool/logz/logz.h"

namespace agent_server::tool::redistool {

// An empty `now` is replaced by the system clock, so `Allow` can call `now_` unchecked.
TokenLimiter::TokenLimiter(pillar::log::Logger log, pillar::redis::Client& client, std::string key_prefix,
                           uint64_t limit_per_minute, TokenGetter get_token, WallClock now)
    : log_(std::move(log)),
      redis_client_(client),
      key_prefix_(std::move(key_prefix)),
      limit_per_minute_(limit_per_minute),
      get_token_(std::move(get_token)),
      now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })) {}

std::string TokenLimiter::BuildKey(std::string_view token, std::chrono::system_clock::time_point t) const {
  // Half the token is enough to tell tokens apart without keeping a usable token in Redis.
  const std::string_view half = token.substr(0, token.size() / 2);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(half.data()), half.size(), digest);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // C++ remainders keep the sign, so 60 is added and reduced again to stay within 0 to 59 for
  // times before the epoch: -1 becomes 59.
  const auto minute = static_cast<uint16_t>(((secs / 60) % 60 + 60) % 60);
  std::string key = key_prefix_;
  key += ':';
  key.append(reinterpret_cast<const char*>(digest), sizeof digest);
  key += ':';
  key += static_cast<char>(minute & 0xff);
  key += static_cast<char>(minute >> 8);
  return key;
}

bool TokenLimiter::Allow(const base::Context& ctx) {
  const std::string key = BuildKey(get_token_(ctx), now_());
  auto reply = redis_client_.Do(ctx, {"GET", key});
  uint64_t count = 0;
  // A missing key gives a nil reply, not a string, so `count` stays 0 and the first call of a
  // minute passes.
  if (reply && reply->type == pillar::redis::Reply::Type::kString) {
    const std::string& s = reply->str;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), count);
    // The whole string must be a number: "12x" stops before its end, and "-1" is rejected because
    // `count` is unsigned.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
      // Turns the reply into a failure so the branch below logs it like a failed GET. The message
      // is built from `s` before the assignment replaces the reply `s` refers to.
      reply = base::Fail(base::Error("parse count \"" + s + "\": invalid syntax"));
    }
  }
  if (!reply) {
    log_.Error("redistool.TokenLimiter: Error retrieving minute bucket count", {logz::Field::Err(reply.error())});
    return false;
  }
  // With a limit of 2, counts 0 and 1 pass and 2 is refused. A limit of 0 refuses every call.
  if (count < limit_per_minute_) {
    // INCR creates a missing counter at 1. The expiry is needed because the key holds only the
    // minute of the hour: without it, the count would be met again an hour later.
    auto tx = redis_client_.Transaction(ctx, {{"INCR", key}, {"EXPIRE", key, "59"}});
    if (!tx) {
      log_.Error("redistool.TokenLimiter: Error wile incrementing token key count", {logz::Field::Err(tx.error())});
      return false;
    }
    return true;
  }
  log_.Debug("redistool.TokenLimiter: Rate limit exceeded",
             {logz::RedisKey(key), logz::U64Count(count), logz::TokenLimit(limit_per_minute_)});
  return false;
}

// Passes a null `now` on to the constructor, which supplies the default.
std::unique_ptr<TokenLimiter> NewTokenLimiter(pillar::log::Logger log, pillar::redis::Client& client,
                                              std::string key_prefix, uint64_t limit_per_minute,
                                              TokenGetter get_token, WallClock now) {
  return std::make_unique<TokenLimiter>(std::move(log), client, std::move(key_prefix), limit_per_minute,
                                        std::move(get_token), std::move(now));
}

}  // namespace agent_server::tool::redistool
