/*
 * Runs trackers against a Redis server that the fixture starts for each test, and checks both what
 * the queries answer and what the hashes hold. A test builds one or more `Instance` objects over
 * the fixture's client, registers records through them, then reads back through the tracker or
 * straight from Redis. Values written directly with HSET play the part of records that another
 * instance left behind. Work the tracker does on a timer is awaited by polling up to a deadline,
 * not by a fixed sleep.
 */
#include "agent-server/internal/module/agent_tracker/redis_tracker.h"

#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/time_util.h>
#include <google/protobuf/wrappers.pb.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "agent-server/internal/tool/redistool/expiring_hash.h"
#include "internal/tool/redistool/redistool.pb.h"
#include "pillar/log/sinks.h"
#include "tests/support/redis_server.h"
#include "tests/support/running_tracker.h"

namespace agent_server::module::agent_tracker {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;
using google::protobuf::util::TimeUtil;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::varnel::agent::redistool::ExpiringValue;

// Goes both to the trackers and to the key helpers below. The two must agree, or the direct reads
// would look under keys that no tracker writes.
constexpr char kPrefix[] = "ostrel:agent_tracker";
// Generous: CI runs every test at once under sanitizers.
constexpr auto kDeadline = 60s;

// Apart from the three IDs the content is constant, so two calls with the same IDs give equal
// messages. Tests rely on this to unregister with a freshly built record instead of keeping the
// registered one.
ConnectedAgentInfo Record(int64_t connection_id, int64_t agent_id, int64_t project_id) {
  ConnectedAgentInfo info;
  info.set_connection_id(connection_id);
  info.set_agent_id(agent_id);
  info.set_project_id(project_id);
  info.mutable_agent_meta()->set_version("v16.3.0");
  info.mutable_agent_meta()->set_commit_id("9a1b2c3");
  info.mutable_agent_meta()->set_pod_namespace("varnel-agent");
  info.mutable_agent_meta()->set_pod_name("agent-7d9f");
  info.mutable_connected_at()->set_seconds(1700000000);
  return info;
}

// The ID is appended as 8 raw bytes, not as text: for agent 3 the prefix is followed by the byte
// 03 and seven zero bytes. The key therefore has to be passed with its length, as `std::string`
// does.
std::string AgentKey(int64_t agent_id) {
  return tool::redistool::PrefixedInt64Key(std::string(kPrefix) + ":conn_by_agent_id:", agent_id);
}
std::string ProjectKey(int64_t project_id) {
  return tool::redistool::PrefixedInt64Key(std::string(kPrefix) + ":conn_by_project_id:", project_id);
}

// A field's value as an instance writes it, expiring at `expires` (never when empty).
std::string Encoded(const google::protobuf::Message& msg, std::optional<std::chrono::system_clock::time_point> expires) {
  ExpiringValue ev;
  // Without an expiry `expires_at` stays absent from the message, which is different from a
  // timestamp of zero.
  if (expires) {
    *ev.mutable_expires_at() = TimeUtil::NanosecondsToTimestamp(
        std::chrono::duration_cast<std::chrono::nanoseconds>(expires->time_since_epoch()).count());
  }
  // Packing records the message's type next to its bytes, so a reader can tell a connection record
  // from another message stored in the same hash.
  ev.mutable_value()->PackFrom(msg);
  return ev.SerializeAsString();
}

// One tracker instance with its own `Run` task.
class Instance : public testsupport::RunningTracker {
 public:
  // The three durations share one type, so swapping them would still compile: they are the time to
  // live, the refresh period and the collection period, in that order.
  Instance(pillar::redis::Client& client, std::chrono::nanoseconds ttl, std::chrono::nanoseconds refresh,
           std::chrono::nanoseconds gc, pillar::log::Logger log = pillar::log::Logger::Nop())
      : RunningTracker(NewRedisTracker(std::move(log), client, kPrefix, ttl, refresh, gc)) {}
};

class RedisTrackerTest : public ::testing::Test {
 protected:
  // A server per test keeps records of one test out of the answers of another, which is why the
  // same few IDs can be reused throughout. If the server does not start, the fatal assertion here
  // makes GoogleTest skip the test body.
  void SetUp() override {
    auto server = testsupport::RedisServer::Start();
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    pillar::redis::ClientOptions o;
    o.address = server_->Address();
    client_ = std::make_unique<pillar::redis::Client>(o);
  }

  std::vector<int64_t> ByAgent(Tracker& t, int64_t agent_id) { return Ids(t, agent_id, true); }
  std::vector<int64_t> ByProject(Tracker& t, int64_t project_id) { return Ids(t, project_id, false); }

  // A failed query is recorded as a test failure but does not stop the test; the IDs collected so
  // far are still returned. Several IDs come in no promised order, so tests compare them
  // unordered.
  std::vector<int64_t> Ids(Tracker& t, int64_t id, bool by_agent) {
    ConnectedAgentInfoCollector c;
    auto r = by_agent ? t.GetConnectionsByAgentId(base::Context::Background(), id, c.Collect())
                      : t.GetConnectionsByProjectId(base::Context::Background(), id, c.Collect());
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<int64_t> ids;
    for (const auto& info : c.Records()) ids.push_back(info.connection_id());
    return ids;
  }

  std::optional<std::string> Field(const std::string& key, const std::string& field) {
    auto r = server_->Command({"HGET", key, field});
    EXPECT_TRUE(r) << r.error().Text();
    // Redis answers nil both for a missing field and for a missing key, so callers can't tell a
    // deleted field from a hash that is gone altogether.
    if (!r || r->nil) return std::nullopt;
    return r->str;
  }

  void HSet(const std::string& key, const std::string& field, const std::string& value) {
    auto r = server_->Command({"HSET", key, field, value});
    ASSERT_TRUE(r) << r.error().Text();
  }

  // Waits for what a periodic task of the tracker does.
  static void Eventually(const std::function<bool()>& done) {
    // Fatal assertions work only in functions returning void, and this one leaves just the helper:
    // after a timeout the test is marked failed but its next lines still run. The steady clock
    // keeps the deadline unaffected by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "gave up waiting";
      std::this_thread::sleep_for(10ms);
    }
  }

  // The client is declared after the server and so is destroyed before it. The instances are
  // locals of the test bodies, which end earlier still, as the tracker needs its client for its
  // whole life.
  std::unique_ptr<testsupport::RedisServer> server_;
  std::unique_ptr<pillar::redis::Client> client_;
};

TEST_F(RedisTrackerTest, RegistrationIsStoredUnderTheAgentAndTheProjectUntilUnregistered) {
  // The refresh and collection periods are much longer than the test, so what is read below comes
  // from the registration itself and not from a periodic rewrite.
  Instance a(*client_, 300s, 240s, 600s);
  const ConnectedAgentInfo info = Record(7, 3, 9);
  a.Register(info);

  // The field is the connection ID in decimal; both hashes hold the same value, which lives one time to live.
  auto by_agent = Field(AgentKey(3), "7");
  auto by_project = Field(ProjectKey(9), "7");
  ASSERT_TRUE(by_agent.has_value());
  ASSERT_TRUE(by_project.has_value());
  // The same record; each write has its own expiry.
  ExpiringValue ev, ev_project;
  ASSERT_TRUE(ev.ParseFromString(*by_agent));
  ASSERT_TRUE(ev_project.ParseFromString(*by_project));
  EXPECT_EQ(ev.value().SerializeAsString(), ev_project.value().SerializeAsString());
  EXPECT_EQ(ev.value().type_url(), "type.googleapis.com/varnel.agent.agent_tracker.ConnectedAgentInfo");
  ConnectedAgentInfo stored;
  ASSERT_TRUE(ev.value().UnpackTo(&stored));
  EXPECT_TRUE(MessageDifferencer::Equals(stored, info));
  const auto expires = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(TimeUtil::TimestampToNanoseconds(ev.expires_at()))));
  // The record was written with 300s to live; asking for more than 200s leaves 100s of slack for a
  // slow run.
  EXPECT_GT(expires, std::chrono::system_clock::now() + 200s);
  auto pttl = server_->Command({"PTTL", AgentKey(3)});
  ASSERT_TRUE(pttl);
  // PTTL answers in milliseconds, so 300s is at most 300000. The lower bound also catches the
  // negative replies that Redis gives for a key without an expiry or a key that does not exist.
  EXPECT_GT(pttl->integer, 200000);
  EXPECT_LE(pttl->integer, 300000);

  EXPECT_EQ(ByAgent(a.tracker(), 3), std::vector<int64_t>{7});
  EXPECT_EQ(ByProject(a.tracker(), 9), std::vector<int64_t>{7});
  // The whole record comes back.
  ConnectedAgentInfoCollector c;
  ASSERT_TRUE(a.tracker().GetConnectionsByAgentId(base::Context::Background(), 3, c.Collect()));
  ASSERT_EQ(c.Records().size(), 1u);
  EXPECT_TRUE(MessageDifferencer::Equals(c.Records()[0], info));

  a.Unregister(info);
  EXPECT_FALSE(Field(AgentKey(3), "7").has_value());
  EXPECT_FALSE(Field(ProjectKey(9), "7").has_value());
  EXPECT_TRUE(ByAgent(a.tracker(), 3).empty());
  EXPECT_TRUE(ByProject(a.tracker(), 9).empty());
}

TEST_F(RedisTrackerTest, AnIdWithoutConnectionsFindsNothing) {
  Instance a(*client_, 300s, 240s, 600s);
  a.Register(Record(1, 3, 9));
  EXPECT_TRUE(ByAgent(a.tracker(), 4).empty());
  // 3 is the ID of a registered agent, not of a project. Finding nothing shows that the two kinds
  // of ID are kept under separate keys even when the numbers coincide.
  EXPECT_TRUE(ByProject(a.tracker(), 3).empty());
}

TEST_F(RedisTrackerTest, TwoInstancesShareTheKeysAndEachAnswersForBoth) {
  Instance a(*client_, 300s, 240s, 600s);
  Instance b(*client_, 300s, 240s, 600s);
  a.Register(Record(1, 3, 9));
  b.Register(Record(2, 3, 9));
  b.Register(Record(5, 4, 9));
  for (Instance* i : {&a, &b}) {
    EXPECT_THAT(ByAgent(i->tracker(), 3), UnorderedElementsAre(1, 2));
    EXPECT_THAT(ByAgent(i->tracker(), 4), UnorderedElementsAre(5));
    EXPECT_THAT(ByProject(i->tracker(), 9), UnorderedElementsAre(1, 2, 5));
  }
  // An instance that stops leaves its records; the other's unregistration touches only its own.
  b.Stop();
  a.Unregister(Record(1, 3, 9));
  // Agent 3 had connections 1 and 2, and project 9 had 1, 2 and 5. Only 1 was unregistered, so 2
  // and 5 remain although the instance that wrote them has stopped.
  EXPECT_THAT(ByAgent(a.tracker(), 3), UnorderedElementsAre(2));
  EXPECT_THAT(ByProject(a.tracker(), 9), UnorderedElementsAre(2, 5));
}

TEST_F(RedisTrackerTest, ExpiredFieldsAreSkippedAndDeletedByTheQueryThatMeetsThem) {
  Instance a(*client_, 300s, 240s, 600s);
  const auto past = std::chrono::system_clock::now() - 1s;
  const auto future = std::chrono::system_clock::now() + 300s;
  // As a dead instance left them, and one written without an expiry.
  HSet(AgentKey(3), "1", Encoded(Record(1, 3, 9), past));
  HSet(AgentKey(3), "2", Encoded(Record(2, 3, 9), future));
  HSet(AgentKey(3), "3", Encoded(Record(3, 3, 9), std::nullopt));
  // Field 1 expired a second ago, field 2 has 300s left, and field 3 carries no expiry, which
  // counts as living on.
  EXPECT_THAT(ByAgent(a.tracker(), 3), UnorderedElementsAre(2, 3));
  // Read straight from Redis, so this proves that the query removed the field and did not merely
  // leave it out of its answer.
  EXPECT_FALSE(Field(AgentKey(3), "1").has_value());
  EXPECT_TRUE(Field(AgentKey(3), "2").has_value());
}

TEST_F(RedisTrackerTest, ARecordIsGoneOnceItsTimeToLivePassedWithoutRefresh) {
  // No refresh and no collection: only the record's own expiry removes it.
  Instance a(*client_, 50ms, 0s, 0s);
  a.Register(Record(7, 3, 9));
  Eventually([&] { return ByAgent(a.tracker(), 3).empty() && ByProject(a.tracker(), 9).empty(); });
  // Either a query deleted the field or Redis dropped the whole key when its own time to live ran
  // out; both read as absent.
  EXPECT_FALSE(Field(AgentKey(3), "7").has_value());
}

TEST_F(RedisTrackerTest, UnreadableValuesAreLoggedAndSkipped) {
  auto sink = std::make_shared<pillar::log::TestSink>();
  Instance a(*client_, 300s, 240s, 600s, pillar::log::NewTestLogger(sink));
  google::protobuf::StringValue other;
  other.set_value("not a connection");
  // Two kinds of bad value: bytes that don't parse as an `ExpiringValue`, and a well-formed one
  // that holds another message type. They fail at different steps, each with its own log line, and
  // neither may keep the query from reaching field 3.
  HSet(ProjectKey(9), "1", "\x0a\xff garbage");
  HSet(ProjectKey(9), "2", Encoded(other, std::nullopt));
  HSet(ProjectKey(9), "3", Encoded(Record(3, 4, 9), std::nullopt));
  EXPECT_THAT(ByProject(a.tracker(), 9), UnorderedElementsAre(3));
  EXPECT_THAT(sink->Text(), HasSubstr("\"msg\":\"Redis hash scan\""));
  EXPECT_THAT(sink->Text(), HasSubstr("\"msg\":\"Redis proto.UnmarshalTo(ConnectedAgentInfo)\""));
}

TEST_F(RedisTrackerTest, ACallbackEndsTheQueryWithItsAnswer) {
  Instance a(*client_, 300s, 240s, 600s);
  // Three records, so that a query that ignored the callback's answer would call it three times
  // rather than once.
  for (int64_t id : {1, 2, 3}) a.Register(Record(id, 3, 9));
  int calls = 0;
  auto done = a.tracker().GetConnectionsByAgentId(base::Context::Background(), 3,
                                                   [&](const ConnectedAgentInfo&) -> base::Result<bool> {
                                                     ++calls;
                                                     return true;
                                                   });
  EXPECT_TRUE(done);
  EXPECT_EQ(calls, 1);
  auto failed = a.tracker().GetConnectionsByProjectId(base::Context::Background(), 9,
                                                      [&](const ConnectedAgentInfo&) -> base::Result<bool> {
                                                        return base::Fail("stop here");
                                                      });
  ASSERT_FALSE(failed);
  // The callback's own error comes back with its text unchanged, so a caller can recognise it.
  EXPECT_EQ(failed.error().Text(), "stop here");
}

TEST_F(RedisTrackerTest, RefreshWritesLostRecordsAgainAndCollectionRemovesExpiredOnes) {
  auto sink = std::make_shared<pillar::log::TestSink>();
  Instance a(*client_, 300s, 20ms, 20ms, pillar::log::NewTestLogger(sink));
  a.Register(Record(7, 3, 9));
  // As if Redis lost the keys: the next refresh writes them again.
  ASSERT_TRUE(server_->Command({"DEL", AgentKey(3), ProjectKey(9)}));
  Eventually([&] { return Field(AgentKey(3), "7").has_value() && Field(ProjectKey(9), "7").has_value(); });
  // A dead instance's expired field in a key this instance writes is collected.
  HSet(AgentKey(3), "8", Encoded(Record(8, 3, 9), std::chrono::system_clock::now() - 1s));
  Eventually([&] { return !Field(AgentKey(3), "8").has_value(); });
  // The field can vanish before the log line is written, so the line is awaited separately.
  Eventually([&] { return sink->Text().find("Deleted expired agent connections records") != std::string::npos; });
  // Only field 8 in the agent's hash had expired; the refreshed record 7 is live in both hashes.
  // Hence a count of one.
  EXPECT_THAT(sink->Text(), HasSubstr("\"removed_hash_keys\":1"));
}

TEST_F(RedisTrackerTest, RedisFailuresAreLoggedAndRunGoesOn) {
  auto sink = std::make_shared<pillar::log::TestSink>();
  Instance a(*client_, 300s, 240s, 600s, pillar::log::NewTestLogger(sink));
  server_->Stop();
  a.Register(Record(7, 3, 9));
  // There is no wait before this check: it relies on `Register` returning only after the write to
  // the stopped server was tried.
  EXPECT_THAT(sink->Text(), HasSubstr("Failed to register connection"));
  // The record is kept: once Redis is back, a query fails no more and the next registration is written.
  ASSERT_TRUE(server_->Restart());
  a.Register(Record(8, 3, 9));
  // Record 7 is not found yet: its write failed, and the refresh that would write it again is 240s
  // away.
  EXPECT_THAT(ByAgent(a.tracker(), 3), UnorderedElementsAre(8));
}

TEST_F(RedisTrackerTest, QueriesReportRedisFailures) {
  Instance a(*client_, 300s, 240s, 600s);
  server_->Stop();
  ConnectedAgentInfoCollector c;
  EXPECT_FALSE(a.tracker().GetConnectionsByAgentId(base::Context::Background(), 3, c.Collect()));
  EXPECT_FALSE(a.tracker().GetConnectionsByProjectId(base::Context::Background(), 9, c.Collect()));
  EXPECT_TRUE(c.Records().empty());
}

TEST_F(RedisTrackerTest, HandOverWaitsForRunAndGivesUpWithTheCallersContext) {
  Instance a(*client_, 300s, 240s, 600s);
  // With `Run` ended nobody takes over a registration, so the calls below can return only through
  // their context.
  EXPECT_TRUE(a.Stop());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto info = std::make_shared<const ConnectedAgentInfo>(Record(7, 3, 9));
  // Both calls share a single 50ms deadline. The first uses it up, and the second starts with a
  // context that is already done.
  EXPECT_FALSE(a.tracker().RegisterConnection(ctx, info));
  EXPECT_FALSE(a.tracker().UnregisterConnection(ctx, info));
  EXPECT_FALSE(Field(AgentKey(3), "7").has_value());
}

}  // namespace
}  // namespace agent_server::module::agent_tracker
