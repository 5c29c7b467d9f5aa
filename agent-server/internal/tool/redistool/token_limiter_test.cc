/*
 * Runs the limiter against a real Redis server with a token and a clock that the tests set by
 * hand. `Limiter` builds the object under test around `token_` and `now_`, and a test sink
 * collects its log lines. The tests cover the key layout, the counting, and the rule that any
 * Redis failure refuses the call and leaves one log line.
 */
#include "agent-server/internal/tool/redistool/token_limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "pillar/log/sinks.h"
#include "tests/support/redis_server.h"

namespace agent_server::tool::redistool {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 2026-12-16 10:59:30 UTC: minute 59.
const std::chrono::system_clock::time_point kMinute59 = std::chrono::system_clock::from_time_t(1797418770);

// Returns the raw 32 bytes, not hex, since that is how the digest stands in the key.
std::string Sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string Base64(std::string_view data) {
  // Every 3 bytes, or part of 3, become 4 characters: a 51-byte key gives 68. `EVP_EncodeBlock`
  // also writes a closing zero, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()));
  return out;
}

class TokenLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testsupport::RedisServer::Start();
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    client_ = NewClient("", "");
  }

  // Tests that need a Redis user with fewer rights pass a name and password. `SetUp` passes empty
  // ones for the default connection.
  std::unique_ptr<pillar::redis::Client> NewClient(std::string user, std::string password) {
    pillar::redis::ClientOptions o;
    o.address = server_->Address();
    o.username = std::move(user);
    o.password = std::move(password);
    return std::make_unique<pillar::redis::Client>(o);
  }

  // The lambdas read `token_` and `now_` at each call, so a test can change either one after
  // building the limiter. A `client` given here must outlive it.
  std::unique_ptr<TokenLimiter> Limiter(uint64_t limit, pillar::redis::Client* client = nullptr) {
    return NewTokenLimiter(
        pillar::log::NewTestLogger(sink_), client != nullptr ? *client : *client_, "pfx:agent_limit", limit,
        [this](const base::Context&) { return token_; }, [this] { return now_; });
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<pillar::log::TestSink> sink_ = std::make_shared<pillar::log::TestSink>();
  // 16 characters, so the half that goes into the key is "abcdefgh".
  std::string token_ = "abcdefghTOKENONE";
  std::chrono::system_clock::time_point now_ = kMinute59;
  std::unique_ptr<testsupport::RedisServer> server_;
  std::unique_ptr<pillar::redis::Client> client_;
};

TEST_F(TokenLimiterTest, KeyIsPrefixDigestOfTheTokensFirstHalfAndTheMinute) {
  auto limiter = Limiter(10);
  // Minute 59 is 0x3b, followed by the zero high byte. The explicit length keeps that zero byte in
  // the string.
  const std::string want = "pfx:agent_limit:" + Sha256("abcdefgh") + ":" + std::string("\x3b\x00", 2);
  EXPECT_EQ(limiter->BuildKey(token_, now_), want);
  // An odd length: the first half rounds down.
  EXPECT_EQ(limiter->BuildKey("abcde", now_), "pfx:agent_limit:" + Sha256("ab") + ":" + std::string("\x3b\x00", 2));
  // An empty token still gives a well-formed key, with the digest of no bytes.
  EXPECT_EQ(limiter->BuildKey("", now_), "pfx:agent_limit:" + Sha256("") + ":" + std::string("\x3b\x00", 2));
}

TEST_F(TokenLimiterTest, TheThirdCallOfAMinuteIsRefusedWithLimitTwo) {
  auto limiter = Limiter(2);
  EXPECT_TRUE(limiter->Allow(ctx_));
  EXPECT_TRUE(limiter->Allow(ctx_));
  EXPECT_FALSE(limiter->Allow(ctx_));

  const std::string key = limiter->BuildKey(token_, now_);
  auto count = server_->Command({"GET", key});
  ASSERT_TRUE(count);
  // The refused third call was not counted.
  EXPECT_EQ(count->str, "2");
  auto ttl = server_->Command({"TTL", key});
  ASSERT_TRUE(ttl);
  // Allows for a slow run. The upper bound is the 59 s set with each increment.
  EXPECT_GT(ttl->integer, 50);
  EXPECT_LE(ttl->integer, 59);
  // Allowed calls log nothing, so the refusal's line is the only one. The key appears in Base64
  // because it holds raw bytes, and the doubled braces are `fmt` escapes for single ones.
  EXPECT_THAT(sink_->Lines(),
              ElementsAre(fmt::format(R"({{"level":"debug","msg":"redistool.TokenLimiter: Rate limit exceeded",)"
                                      R"("redis_key":"{}","count":2,"token_limit":2}})",
                                      Base64(key))));
}

TEST_F(TokenLimiterTest, TokensSharingTheirFirstHalfShareACounterAndMinutesDoNot) {
  auto limiter = Limiter(1);
  EXPECT_TRUE(limiter->Allow(ctx_));
  // Differs from the first token only in its second half, so the key is the same and the limit of
  // 1 is already used up.
  token_ = "abcdefghTOKENTWO";
  EXPECT_FALSE(limiter->Allow(ctx_));
  now_ += 1min;  // minute 0 of the next hour
  EXPECT_TRUE(limiter->Allow(ctx_));
  // The clock stays at the new minute, whose counter is used up for the first token, so passing
  // shows that another first half has its own counter.
  token_ = "zzzzzzzzTOKENONE";
  EXPECT_TRUE(limiter->Allow(ctx_));
}

TEST_F(TokenLimiterTest, LimitZeroRefusesEveryCall) {
  auto limiter = Limiter(0);
  EXPECT_FALSE(limiter->Allow(ctx_));
  EXPECT_EQ(sink_->Lines().size(), 1u);
  // An empty database shows that a refused call creates no counter.
  auto keys = server_->Command({"DBSIZE"});
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->integer, 0);
}

TEST_F(TokenLimiterTest, FailuresRefuseTheCallAndAreLogged) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want_line_start;
  };
  auto limiter = Limiter(5);
  // Matches the key `Allow` will use, because `token_` and `now_` stay unchanged throughout the
  // test.
  const std::string key = limiter->BuildKey(token_, now_);
  // The cases run in order on the same key. SET overwrites whatever is there, but HSET on a string
  // key would fail, so the last case deletes the key first.
  const Case cases[] = {
      {"count is no number", [&] { ASSERT_TRUE(server_->Command({"SET", key, "many"})); },
       R"({"level":"error","msg":"redistool.TokenLimiter: Error retrieving minute bucket count","error":"parse count \"many\": invalid syntax"})"},
      {"count is negative", [&] { ASSERT_TRUE(server_->Command({"SET", key, "-1"})); },
       R"({"level":"error","msg":"redistool.TokenLimiter: Error retrieving minute bucket count","error":"parse count)"},
      {"key is no string", [&] { ASSERT_TRUE(server_->Command({"DEL", key})); ASSERT_TRUE(server_->Command({"HSET", key, "f", "1"})); },
       R"({"level":"error","msg":"redistool.TokenLimiter: Error retrieving minute bucket count","error":"WRONGTYPE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The sink keeps the lines of earlier cases, so each case checks that exactly one was added.
    auto before = sink_->Lines().size();
    EXPECT_FALSE(limiter->Allow(ctx_));
    ASSERT_EQ(sink_->Lines().size(), before + 1);
    EXPECT_THAT(sink_->Lines().back(), ::testing::StartsWith(c.want_line_start));
  }
}

TEST_F(TokenLimiterTest, AFailedIncrementRefusesTheCall) {
  // A user that may read the counter but not increment it.
  ASSERT_TRUE(server_->Command({"ACL", "SETUSER", "reader", "on", ">pw", "~*", "+get", "+multi", "+exec"}));
  // GET is permitted, so the call gets past reading the count and fails only at the INCR and
  // EXPIRE transaction.
  auto reader = NewClient("reader", "pw");
  auto limiter = Limiter(5, reader.get());
  EXPECT_FALSE(limiter->Allow(ctx_));
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_THAT(sink_->Lines()[0],
              ::testing::StartsWith(R"({"level":"error","msg":"redistool.TokenLimiter: Error wile incrementing )"
                                    R"(token key count","error":"NOPERM)"));
}

TEST_F(TokenLimiterTest, RedisDownRefusesTheCall) {
  auto limiter = Limiter(5);
  // Stopped after the limiter was built, so `Allow` fails at its first command, the GET, and logs
  // the message for reading rather than for incrementing.
  server_->Stop();
  EXPECT_FALSE(limiter->Allow(ctx_));
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_THAT(sink_->Lines()[0], HasSubstr("Error retrieving minute bucket count"));
  EXPECT_THAT(sink_->Lines()[0], HasSubstr("connection refused"));
}

}  // namespace
}  // namespace agent_server::tool::redistool
