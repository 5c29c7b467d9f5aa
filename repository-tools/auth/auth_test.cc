/*
 * Checks the signed "authorization" value, the HMAC under it, the refusal counter and the two
 * status errors. Expected signatures come from outside tools, so a mistake in the signing code
 * cannot repeat itself in the expectation. Time enters through the clock handed to
 * `RpcCredentialsV2`; one test leaves the real clock in and checks the shape of the value alone.
 * The counter sits in the process-wide registry, which outlives a single test.
 */
#include "repository-tools/auth/auth.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "pillar/metrics/metrics.h"

namespace repository_tools::auth {
namespace {

using namespace std::chrono_literals;

// The system clock counts from the Unix epoch, so At(1700000000s, 999ms) lies 1 ms before second
// 1700000001.
std::chrono::system_clock::time_point At(std::chrono::seconds since_epoch, std::chrono::milliseconds extra = 0ms) {
  return std::chrono::system_clock::time_point(since_epoch + extra);
}

// Signs with a clock stopped at `t`. A failed check is recorded and an empty string returned,
// which then fails the caller's comparison too; ASSERT macros do not compile in a function that
// returns a value.
std::string AuthorizationAt(const std::string& token, std::chrono::system_clock::time_point t) {
  RpcCredentialsV2 creds(token, [t] { return t; });
  auto md = creds.GetRequestMetadata(base::Context::Background(), "/tavrin.HookService/PreReceiveHook");
  EXPECT_TRUE(md.has_value());
  if (!md) return {};
  EXPECT_EQ(md->size(), 1u);
  const auto& values = md->Get("authorization");
  EXPECT_EQ(values.size(), 1u);
  return values.empty() ? std::string() : values.front();
}

// The time is cut to whole seconds before signing, so 999 ms changes neither signature nor suffix,
// while one second more changes both.
TEST(RpcCredentialsV2Test, SignsTheUnixSecondsWithTheToken) {
  // Signatures made with `openssl dgst -sha256 -hmac`.
  struct Case {
    const char* name;
    std::string token;
    std::chrono::system_clock::time_point at;
    std::string want;
  } cases[] = {
      {"whole second", "abc123", At(1700000000s),
       "Bearer v2.1fb0ccda472d8bfebb1d00ba4f9c85dc285983a60f4c337359a690ea51197527.1700000000"},
      {"fraction truncated", "abc123", At(1700000000s, 999ms),
       "Bearer v2.1fb0ccda472d8bfebb1d00ba4f9c85dc285983a60f4c337359a690ea51197527.1700000000"},
      {"next second", "abc123", At(1700000001s),
       "Bearer v2.fe1bdca9216e5a37b8d9a1235ce0a02e92501138ebbe610881be090fd23f038e.1700000001"},
      {"empty token", "", At(1700000000s),
       "Bearer v2.8044dfdcc9e2abf2b086ada09c4115168c5dda8e4f8c6cb82253f9f39aedd4fb.1700000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AuthorizationAt(c.token, c.at), c.want);
  }
}

TEST(RpcCredentialsV2Test, SameSecondSameValueLaterSecondNewValue) {
  auto now = At(1765000000s);
  // Holds `now` by reference, so the additions below move the clock: 1765000000.0, .4, then
  // 1765000001.4, signed as 1765000000 twice and 1765000001 once.
  RpcCredentialsV2 creds("secret", [&now] { return now; });
  auto first = creds.GetRequestMetadata(base::Context::Background(), "/m");
  now += 400ms;
  auto second = creds.GetRequestMetadata(base::Context::Background(), "/m");
  now += 1s;
  auto third = creds.GetRequestMetadata(base::Context::Background(), "/m");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->Get("authorization"), second->Get("authorization"));
  EXPECT_NE(second->Get("authorization"), third->Get("authorization"));
}

TEST(RpcCredentialsV2Test, ValueHasFourPartsWithTheRealClock) {
  auto creds = RPCCredentialsV2("a token with spaces");
  EXPECT_FALSE(creds->RequireTransportSecurity());
  auto md = creds->GetRequestMetadata(base::Context::Background(), "/m");
  ASSERT_TRUE(md);
  const std::string value = md->Get("authorization").at(0);
  // 64 hex digits are the 32 signature bytes; ten decimal digits fit Unix times from 1000000000 to
  // 9999999999.
  EXPECT_TRUE(std::regex_match(value, std::regex("Bearer v2\\.[0-9a-f]{64}\\.[0-9]{10}"))) << value;
  EXPECT_EQ(value.find("a token"), std::string::npos);
}

TEST(AuthenticationErrorsTest, CounterIsRegisteredInTheProcessRegistry) {
  (void)RPCCredentialsV2("x");
  // The name is reserved: nobody else may register it.
  auto other = std::make_shared<pillar::metrics::CounterVec>("tavrin_authentication_errors_total", "other");
  EXPECT_FALSE(pillar::metrics::DefaultRegistry().Register(other).has_value());

  // The checks below expect one label set with the value 1, so an increment made by another test
  // in this process would break them.
  AuthenticationErrorsTotal().Add({{"version", "v2"}, {"error", "denied"}}).Increment();
  bool found = false;
  for (const auto& family : pillar::metrics::DefaultRegistry().Collect()) {
    if (family.name != "tavrin_authentication_errors_total") continue;
    found = true;
    EXPECT_EQ(family.help, "Counts of of Tavrin request authentication errors");
    ASSERT_EQ(family.metric.size(), 1u);
    EXPECT_EQ(family.metric[0].counter.value, 1);
  }
  EXPECT_TRUE(found);
}

// The rows straddle the 64-byte block: a key of up to 64 bytes is used as it is, one of 65 is
// first replaced by its 32-byte SHA-256 digest.
TEST(HmacSignTest, KeysOfEveryLengthAroundTheBlockSize) {
  // The first and last are RFC 4231's test cases 1 and 6; the others were made with Python's hmac module.
  struct Case {
    const char* name;
    std::string key;
    std::string message;
    std::string want_hex;
  } cases[] = {
      {"short key", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"empty key", "", "1700000000", "8044dfdcc9e2abf2b086ada09c4115168c5dda8e4f8c6cb82253f9f39aedd4fb"},
      {"key of one block", std::string(64, 'k'), "1700000000",
       "ddd9369b157caab4d8f51b0568e9912e26dddb8d01e0491a790705893ba0daeb"},
      {"key one byte over a block", std::string(65, 'k'), "1700000000",
       "58df90c15c83dedace0edb233247fbe0d33d6c8d0a74258f315f1bf037a99d1b"},
      {"key hashed first", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    std::string got = HmacSign(c.key, c.message);
    std::string hex;
    // Read as unsigned, since a byte from 0x80 up would be negative where char is signed and not
    // print as two hex digits.
    for (unsigned char b : got) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, c.want_hex) << c.name;
  }
}

TEST(AuthErrorsTest, CheckingSideErrorsCarryTheirStatus) {
  EXPECT_EQ(ErrUnauthenticated().Code(), base::StatusCode::kUnauthenticated);
  EXPECT_EQ(ErrPermissionDenied().Code(), base::StatusCode::kPermissionDenied);
  // `Text` is the whole status line, with the code's name in front of the message given to
  // `NewStatusError`.
  EXPECT_EQ(ErrUnauthenticated().Text(), "rpc error: code = Unauthenticated desc = authentication required");
}

}  // namespace
}  // namespace repository_tools::auth
