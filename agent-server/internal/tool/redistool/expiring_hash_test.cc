/*
 * Runs the expiring hash against a Redis server started for each test. Tests act through `hash_`
 * and check the outcome with raw commands sent by `Redis`, or plant fields built by `Encoded` to
 * play records of other instances. `Visits` records what a scan hands to its callback. Expiry is
 * tested by writing times in the past, so no test has to wait.
 */
#include "agent-server/internal/tool/redistool/expiring_hash.h"

#include <google/protobuf/util/time_util.h>
#include <google/protobuf/wrappers.pb.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include "internal/tool/redistool/redistool.pb.h"
#include "tests/support/redis_server.h"

namespace agent_server::tool::redistool {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::TimeUtil;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::varnel::agent::redistool::ExpiringValue;

constexpr std::string_view kPrefix = "test:conn_by_agent_id:";

// The record type is arbitrary to the hash, which takes an `Any`. A `StringValue` lets tests
// compare plain text.
google::protobuf::Any Record(const std::string& text) {
  google::protobuf::StringValue v;
  v.set_value(text);
  google::protobuf::Any any;
  any.PackFrom(v);
  return any;
}

// The inverse of `Record`. A value of another type fails the test but still returns, with empty
// text.
std::string Text(const google::protobuf::Any& any) {
  google::protobuf::StringValue v;
  EXPECT_TRUE(any.UnpackTo(&v));
  return v.value();
}

// Builds a stored value independently of the code under test, with an expiry the test chooses.
// Without `expires` the field is left unset, which a scan treats as never expiring.
std::string Encoded(std::optional<std::chrono::system_clock::time_point> expires, const std::string& text) {
  ExpiringValue ev;
  if (expires) {
    *ev.mutable_expires_at() = TimeUtil::NanosecondsToTimestamp(
        std::chrono::duration_cast<std::chrono::nanoseconds>(expires->time_since_epoch()).count());
  }
  *ev.mutable_value() = Record(text);
  return ev.SerializeAsString();
}

class ExpiringHashTest : public ::testing::Test {
 protected:
  // The server has to be up first, since the client needs its address. The 60 s passed here is
  // what the expiry and PTTL checks below rely on.
  void SetUp() override {
    auto server = testsupport::RedisServer::Start();
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    pillar::redis::ClientOptions o;
    o.address = server_->Address();
    client_ = std::make_unique<pillar::redis::Client>(o);
    hash_ = NewExpiringHash(pillar::log::Logger::Nop(), *client_, KeyFn(), 60s);
  }

  static KeyToRedisKey KeyFn() {
    return [](int64_t key) { return PrefixedInt64Key(kPrefix, key); };
  }

  // Bypasses `hash_`, so tests see what Redis really holds. A failed command is reported and
  // yields an empty value, letting the test run on.
  testsupport::RedisValue Redis(const std::vector<std::string>& args) {
    auto r = server_->Command(args);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : testsupport::RedisValue{};
  }

  // Every callback call of a scan: the record's text, or "error: <text>".
  struct Visits {
    std::vector<std::string> seen;
    // The returned callback writes to this object through `this`, so the `Visits` must outlive the
    // scan and stay in place. The default of -1 never stops a scan, while 1 stops it at the first
    // call.
    ScanCallback Callback(int stop_after = -1) {
      return [this, stop_after](const google::protobuf::Any* value, const base::Error* err) -> base::Result<bool> {
        if (err != nullptr) {
          seen.push_back("error: " + err->Text());
        } else {
          seen.push_back(value == nullptr ? "<none>" : Text(*value));
        }
        // Counts calls that brought an error as well as records, because both are in `seen`.
        return stop_after >= 0 && static_cast<int>(seen.size()) >= stop_after;
      };
    }
  };

  base::Context ctx_ = base::Context::Background();
  // Members are destroyed in reverse order, so the hash goes before the client it refers to, and
  // the client before the server.
  std::unique_ptr<testsupport::RedisServer> server_;
  std::unique_ptr<pillar::redis::Client> client_;
  std::unique_ptr<ExpiringHashInterface> hash_;
};

TEST(PrefixedInt64KeyTest, AppendsTheKeyInLittleEndianBytes) {
  // The length 9 is passed because the literal holds zero bytes, at which the string would
  // otherwise end.
  EXPECT_EQ(PrefixedInt64Key("p", 1), std::string("p\x01\0\0\0\0\0\0\0", 9));
  EXPECT_EQ(PrefixedInt64Key("p", 0x0102030405060708), std::string("p\x08\x07\x06\x05\x04\x03\x02\x01", 9));
  EXPECT_EQ(PrefixedInt64Key("", -1), std::string(8, '\xff'));
}

TEST_F(ExpiringHashTest, SetWritesTheRecordWithItsExpiryAndExpiresTheHash) {
  // The exact expiry cannot be known, so the clock is read on both sides of `Set` and the stored
  // expiry must lie between the two readings plus 60 s.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(hash_->Set(ctx_, 7, -42, Record("agent 7")));
  const auto after = std::chrono::system_clock::now();

  const std::string key = PrefixedInt64Key(kPrefix, 7);
  auto fields = Redis({"HKEYS", key});
  ASSERT_EQ(fields.elements.size(), 1u);
  EXPECT_EQ(fields.elements[0].str, "-42");

  ExpiringValue ev;
  const std::string stored = Redis({"HGET", key, "-42"}).str;
  ASSERT_TRUE(ev.ParseFromString(stored));
  // Written as the message's own encoding, byte for byte.
  EXPECT_EQ(ev.SerializeAsString(), stored);
  EXPECT_EQ(Text(ev.value()), "agent 7");
  const auto expires = std::chrono::nanoseconds(TimeUtil::TimestampToNanoseconds(ev.expires_at()));
  EXPECT_GE(expires, (before + 60s).time_since_epoch());
  EXPECT_LE(expires, (after + 60s).time_since_epoch());

  // The lower bound leaves five seconds for a slow run.
  const long long pttl = Redis({"PTTL", key}).integer;
  EXPECT_GT(pttl, 55000);
  EXPECT_LE(pttl, 60000);
}

TEST_F(ExpiringHashTest, ScanPassesLiveRecordsReportsBadValuesAndDeletesExpiredFields) {
  const std::string key = PrefixedInt64Key(kPrefix, 1);
  const auto now = std::chrono::system_clock::now();
  // Four fields cover the outcomes of decoding: a future expiry, no expiry, a past expiry, and
  // bytes that end in the middle of a varint and so do not parse.
  Redis({"HSET", key, "1", Encoded(now + 1h, "live"), "2", Encoded(std::nullopt, "forever"), "3",
         Encoded(now - 1s, "expired"), "4", std::string("\xff\xff", 2)});
  Visits visits;
  DeletedCount result = hash_->Scan(ctx_, 1, visits.Callback());
  EXPECT_FALSE(result.error) << result.error->Text();
  EXPECT_EQ(result.deleted, 1);
  // Compared without order, as HSCAN promises none. The bad field's name "4" appears as its hex
  // byte 0x34.
  EXPECT_THAT(visits.seen,
              UnorderedElementsAre("live", "forever",
                                   "error: failed to unmarshal hash value from key 0x34: proto: cannot parse "
                                   "invalid wire-format data"));
  EXPECT_EQ(Redis({"HEXISTS", key, "3"}).integer, 0);
  // Just field 3 is gone. The undecodable field 4 was reported but not deleted.
  EXPECT_EQ(Redis({"HLEN", key}).integer, 3);

  // A record without a value reaches the callback as none.
  ExpiringValue empty;
  Redis({"DEL", key});
  Redis({"HSET", key, "9", empty.SerializeAsString()});
  Visits again;
  EXPECT_FALSE(hash_->Scan(ctx_, 1, again.Callback()).error);
  EXPECT_THAT(again.seen, ElementsAre("<none>"));
}

TEST_F(ExpiringHashTest, ScanStoppedByTheCallbackStillDeletesWhatItFoundExpired) {
  const std::string key = PrefixedInt64Key(kPrefix, 1);
  const auto now = std::chrono::system_clock::now();
  // A small hash kept as a list comes back in insertion order.
  Redis({"CONFIG", "SET", "hash-max-listpack-value", "1024"});
  // Expired and live fields alternate: the scan collects field 1, stops at field 2, and so never
  // reaches the expired field 3. The limit is raised because these encoded values are longer than
  // the default allows for a list.
  Redis({"HSET", key, "1", Encoded(now - 1min, "old"), "2", Encoded(now + 1h, "a"), "3", Encoded(now - 1min, "old"),
         "4", Encoded(now + 1h, "b")});
  Visits visits;
  DeletedCount result = hash_->Scan(ctx_, 1, visits.Callback(/*stop_after=*/1));
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.deleted, 1);
  EXPECT_THAT(visits.seen, ElementsAre("a"));
  EXPECT_EQ(Redis({"HEXISTS", key, "1"}).integer, 0);
  EXPECT_EQ(Redis({"HEXISTS", key, "3"}).integer, 1);

  // An error from the callback ends the scan with that error; the deletion still happens.
  ScanCallback failing = [](const google::protobuf::Any*, const base::Error*) -> base::Result<bool> {
    return base::Fail("callback gave up");
  };
  Redis({"DEL", key});
  // Both expired fields come before the live one, so they are already collected when the callback
  // first runs and fails.
  Redis({"HSET", key, "5", Encoded(now - 1min, "old"), "6", Encoded(now - 1min, "old"), "7",
         Encoded(now + 1h, "c")});
  result = hash_->Scan(ctx_, 1, failing);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Text(), "callback gave up");
  EXPECT_EQ(result.deleted, 2);
  EXPECT_EQ(Redis({"HLEN", key}).integer, 1);
}

TEST_F(ExpiringHashTest, ScanOfAKeyThatIsNoHashFails) {
  // HSCAN on a string key is refused by Redis, so the error comes from the first page, before any
  // callback.
  Redis({"SET", PrefixedInt64Key(kPrefix, 1), "plain"});
  Visits visits;
  DeletedCount result = hash_->Scan(ctx_, 1, visits.Callback());
  ASSERT_TRUE(result.error);
  EXPECT_THAT(result.error->Text(), ::testing::StartsWith("WRONGTYPE"));
  EXPECT_EQ(result.deleted, 0);
  EXPECT_TRUE(visits.seen.empty());
}

TEST_F(ExpiringHashTest, RefreshRewritesEveryRecordAndUnsetForgetsThem) {
  ASSERT_TRUE(hash_->Set(ctx_, 1, 10, Record("one")));
  ASSERT_TRUE(hash_->Set(ctx_, 1, 11, Record("two")));
  ASSERT_TRUE(hash_->Set(ctx_, 2, 20, Record("three")));
  // Empties Redis behind the hash's back, so whatever is there after `Refresh` came from the
  // instance's own records.
  Redis({"FLUSHALL"});

  ASSERT_TRUE(hash_->Refresh(ctx_));
  EXPECT_EQ(Redis({"HLEN", PrefixedInt64Key(kPrefix, 1)}).integer, 2);
  EXPECT_EQ(Redis({"HLEN", PrefixedInt64Key(kPrefix, 2)}).integer, 1);
  EXPECT_GT(Redis({"PTTL", PrefixedInt64Key(kPrefix, 2)}).integer, 55000);

  ASSERT_TRUE(hash_->Unset(ctx_, 2, 20));
  // Redis removes a hash together with its last field, so the key itself is gone.
  EXPECT_EQ(Redis({"EXISTS", PrefixedInt64Key(kPrefix, 2)}).integer, 0);
  // Key 2 is forgotten: neither `Refresh` nor `GC` visits it any more.
  Redis({"HSET", PrefixedInt64Key(kPrefix, 2), "21", Encoded(std::chrono::system_clock::now() - 1s, "stale")});
  ASSERT_TRUE(hash_->Refresh(ctx_));
  // The one field is the planted 21. A count of 2 would mean that `Refresh` had written record 20
  // again.
  EXPECT_EQ(Redis({"HLEN", PrefixedInt64Key(kPrefix, 2)}).integer, 1);
  // Visits key 1 alone, whose two records are fresh, so the expired field under key 2 survives.
  DeletedCount gc = hash_->GC(ctx_);
  EXPECT_FALSE(gc.error);
  EXPECT_EQ(gc.deleted, 0);
  EXPECT_EQ(Redis({"HLEN", PrefixedInt64Key(kPrefix, 2)}).integer, 1);
}

TEST_F(ExpiringHashTest, GcSumsTheExpiredFieldsOfEveryKnownKey) {
  // `GC` visits only keys with a record of this instance, so each key needs one before fields are
  // planted under it.
  ASSERT_TRUE(hash_->Set(ctx_, 1, 10, Record("mine")));
  ASSERT_TRUE(hash_->Set(ctx_, 2, 20, Record("mine")));
  const auto past = std::chrono::system_clock::now() - 1s;
  // Records another instance left behind when it died.
  Redis({"HSET", PrefixedInt64Key(kPrefix, 1), "11", Encoded(past, "x"), "12", Encoded(past, "y")});
  Redis({"HSET", PrefixedInt64Key(kPrefix, 2), "21", Encoded(past, "z")});
  DeletedCount gc = hash_->GC(ctx_);
  EXPECT_FALSE(gc.error);
  // Two from key 1 and one from key 2.
  EXPECT_EQ(gc.deleted, 3);
  // What remains is this instance's own live record 10.
  EXPECT_EQ(Redis({"HLEN", PrefixedInt64Key(kPrefix, 1)}).integer, 1);

  // The first failing key ends the collection with the sum so far.
  Redis({"HSET", PrefixedInt64Key(kPrefix, 1), "13", Encoded(past, "x")});
  Redis({"DEL", PrefixedInt64Key(kPrefix, 2)});
  // Keys are visited in ascending order, so key 1 gives up its expired field before key 2 fails,
  // and the sum is 1.
  Redis({"SET", PrefixedInt64Key(kPrefix, 2), "not a hash"});
  gc = hash_->GC(ctx_);
  ASSERT_TRUE(gc.error);
  EXPECT_EQ(gc.deleted, 1);
}

TEST_F(ExpiringHashTest, ARecordWhoseSetFailedIsWrittenByTheNextRefresh) {
  // The hash was created while the server ran, so the failure hits the write itself, after the
  // record was kept.
  server_->Stop();
  auto set = hash_->Set(ctx_, 1, 10, Record("kept"));
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().Text(), ::testing::HasSubstr("connection refused"));
  ASSERT_TRUE(server_->Restart());
  // `Set` is not called again, so the record can only come from the copy kept in memory.
  ASSERT_TRUE(hash_->Refresh(ctx_));
  ExpiringValue ev;
  ASSERT_TRUE(ev.ParseFromString(Redis({"HGET", PrefixedInt64Key(kPrefix, 1), "10"}).str));
  EXPECT_EQ(Text(ev.value()), "kept");
}

}  // namespace
}  // namespace agent_server::tool::redistool
