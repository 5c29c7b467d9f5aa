/*
 * Exercises the connection pool against an in-process storage server reached over TCP, mostly by
 * counting how often the dialer runs for a given series of `Dial` requests. A test registers the
 * echo handler, builds a pool around a counting or failing dialer, then compares the dial count
 * with the number of distinct address and token pairs. Echo calls over the returned connections
 * show that they really work, and the server's record of calls shows what reached it.
 */
#include "repository-tools/client/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "echotest/echo.pb.h"
#include "pillar/rpc/status.h"
#include "tests/support/fake_storage.h"

namespace repository_tools::client {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeStorageServer;

constexpr char kEcho[] = "/echotest.Echo/Unary";

base::Context Ctx() { return base::WithTimeout(base::Context::Background(), 60s).first; }

// A storage server with one unary echo method.
class PoolTest : public ::testing::Test {
 protected:
  // The handler is registered before the server starts to listen, so no call can arrive ahead of
  // it.
  void Serve(FakeStorageServer& fake) {
    fake.server().HandleUnary<echotest::EchoRequest, echotest::EchoResponse>(
        kEcho, [](const base::Context&, const echotest::EchoRequest& req, echotest::EchoResponse& resp) {
          resp.set_text(req.text());
          return base::Ok();
        });
    fake.ServeTcp();
  }

  // Only success matters to the callers, so the echoed text is dropped unchecked.
  static base::Result<void> Call(const pillar::rpc::ClientConn& conn) {
    echotest::EchoRequest req;
    req.set_text("ping");
    echotest::EchoResponse resp;
    return conn.Invoke(Ctx(), kEcho, req, resp);
  }

  // A dialer that counts its dials around `DialContext`.
  Dialer CountingDialer() {
    // Captures the fixture, so a pool holding this dialer must not outlive the test. The counter
    // is atomic because the dialer runs on whichever caller's thread finds no connection.
    return [this](const base::Context& ctx, std::string_view address, const std::vector<DialOption>& options) {
      ++dials_;
      return DialContext(ctx, address, options);
    };
  }

  std::atomic<int> dials_ = 0;
};

TEST_F(PoolTest, ConcurrentCallersShareOneConnection) {
  FakeStorageServer fake({.token = "secret"});
  Serve(fake);
  auto pool = NewPoolWithOptions({WithDialer(CountingDialer())});
  constexpr int kCallers = 16;
  // Holds all 16 threads until the last one arrives, so that their first lookups overlap and
  // compete for the same missing entry.
  std::latch start(kCallers);
  std::vector<std::jthread> callers;
  std::atomic<int> failures = 0;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      auto conn = pool->Dial(Ctx(), fake.address(), "secret");
      if (!conn || !Call(*conn)) ++failures;
    });
  }
  // Destroying a `jthread` joins it, so the counters below are read only after all callers have
  // finished.
  callers.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(dials_, 1);
  EXPECT_EQ(fake.Calls().size(), static_cast<size_t>(kCallers));
}

TEST_F(PoolTest, FailedDialIsNotRemembered) {
  FakeStorageServer fake({});
  Serve(fake);
  // The dialer sees this flag by reference, so flipping it later changes the behaviour of the pool
  // already built.
  bool fail = true;
  auto pool = NewPoolWithOptions({WithDialer(
      [&](const base::Context& ctx, std::string_view address,
          const std::vector<DialOption>& options) -> base::Result<pillar::rpc::ClientConn> {
        ++dials_;
        if (fail) return base::Fail("storage resolver down");
        return DialContext(ctx, address, options);
      })});
  auto first = pool->Dial(Ctx(), fake.address(), "");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "could not dial source: storage resolver down");
  fail = false;
  auto second = pool->Dial(Ctx(), fake.address(), "");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(Call(*second));
  // One failed dial plus one real one; a remembered failure would have left the count at 1.
  EXPECT_EQ(dials_, 2);
}

TEST_F(PoolTest, RefusesEmptyAndUnknownAddresses) {
  auto pool = NewPool();
  auto empty = pool->Dial(Ctx(), "", "token");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "address is empty");
  // A non-empty address passes the pool's own check and is refused by the default dialer, whose
  // text follows the pool's prefix.
  auto web = pool->Dial(Ctx(), "https://example.com", "");
  ASSERT_FALSE(web);
  EXPECT_EQ(web.error().Text(), "could not dial source: invalid connection string: \"https://example.com\"");
}

TEST_F(PoolTest, TokenAndNoTokenAreTwoConnections) {
  FakeStorageServer fake({});
  Serve(fake);
  auto pool = NewPoolWithOptions({WithDialer(CountingDialer())});
  auto with = pool->Dial(Ctx(), fake.address(), "secret");
  auto without = pool->Dial(Ctx(), fake.address(), "");
  auto again = pool->Dial(Ctx(), fake.address(), "secret");
  ASSERT_TRUE(with && without && again);
  // Three requests but two keys: the third finds the connection made by the first.
  EXPECT_EQ(dials_, 2);
  ASSERT_TRUE(Call(*with));
  ASSERT_TRUE(Call(*without));
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].metadata.Get("authorization").size(), 1u);
  EXPECT_TRUE(calls[1].metadata.Get("authorization").empty());
}

TEST_F(PoolTest, CloseEmptiesThePoolWhichStaysUsable) {
  FakeStorageServer fake({});
  Serve(fake);
  auto pool = NewPoolWithOptions({WithDialer(CountingDialer())});
  EXPECT_TRUE(NewPool()->Close());
  auto conn = pool->Dial(Ctx(), fake.address(), "");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(Call(*conn));
  EXPECT_TRUE(pool->Close());
  auto fresh = pool->Dial(Ctx(), fake.address(), "");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(Call(*fresh));
  // The same pair is dialled once before `Close` and once after; a surviving entry would have kept
  // the count at 1.
  EXPECT_EQ(dials_, 2);
}

TEST_F(PoolTest, DialOptionsReachEveryConnection) {
  FakeStorageServer fake({});
  Serve(fake);
  std::atomic<int> ran = 0;
  auto pool = NewPool({WithMiddleware([&ran](pillar::rpc::ClientCall&) -> base::Result<void> {
    ++ran;
    return base::Ok();
  })});
  // Different tokens force two connections, and each adds its credentials to a copy of the pool's
  // options, so the middleware must be present in both.
  auto a = pool->Dial(Ctx(), fake.address(), "one");
  auto b = pool->Dial(Ctx(), fake.address(), "two");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Call(*a));
  ASSERT_TRUE(Call(*b));
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace repository_tools::client
