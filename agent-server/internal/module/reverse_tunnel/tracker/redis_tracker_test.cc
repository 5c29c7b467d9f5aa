/*
 * Exercises the tracker against a Redis server started for each test. The fixture runs `Run` on a
 * second thread, while the tests register through the tracker and use raw commands to inspect the
 * hash or to plant fields as another instance would. Since a hand-over returns before its write,
 * `Flush` has to come between a registration and a look at Redis. Two tests build their own
 * tracker instead: one without a running loop, one with its periodic work switched off.
 */
#include "agent-server/internal/module/reverse_tunnel/tracker/redis_tracker.h"

#include <google/protobuf/util/time_util.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/tool/redistool/redistool.pb.h"
#include "pillar/log/sinks.h"
#include "tests/support/redis_server.h"

namespace agent_server::module::reverse_tunnel::tracker {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::TimeUtil;
using ::varnel::agent::redistool::ExpiringValue;

constexpr char kPrefix[] = "varnel-ostrel:tunnel_tracker";

// Builds the key by hand, so that a change of the tracker's key layout fails these tests. For
// agent 42 the suffix is the byte 0x2a followed by seven zero bytes, so the key has to be passed
// as a sized string, not a C string.
std::string KeyOf(int64_t agent_id) {
  std::string key = std::string(kPrefix) + ":conn_by_agent_id:";
  for (int i = 0; i < 8; ++i) key.push_back(static_cast<char>((static_cast<uint64_t>(agent_id) >> (8 * i)) & 0xff));
  return key;
}

// The descriptor is filled in because validation requires one; the URL is taken as given, so a
// test can make it the only broken part.
std::shared_ptr<const TunnelInfo> Info(int64_t agent_id, int64_t connection_id, std::string url) {
  auto info = std::make_shared<TunnelInfo>();
  info->set_agent_id(agent_id);
  info->set_connection_id(connection_id);
  info->set_ostrel_url(std::move(url));
  info->mutable_agent_descriptor()->add_services()->set_name("varnel.agent.kubernetes_api.rpc.KubernetesApi");
  return info;
}

// A field value as another instance writes it.
std::string Stored(const google::protobuf::Message& record, std::chrono::system_clock::time_point expires) {
  // The expiry is stored inside the value, next to the record. A past `expires` therefore plants
  // an expired field, and a `record` of another message type plants one that cannot be unpacked as
  // a tunnel.
  ExpiringValue ev;
  *ev.mutable_expires_at() = TimeUtil::NanosecondsToTimestamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(expires.time_since_epoch()).count());
  ev.mutable_value()->PackFrom(record);
  return ev.SerializeAsString();
}

class RedisTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testsupport::RedisServer::Start();
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    client_ = std::make_unique<pillar::redis::Client>(pillar::redis::ClientOptions{.address = server_->Address()});
    // The arguments are ttl, refresh period and collection period. Both periods are far longer
    // than a test should take, so what a test finds comes from its own calls.
    tracker_ = std::make_unique<RedisTracker>(pillar::log::NewTestLogger(sink_), *client_, kPrefix, 300s, 240s, 600s);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The closure keeps its own copy of the context, because `SetUp` returns while `Run` is still
    // using it.
    running_ = std::async(std::launch::async, [this, ctx = ctx] { return tracker_->Run(ctx); });
  }
  void TearDown() override {
    // Cancelling comes first: `get()` waits for `Run` to return, and that has to happen before the
    // tracker and its client are destroyed.
    cancel_();
    EXPECT_TRUE(running_.get());
  }

  testsupport::RedisValue Redis(const std::vector<std::string>& args) {
    auto r = testsupport::RedisCommand(server_->Port(), args);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : testsupport::RedisValue{};
  }

  // A registration is written after the hand-over; a second hand-over is taken only after that write.
  void Flush() { ASSERT_TRUE(tracker_->UnregisterTunnel(base::Context::Background(), Info(0, 0, ""))); }

  std::vector<TunnelInfo> Read(int64_t agent_id) {
    std::vector<TunnelInfo> out;
    auto r = tracker_->GetTunnelsByAgentId(base::Context::Background(), agent_id,
                                           [&](const TunnelInfo& info) -> base::Result<bool> {
                                             out.push_back(info);
                                             // Not done yet, so that the query goes through all
                                             // records.
                                             return false;
                                           });
    EXPECT_TRUE(r) << r.error().Text();
    return out;
  }

  // Members are destroyed in reverse order: the tracker goes before the client it refers to, and
  // the client before its server.
  std::shared_ptr<pillar::log::TestSink> sink_ = std::make_shared<pillar::log::TestSink>();
  std::unique_ptr<testsupport::RedisServer> server_;
  std::unique_ptr<pillar::redis::Client> client_;
  std::unique_ptr<RedisTracker> tracker_;
  std::function<void()> cancel_;
  std::future<base::Result<void>> running_;
};

TEST_F(RedisTrackerTest, RegisterWritesTheFieldAndTheKeyExpiry) {
  ASSERT_TRUE(tracker_->RegisterTunnel(base::Context::Background(), Info(42, 7, "grpc://10.0.0.1:8155")));
  Flush();
  // The field name is the connection id in decimal, unlike the binary agent id in the key.
  auto value = Redis({"HGET", KeyOf(42), "7"});
  ASSERT_FALSE(value.nil);
  ExpiringValue ev;
  ASSERT_TRUE(ev.ParseFromString(value.str));
  TunnelInfo stored;
  ASSERT_TRUE(ev.value().UnpackTo(&stored));
  EXPECT_EQ(stored.ostrel_url(), "grpc://10.0.0.1:8155");
  EXPECT_EQ(stored.connection_id(), 7);
  // PTTL answers in milliseconds: the 300 s ttl gives at most 300000, and the lower bound leaves
  // 10 s for a slow machine.
  const auto pttl = Redis({"PTTL", KeyOf(42)}).integer;
  EXPECT_GT(pttl, 290000);
  EXPECT_LE(pttl, 300000);

  auto read = Read(42);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].agent_id(), 42);
}

TEST_F(RedisTrackerTest, UnregisterDeletesOnlyItsOwnField) {
  ASSERT_TRUE(tracker_->RegisterTunnel(base::Context::Background(), Info(42, 7, "grpc://a:1")));
  Flush();
  // Another instance's tunnel of the same agent.
  Redis({"HSET", KeyOf(42), "8", Stored(*Info(42, 8, "grpc://b:1"), std::chrono::system_clock::now() + 1min)});
  ASSERT_TRUE(tracker_->UnregisterTunnel(base::Context::Background(), Info(42, 7, "grpc://a:1")));
  // The unregistration is written after its hand-over too, so it also needs a flush before the
  // check.
  Flush();
  EXPECT_TRUE(Redis({"HGET", KeyOf(42), "7"}).nil);
  auto read = Read(42);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].connection_id(), 8);
}

TEST_F(RedisTrackerTest, AgentWithoutKeyFindsNothing) { EXPECT_TRUE(Read(99).empty()); }

// Fields 1 and 6 are good. Field 2 does not parse as a stored value, field 3 holds another message
// type, field 4 has an http URL, field 5 lacks a descriptor and field 7 has expired. The first
// four of these bad ones each leave their own text in the log, checked below.
TEST_F(RedisTrackerTest, UnusableRecordsAreLoggedAndSkipped) {
  const auto later = std::chrono::system_clock::now() + 1min;
  google::protobuf::StringValue other_type;
  other_type.set_value("not a tunnel");
  Redis({"HSET", KeyOf(5), "1", Stored(*Info(5, 1, "grpc://good:1"), later), "2", "\xff\xff garbage", "3",
         Stored(other_type, later), "4", Stored(*Info(5, 4, "http://elsewhere.example:80"), later), "5",
         Stored(TunnelInfo(), later), "6", Stored(*Info(5, 6, "grpcs://good:2"), later), "7",
         Stored(*Info(5, 7, "grpc://expired:1"), std::chrono::system_clock::now() - 1s)});
  auto read = Read(5);
  std::vector<std::string> urls;
  for (const auto& info : read) urls.push_back(info.ostrel_url());
  // Redis returns hash fields in no promised order.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"grpc://good:1", "grpcs://good:2"}));
  const std::string logged = sink_->Text();
  EXPECT_NE(logged.find("Redis hash scan"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Redis proto.UnmarshalTo(TunnelInfo)"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Invalid tunnel record in Redis"), std::string::npos) << logged;
  EXPECT_NE(logged.find("value does not match regex pattern"), std::string::npos) << logged;
  EXPECT_NE(logged.find("AgentDescriptor: value is required"), std::string::npos) << logged;
  // The expired field was deleted after the scan.
  EXPECT_TRUE(Redis({"HGET", KeyOf(5), "7"}).nil);
}

// Both records are usable and either may come first, so the test counts calls and does not look at
// which record arrived.
TEST_F(RedisTrackerTest, DoneStopsTheRead) {
  const auto later = std::chrono::system_clock::now() + 1min;
  Redis({"HSET", KeyOf(6), "1", Stored(*Info(6, 1, "grpc://a:1"), later), "2", Stored(*Info(6, 2, "grpc://b:1"), later)});
  int calls = 0;
  ASSERT_TRUE(tracker_->GetTunnelsByAgentId(base::Context::Background(), 6, [&](const TunnelInfo&) -> base::Result<bool> {
    ++calls;
    return true;
  }));
  EXPECT_EQ(calls, 1);
}

TEST(RedisTrackerHandOverTest, EndedContextWritesNothing) {
  auto server = testsupport::RedisServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  pillar::redis::Client client(pillar::redis::ClientOptions{.address = (*server)->Address()});
  // No task runs: nobody takes the record.
  RedisTracker tracker(pillar::log::Logger::Nop(), client, kPrefix, 300s, 240s, 600s);
  // The timeout is what ends the call: with no task to take the record it would otherwise block
  // for good.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_FALSE(tracker.RegisterTunnel(ctx, Info(42, 7, "grpc://a:1")));
  // DBSIZE counts the keys of the whole database, so a write under an unexpected key would be
  // noticed as well.
  auto keys = testsupport::RedisCommand((*server)->Port(), {"DBSIZE"});
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->integer, 0);
}

TEST(RedisTrackerPeriodsTest, APeriodThatIsNotPositiveSwitchesItsWorkOff) {
  struct Case {
    std::string_view name;
    std::chrono::nanoseconds period;
  };
  for (const Case& c : {Case{"zero", 0s}, Case{"negative", -1s}}) {
    SCOPED_TRACE(c.name);
    auto server = testsupport::RedisServer::Start();
    ASSERT_TRUE(server) << server.error().Text();
    pillar::redis::Client client(pillar::redis::ClientOptions{.address = (*server)->Address()});
    RedisTracker tracker(pillar::log::Logger::Nop(), client, kPrefix, 300s, c.period, c.period);
    auto [run_ctx, stop] = base::WithCancel(base::Context::Background());
    auto running = std::async(std::launch::async, [&tracker, ctx = run_ctx] { return tracker.Run(ctx); });
    // Generous: only a loop that never waits for hand-overs runs into it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto redis = [&](const std::vector<std::string>& args) {
      auto r = testsupport::RedisCommand((*server)->Port(), args);
      EXPECT_TRUE(r) << r.error().Text();
      return r ? *r : testsupport::RedisValue{};
    };
    auto flush = [&] { EXPECT_TRUE(tracker.UnregisterTunnel(ctx, Info(0, 0, ""))); };

    ASSERT_TRUE(tracker.RegisterTunnel(ctx, Info(42, 7, "grpc://a:1")));
    flush();
    // Confirms that the field was there, so that its absence later means something.
    ASSERT_FALSE(redis({"HGET", KeyOf(42), "7"}).nil);
    // As if Redis lost the key, and another instance left an expired field in it.
    redis({"DEL", KeyOf(42)});
    redis({"HSET", KeyOf(42), "8", Stored(*Info(42, 8, "grpc://b:1"), std::chrono::system_clock::now() - 1s)});
    // The loop goes round once more for each hand-over; switched-off work never runs in between.
    ASSERT_TRUE(tracker.RegisterTunnel(ctx, Info(43, 9, "grpc://a:1")));
    flush();
    // Connection 7 is still registered, so a refresh would have brought its field back, and a
    // collection would have removed the expired field 8. Field 9 shows that the loop still takes
    // and writes registrations. The check uses HGET because a query through the tracker would
    // itself delete the expired field.
    EXPECT_TRUE(redis({"HGET", KeyOf(42), "7"}).nil);
    EXPECT_FALSE(redis({"HGET", KeyOf(42), "8"}).nil);
    EXPECT_FALSE(redis({"HGET", KeyOf(43), "9"}).nil);

    // The running task refers to this iteration's tracker, so it has to finish before the tracker
    // goes out of scope.
    stop();
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(running.get());
  }
}

}  // namespace
}  // namespace agent_server::module::reverse_tunnel::tracker
